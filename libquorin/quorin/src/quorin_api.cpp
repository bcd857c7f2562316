// The DRM agent family: its commands, the verification table, the domain whitelist, the
// Tavo_quorin_* helpers and the family's private field operations.

#include "quorin_api.h"

#include <cutils/properties.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "exchange.h"
#include "internal.h"
#include "quorin_transport.h"
#include "records.h"

// Callers lay VerifyList out on their side of the ABI: its shape is fixed.
static_assert(sizeof(VerifyEntry) == 32);
// value2 lies before value1 in memory, although the service sends value1 first; ReadVerifyEntry
// depends on the field names and not on their order.
static_assert(offsetof(VerifyEntry, value2) == 30 && offsetof(VerifyEntry, value1) == 31);
// The count takes 4 bytes and 16 entries of 32 bytes follow without padding, 516 bytes in all.
static_assert(sizeof(VerifyList) == 4 + 16 * sizeof(VerifyEntry));

namespace quorin::agent {

namespace {

constexpr uint32_t kWordSize = sizeof(uint32_t);

// The family's private field operations: the exported Util_quorin_* ones, logged under the
// agent family's source file and under the names its log lines have always shown.

int32_t WriteByteString(TransportBuffer* buffer, uint32_t length, const void* data) {
  return Report(QUORIN_HERE_AS("quorin_BufferWriteLengthData"),
                WriteLengthPrefixed(buffer, length, data));
}

int32_t ReadData(TransportBuffer* buffer, uint32_t length, void* destination) {
  return Report(QUORIN_HERE_AS("quorin_BufferReadData"), ReadField(buffer, length, destination));
}

int32_t ReadByteBuffer(TransportBuffer* buffer, UnsignedCharBuffer* target) {
  return Report(QUORIN_HERE_AS("quorin_UnsignedCharBufferRead"),
                ReadByteString(buffer, target, ReadData));
}

int32_t ReadBufferList(TransportBuffer* buffer, BufferList* list) {
  return Report(QUORIN_HERE_AS("quorin_ListRead"),
                ReadList(buffer, list, ReadData, ReadByteBuffer));
}

int32_t WriteWord(TransportBuffer* request, const uint32_t* word) {
  return Report(QUORIN_HERE_AS("quorin_BufferWriteData"), WriteField(request, kWordSize, word));
}

// No Report of its own, because ReadData has already reported the failure.
int32_t ReadWord(TransportBuffer* response, uint32_t* word) {
  return ReadData(response, kWordSize, word);
}

// The agent family sends and reads with its private field operations.
constexpr quorin::FieldOperations kAgentFields{WriteWord, WriteByteString, ReadWord, ReadByteBuffer,
                                               ReadBufferList};

// Reads one entry of the verification table; false when a read fails or the name length is
// negative. Name bytes beyond those kept are skipped one at a time, so none needs a buffer.
bool ReadVerifyEntry(TransportBuffer* response, VerifyEntry* entry) {
  // One byte of the name field is held back for the terminating NUL.
  constexpr int32_t kKeptName = QUORIN_VERIFY_NAME_SIZE - 1;
  // Read as signed, so a length with its top bit set turns negative and is refused before it can
  // serve as a size.
  int32_t nameLength = 0;
  if (ReadData(response, kWordSize, &nameLength) != QUORIN_OK || nameLength < 0) {
    return false;
  }
  const int32_t kept = std::min(nameLength, kKeptName);
  // kept is at most the last index of name, so the terminator always fits. A zero length leaves an
  // empty string.
  entry->name[kept] = '\0';
  if (ReadData(response, static_cast<uint32_t>(kept), entry->name) != QUORIN_OK) {
    return false;
  }
  unsigned char skipped = 0;
  // The surplus has to be consumed, or value1 would be read from the middle of the name. A name
  // three bytes too long costs three reads here; one that fits costs none.
  for (int32_t i = kept; i < nameLength; ++i) {
    if (ReadData(response, 1, &skipped) != QUORIN_OK) {
      return false;
    }
  }
  // Wire order is value1, then value2, the reverse of their order in VerifyEntry; swapping these
  // reads would exchange the two values without any error.
  uint32_t value1 = 0;
  uint32_t value2 = 0;
  if (ReadData(response, kWordSize, &value1) != QUORIN_OK ||
      ReadData(response, kWordSize, &value2) != QUORIN_OK) {
    return false;
  }
  // Just the low byte of each word is stored: 0x1FF becomes 0xFF, and 0x100 becomes 0.
  entry->value2 = static_cast<uint8_t>(value2 & 0xFFu);
  entry->value1 = static_cast<uint8_t>(value1 & 0xFFu);
  return true;
}

// Reads the table's entries into list, up to what it holds: count is reset and then counts the
// entries read in full. Entries beyond what list holds are left unread.
bool ReadVerifyEntries(TransportBuffer* response, int32_t announced, VerifyList* list) {
  list->count = 0;
  // A zero or negative announced count makes the loop run no times, which gives an empty table and
  // still counts as success.
  const int32_t wanted = std::min(announced, int32_t{QUORIN_VERIFY_MAX_ENTRIES});
  while (list->count < wanted) {
    if (!ReadVerifyEntry(response, &list->entries[list->count])) {
      return false;
    }
    // Counted only once it is complete, so an entry that failed halfway may have a name written
    // but lies outside count.
    ++list->count;
  }
  return true;
}

// The whitelist count as atoi reads it (leading blanks, a sign, digits; anything else is 0), but
// saturated at the int32 range, where atoi itself would be undefined.
int32_t ParseCount(const char* text) {
  // Text such as "12abc" gives 12 and "abc" gives 0, while "99999999999" ends at 2147483647.
  // strtol saturates at the range of long, and the clamp narrows that where long is 64 bits wide.
  const long value = std::strtol(text, nullptr, 10);
  return static_cast<int32_t>(std::clamp<long>(value, INT32_MIN, INT32_MAX));
}

// Adds a heap copy of the domain, NUL included, as the list's next entry; false when there is no
// memory for it.
bool AppendDomain(BufferList* list, const char* domain, int length) {
  // length leaves out the NUL, so domain must be terminated at that index. "a.com" has length 5
  // and is stored as 6 bytes, with 6 as the entry's recorded length.
  const auto size = static_cast<size_t>(length) + 1;
  auto* copy = static_cast<unsigned char*>(std::malloc(size));
  if (copy == nullptr) {
    return false;
  }
  std::memcpy(copy, domain, size);
  // There is no bounds check: the caller must have reserved room for this entry. From here on the
  // list holds the only pointer to the copy.
  list->items[list->count] = UnsignedCharBuffer{static_cast<int32_t>(size), copy};
  ++list->count;
  return true;
}

}  // namespace

}  // namespace quorin::agent

