#include "records.h"

#include <cstdint>
#include <cstdlib>
#include <limits>

#include "internal.h"

namespace quorin {

namespace {

template <typename Record>
int32_t NewRecord(Record** out) {
  if (out == nullptr) {
    return QUORIN_ERR_ARG;
  }
  auto* record = static_cast<Record*>(std::malloc(sizeof(Record)));
  if (record == nullptr) {
    return QUORIN_ERR_NOMEM;
  }
  *record = Record{};
  *out = record;
  return QUORIN_OK;
}

// The unread rest of the response that results may come from: no more than the largest response
// the service can produce, whatever size the response announced. A hostile service could
// otherwise announce 4 GiB and have the readers take blocks and transfers for all of it.
uint32_t ResultBytesLeft(const TransportBuffer* buffer) {
  const uint32_t end =
      buffer->size < QUORIN_MAX_RESPONSE_SIZE ? buffer->size : QUORIN_MAX_RESPONSE_SIZE;
  return buffer->readPos < end ? end - buffer->readPos : 0;
}

// Whether the rest can hold length bytes. A length announced beyond it can never be read, and
// taking a block for it first would let a response reserve memory it cannot fill.
bool ResponseHolds(const TransportBuffer* buffer, int32_t length) {
  return static_cast<uint32_t>(length) <= ResultBytesLeft(buffer);
}

// Every entry takes at least its 4-byte length, so the rest holds no more entries than a
// quarter of its bytes; the entry after those fails on its length and needs a slot too. A list
// that announces more is given no room for entries that cannot arrive.
int32_t EntriesThatCanArrive(const TransportBuffer* buffer) {
  return static_cast<int32_t>(ResultBytesLeft(buffer) / sizeof(int32_t) + 1);
}

}  // namespace

int32_t NewByteBuffer(UnsignedCharBuffer** out) { return NewRecord(out); }

int32_t NewList(BufferList** out) { return NewRecord(out); }

int32_t GetData(const UnsignedCharBuffer* buffer, unsigned char** out) {
  if (buffer == nullptr || out == nullptr) {
    return QUORIN_ERR_ARG;
  }
  *out = buffer->data;
  return QUORIN_OK;
}

int32_t GetDataLength(const UnsignedCharBuffer* buffer, int32_t* out) {
  if (buffer == nullptr || out == nullptr) {
    return QUORIN_ERR_ARG;
  }
  *out = buffer->length;
  return QUORIN_OK;
}

int32_t GetNumberOfItems(const BufferList* list, int32_t* out) {
  if (list == nullptr || out == nullptr) {
    return QUORIN_ERR_ARG;
  }
  *out = list->count;
  return QUORIN_OK;
}

int32_t GetItem(const BufferList* list, int32_t index, UnsignedCharBuffer** out) {
  if (list == nullptr || out == nullptr || list->items == nullptr || index < 0 ||
      index >= list->count) {
    return QUORIN_ERR_ARG;
  }
  *out = list->items + index;
  return QUORIN_OK;
}

bool FreeByteBuffer(UnsignedCharBuffer* buffer) {
  if (buffer == nullptr) {
    return false;
  }
  std::free(buffer->data);
  std::free(buffer);
  return true;
}

bool FreeList(BufferList* list) {
  if (list == nullptr) {
    return false;
  }
  if (list->items != nullptr) {
    ReleaseEntries(list);
    std::free(list->items);
  }
  std::free(list);
  return true;
}

void ReleaseEntries(BufferList* list) {
  for (int32_t i = 0; i < list->count; ++i) {
    std::free(list->items[i].data);
    list->items[i] = UnsignedCharBuffer{};
  }
  list->count = 0;
}

bool ReserveEntries(BufferList* list, int32_t count, int32_t room) {
  const auto wanted = static_cast<size_t>(count);
  if (wanted > std::numeric_limits<size_t>::max() / sizeof(UnsignedCharBuffer)) {
    return false;
  }
  const int32_t slots = count < room ? count : room;
  // An array that already holds the slots is reused: shrinking it would drop entries whose data
  // the list still owns.
  if (list->items != nullptr && slots <= list->count) {
    return true;
  }
  void* items = std::realloc(list->items, static_cast<size_t>(slots) * sizeof(UnsignedCharBuffer));
  if (items == nullptr) {
    return false;
  }
  list->items = static_cast<UnsignedCharBuffer*>(items);
  return true;
}

int32_t WriteField(TransportBuffer* buffer, uint32_t length, const void* data) {
  return quorin_BufferWrite(buffer, data, length) == length ? QUORIN_OK : QUORIN_ERR_IO;
}

int32_t WriteLengthPrefixed(TransportBuffer* buffer, uint32_t length, const void* data) {
  if (quorin_BufferWrite(buffer, &length, sizeof length) != sizeof length) {
    return QUORIN_ERR_IO;
  }
  return WriteField(buffer, length, data);
}

int32_t ReadField(TransportBuffer* buffer, uint32_t length, void* destination) {
  return quorin_BufferRead(buffer, destination, length) == length ? QUORIN_OK : QUORIN_ERR_IO;
}

ReadOutcome ReadByteString(TransportBuffer* buffer, UnsignedCharBuffer* target,
                           FieldReader readField) {
  int32_t length = 0;
  if (readField(buffer, sizeof length, &length) != QUORIN_OK) {
    return {QUORIN_ERR_IO};
  }
  if (length <= 0) {
    return {QUORIN_OK, true, length};
  }
  if (!ResponseHolds(buffer, length)) {
    return {QUORIN_ERR_IO};
  }
  // The bytes go into a block of their own: a read that fails leaves the record exactly as it
  // was, never with a length that its block does not hold.
  auto* block = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(length)));
  if (block == nullptr) {
    return {QUORIN_ERR_NOMEM};
  }
  if (readField(buffer, static_cast<uint32_t>(length), block) != QUORIN_OK) {
    std::free(block);
    return {QUORIN_ERR_IO};
  }
  std::free(target->data);
  target->data = block;
  target->length = length;
  return {};
}

ReadOutcome ReadList(TransportBuffer* buffer, BufferList* list, FieldReader readField,
                     ByteStringReader readEntry) {
  int32_t count = 0;
  if (readField(buffer, sizeof count, &count) != QUORIN_OK) {
    return {QUORIN_ERR_IO};
  }
  if (count <= 0) {
    return {QUORIN_OK, true, count};
  }
  if (!ReserveEntries(list, count, EntriesThatCanArrive(buffer))) {
    return {QUORIN_ERR_NOMEM};
  }
  ReleaseEntries(list);
  for (int32_t i = 0; i < count; ++i) {
    UnsignedCharBuffer& entry = list->items[i];
    entry = UnsignedCharBuffer{};
    const int32_t status = readEntry(buffer, &entry);
    if (status != QUORIN_OK) {
      // A failed entry may already hold a block; it lies outside count, so release it here.
      std::free(entry.data);
      entry = UnsignedCharBuffer{};
      list->count = i;
      return {status};
    }
  }
  list->count = count;
  return {};
}

int32_t Report(const CallSite& at, int32_t status) {
  if (status != QUORIN_OK) {
    LogError(at);
  }
  return status;
}

int32_t Report(const CallSite& at, const ReadOutcome& outcome) {
  if (outcome.ended) {
    quorin_Err(at.file, at.line, "%s(%d) end %d", at.function, at.line, outcome.announced);
  }
  return Report(at, outcome.status);
}

}  // namespace quorin