using quorin::ByteString;
using quorin::Call;
using quorin::Given;
using quorin::Read;
using quorin::Word;

namespace {

// One exchange of the agent operation name (the caller), logged under this file.
quorin::Exchange AgentExchange(const char* name) {
  return {quorin::agent::kAgentFields, __FILE__, name};
}

}  // namespace

extern "C" {

QUORIN_EXPORT int32_t Tavo_quorin_UnsignedCharBufferAlloc(UnsignedCharBuffer** out) {
  return quorin::Report(QUORIN_HERE, quorin::NewByteBuffer(out));
}

QUORIN_EXPORT int32_t Tavo_quorin_ListAlloc(BufferList** out) {
  return quorin::Report(QUORIN_HERE, quorin::NewList(out));
}

QUORIN_EXPORT int32_t Tavo_quorin_UnsignedCharBufferGetData(const UnsignedCharBuffer* buffer,
                                                            unsigned char** data) {
  return quorin::Report(QUORIN_HERE, quorin::GetData(buffer, data));
}

QUORIN_EXPORT int32_t Tavo_quorin_UnsignedCharBufferGetDataLength(const UnsignedCharBuffer* buffer,
                                                                  int32_t* length) {
  return quorin::Report(QUORIN_HERE, quorin::GetDataLength(buffer, length));
}

QUORIN_EXPORT int32_t Tavo_quorin_ListGetNumberOfItems(const BufferList* list, int32_t* count) {
  return quorin::Report(QUORIN_HERE, quorin::GetNumberOfItems(list, count));
}

QUORIN_EXPORT int32_t Tavo_quorin_ListGetItem(const BufferList* list, int32_t index,
                                              UnsignedCharBuffer** item) {
  return quorin::Report(QUORIN_HERE, quorin::GetItem(list, index, item));
}

QUORIN_EXPORT void Tavo_quorin_UnsignedCharBufferFree(UnsignedCharBuffer* buffer) {
  if (!quorin::FreeByteBuffer(buffer)) {
    quorin::LogError(QUORIN_HERE);
  }
}

QUORIN_EXPORT void Tavo_quorin_ListFree(BufferList* list) {
  if (!quorin::FreeList(list)) {
    quorin::LogError(QUORIN_HERE);
  }
}

// Sets nothing up, so no operation here depends on an earlier call to it.
QUORIN_EXPORT int32_t Tavo_quorin_Startup(void) { return QUORIN_OK; }

QUORIN_EXPORT void Tavo_quorin_Shutdown(void) {}

QUORIN_EXPORT int32_t Tavo_quorin_SessionOpen(uint32_t openValue, uint32_t* session) {
  quorin::Exchange exchange = AgentExchange(__func__);
  if (session == nullptr) {
    return exchange.Reject(__LINE__);
  }
  return exchange.At(__LINE__).Run({
      Word(openValue, __LINE__),
      Call(QUORIN_COMMAND_SESSION_OPEN, __LINE__),
      Read(session, __LINE__),
  });
}

QUORIN_EXPORT int32_t Tavo_quorin_SessionClose(uint32_t session) {
  quorin::Exchange exchange = AgentExchange(__func__);
  if (session == 0) {
    return exchange.Reject(__LINE__);
  }
  return exchange.At(__LINE__).Run({
      Word(session, __LINE__),
      Call(QUORIN_COMMAND_SESSION_CLOSE, __LINE__),
  });
}

QUORIN_EXPORT int32_t Tavo_quorin_GetDeviceIDs(uint32_t session, BufferList* ids) {
  quorin::Exchange exchange = AgentExchange(__func__);
  if (session == 0 || ids == nullptr) {
    return exchange.Reject(__LINE__);
  }
  return exchange.At(__LINE__).Run({
      Word(session, __LINE__),
      Call(QUORIN_COMMAND_GET_DEVICE_IDS, __LINE__),
      Read(ids, __LINE__),
  });
}

QUORIN_EXPORT int32_t Tavo_quorin_GetDeviceCertChain(uint32_t session, const unsigned char* data,
                                                     int32_t length, BufferList* chain) {
  quorin::Exchange exchange = AgentExchange(__func__);
  if (session == 0 || !Given(data, length) || chain == nullptr) {
    return exchange.Reject(__LINE__);
  }
  return exchange.At(__LINE__).Run({
      Word(session, __LINE__),
      ByteString(data, length, __LINE__),
      Call(QUORIN_COMMAND_GET_DEVICE_CERT_CHAIN, __LINE__),
      Read(chain, __LINE__),
  });
}

QUORIN_EXPORT int32_t Tavo_quorin_GetRIAuthorityIDs(uint32_t session, BufferList* ids) {
  quorin::Exchange exchange = AgentExchange(__func__);
  if (session == 0 || ids == nullptr) {
    return exchange.Reject(__LINE__);
  }
  return exchange.At(__LINE__).Run({
      Word(session, __LINE__),
      Call(QUORIN_COMMAND_GET_RI_AUTHORITY_IDS, __LINE__),
      Read(ids, __LINE__),
  });
}

QUORIN_EXPORT int32_t Tavo_quorin_GetRootCertificate(uint32_t session, const unsigned char* data,
                                                     int32_t length,
                                                     UnsignedCharBuffer* certificate) {
  quorin::Exchange exchange = AgentExchange(__func__);
  if (session == 0 || !Given(data, length) || certificate == nullptr) {
    return exchange.Reject(__LINE__);
  }
  return exchange.At(__LINE__).Run({
      Word(session, __LINE__),
      ByteString(data, length, __LINE__),
      Call(QUORIN_COMMAND_GET_ROOT_CERTIFICATE, __LINE__),
      Read(certificate, __LINE__),
  });
}

QUORIN_EXPORT int32_t Tavo_quorin_Sign(uint32_t session, const unsigned char* data1,
                                       int32_t length1, const unsigned char* data2, int32_t length2,
                                       UnsignedCharBuffer* signature) {
  quorin::Exchange exchange = AgentExchange(__func__);
  if (session == 0 || !Given(data1, length1) || !Given(data2, length2) || signature == nullptr) {
    return exchange.Reject(__LINE__);
  }
  return exchange.At(__LINE__).Run({
      Word(session, __LINE__),
      ByteString(data1, length1, __LINE__),
      ByteString(data2, length2, __LINE__),
      Call(QUORIN_COMMAND_SIGN, __LINE__),
      Read(signature, __LINE__),
  });
}

QUORIN_EXPORT int32_t Tavo_quorin_GetMACandREK(uint32_t session, uint32_t parameter,
                                               const unsigned char* data1, int32_t length1,
                                               const unsigned char* data2, int32_t length2,
                                               UnsignedCharBuffer* mac, UnsignedCharBuffer* rek) {
  quorin::Exchange exchange = AgentExchange(__func__);
  if (session == 0 || !Given(data1, length1) || !Given(data2, length2) || mac == nullptr ||
      rek == nullptr) {
    return exchange.Reject(__LINE__);
  }
  return exchange.At(__LINE__).Run({
      Word(session, __LINE__),
      Word(parameter, __LINE__),
      ByteString(data1, length1, __LINE__),
      ByteString(data2, length2, __LINE__),
      Call(QUORIN_COMMAND_GET_MAC_AND_REK, __LINE__),
      Read(mac, __LINE__),
      Read(rek, __LINE__),
  });
}

QUORIN_EXPORT int32_t Tavo_quorin_GetCEKandKMAC(uint32_t session, uint32_t parameter,
                                                const unsigned char* data1, int32_t length1,
                                                const unsigned char* data2, int32_t length2,
                                                const unsigned char* data3, int32_t length3,
                                                UnsignedCharBuffer* cek, UnsignedCharBuffer* kmac) {
  quorin::Exchange exchange = AgentExchange(__func__);
  if (session == 0 || !Given(data1, length1) || !Given(data2, length2) || !Given(data3, length3) ||
      cek == nullptr || kmac == nullptr) {
    return exchange.Reject(__LINE__);
  }
  return exchange.At(__LINE__).Run({
      Word(session, __LINE__),
      Word(parameter, __LINE__),
      ByteString(data1, length1, __LINE__),
      ByteString(data2, length2, __LINE__),
      ByteString(data3, length3, __LINE__),
      Call(QUORIN_COMMAND_GET_CEK_AND_KMAC, __LINE__),
      Read(cek, __LINE__),
      Read(kmac, __LINE__),
  });
}

QUORIN_EXPORT int32_t quorin_verify(VerifyList* list) {
  if (list == nullptr) {
    quorin::LogError(QUORIN_HERE);
    return QUORIN_ERR_ARG;
  }
  const TransportBuffer request{};  // handle 0: the command takes no request
  TransportBuffer response{};
  if (const int32_t status = quorin_Call(&request, &response, QUORIN_COMMAND_VERIFY);
      status != QUORIN_OK) {
    quorin::LogError(QUORIN_HERE);
    return status;
  }
  int32_t announced = 0;
  int32_t status = quorin::agent::ReadData(&response, sizeof announced, &announced);
  if (status != QUORIN_OK) {
    quorin::LogError(QUORIN_HERE);
  } else if (!quorin::agent::ReadVerifyEntries(&response, announced, list)) {
    status = QUORIN_ERR_IO;
    quorin::LogError(QUORIN_HERE);
  }
  quorin_BufferFree(&response);
  return status;
}

QUORIN_EXPORT int32_t Tavo_quorin_GetWhiteList(BufferList* list) {
  if (list == nullptr) {
    quorin::LogError(QUORIN_HERE);
    return QUORIN_ERR_ARG;
  }
  // A list that still holds domains gives them back rather than losing them to the new read.
  if (list->items != nullptr) {
    quorin::ReleaseEntries(list);
  }
  list->count = 0;
  char value[PROPERTY_VALUE_MAX];  // property_get writes no more
  if (property_get("ro.drm.whitelist.num", value, nullptr) <= 0) {
    quorin::LogError(QUORIN_HERE);
    return QUORIN_OK;
  }
  const int32_t count = quorin::agent::ParseCount(value);
  if (count <= 0) {
    return QUORIN_OK;
  }
  if (!quorin::ReserveEntries(list, count)) {
    quorin::LogError(QUORIN_HERE);
    return QUORIN_ERR_NOMEM;
  }
  for (int32_t i = 0; i < count; ++i) {
    char key[256];
    std::snprintf(key, sizeof key, "ro.drm.whitelist.domain.%d", i);
    const int length = property_get(key, value, nullptr);
    if (length <= 0) {
      quorin::LogErrorWithValue(QUORIN_HERE, length);
      continue;
    }
    if (!quorin::agent::AppendDomain(list, value, length)) {
      quorin::LogError(QUORIN_HERE);
      return QUORIN_ERR_NOMEM;
    }
  }
  return QUORIN_OK;
}

QUORIN_EXPORT int32_t quorin_Dump(void) { return QUORIN_OK; }

QUORIN_EXPORT int32_t quorin_WriteTA(void) { return QUORIN_OK; }

}  // extern "C"
