// The Marlin family: the identifier, starfish key import and starfish AES decryption, on the
// exported Util_quorin_* field operations.

#include "marlin_quorin_api.h"

#include <cstdint>
#include <initializer_list>

#include "common_quorin_api.h"
#include "internal.h"

namespace {

// A byte string argument that may be sent: a pointer and a length above 0.
bool Given(const unsigned char* bytes, int32_t length) { return bytes != nullptr && length > 0; }

// One request field: a 32-bit value as it lies in memory, or a byte string sent as its length
// and then its bytes.
struct Field {
  bool prefixed;
  uint32_t word;
  const unsigned char* bytes;
  uint32_t length;

  // Sizes add up as on the 32-bit target: a request whose lengths pass 4 GiB wraps, and the
  // transport then refuses the field that no longer fits.
  uint32_t Size() const { return prefixed ? sizeof word + length : sizeof word; }

  int32_t Write(TransportBuffer* request) const {
    return prefixed ? Util_quorin_BufferWriteLengthData(request, length, bytes)
                    : Util_quorin_BufferWriteData(request, sizeof word, &word);
  }
};

Field Word(uint32_t value) { return {false, value, nullptr, 0}; }

Field ByteString(const unsigned char* bytes, int32_t length) {
  return {true, 0, bytes, static_cast<uint32_t>(length)};
}

// One exchange of a Marlin operation; every line it logs names the operation. The records are
// zero-filled although nothing here needs it: a response whose handle never came back then
// names no buffer rather than whatever the stack held.
class MarlinCommand {
 public:
  explicit MarlinCommand(const char* name) : name_(name) {}

  // Logs a failed validation at line, the line of the check (QUORIN_REJECT passes it).
  int32_t Reject(int line) const {
    quorin_Err(__FILE__, line, "%s(%d) error", name_, line);
    return QUORIN_ERR_ARG;
  }

  // Sends fields as a request of exactly their size and runs code on it; with a result, reads
  // one byte string of the response into it. Without one, only the request is released: the
  // response is neither read nor released.
  int32_t Run(CommandCode code, std::initializer_list<Field> fields,
              UnsignedCharBuffer* result = nullptr) {
    if (const int32_t status = Send(code, fields); status != QUORIN_OK) {
      return status;
    }
    if (result == nullptr) {
      quorin_BufferFree(&request_);
      return QUORIN_OK;
    }
    const int32_t status = Util_quorin_UnsignedCharBufferRead(&response_, result);
    if (status != QUORIN_OK) {
      QUORIN_LOG_ERROR(name_);
    }
    quorin_BufferFree(&response_);
    quorin_BufferFree(&request_);
    return status;
  }

 private:
  // Allocates, writes and runs the request. On failure the request is released and the response
  // is not looked at.
  int32_t Send(CommandCode code, std::initializer_list<Field> fields) {
    uint32_t size = 0;
    for (const Field& field : fields) {
      size += field.Size();
    }
    if (quorin_BufferAlloc(&request_, size) != QUORIN_OK) {
      QUORIN_LOG_ERROR(name_);
      return QUORIN_ERR_NOMEM;
    }
    for (const Field& field : fields) {
      if (const int32_t status = field.Write(&request_); status != QUORIN_OK) {
        return Release(status);
      }
    }
    if (const int32_t status = quorin_Call(&request_, &response_, code); status != QUORIN_OK) {
      return Release(status);
    }
    return QUORIN_OK;
  }

  int32_t Release(int32_t status) {
    QUORIN_LOG_ERROR(name_);
    quorin_BufferFree(&request_);
    return status;
  }

  const char* name_;
  TransportBuffer request_{};
  TransportBuffer response_{};
};

}  // namespace

extern "C" {

QUORIN_EXPORT int32_t Marlin_quorin_GetIdentifier(uint32_t session, uint32_t selector,
                                                  UnsignedCharBuffer* identifier) {
  MarlinCommand command(__func__);
  if (session == 0 || identifier == nullptr) {
    return QUORIN_REJECT(command);
  }
  if (selector > 2) {
    return QUORIN_REJECT(command);
  }
  return command.Run(14, {Word(session), Word(selector)}, identifier);
}

QUORIN_EXPORT int32_t Marlin_quorin_ImportStarfishAESEncryptedKey(
    uint32_t session, int32_t parameter1, int32_t parameter2, const unsigned char* bytes1,
    int32_t length1, const unsigned char* bytes2, int32_t length2, const unsigned char* bytes3,
    int32_t length3, const unsigned char* bytes4, int32_t length4, const unsigned char* bytes5,
    int32_t length5) {
  MarlinCommand command(__func__);
  if (session == 0 || parameter1 < 0 || parameter1 > 16 || parameter2 < 0 ||
      !Given(bytes1, length1) || !Given(bytes2, length2) || !Given(bytes3, length3) ||
      !Given(bytes4, length4) || !Given(bytes5, length5)) {
    return QUORIN_REJECT(command);
  }
  return command.Run(26, {Word(session), Word(static_cast<uint32_t>(parameter1)),
                          Word(static_cast<uint32_t>(parameter2)), ByteString(bytes1, length1),
                          ByteString(bytes2, length2), ByteString(bytes3, length3),
                          ByteString(bytes4, length4), ByteString(bytes5, length5)});
}

QUORIN_EXPORT int32_t Marlin_quorin_starfish_AES_Decrypt(
    uint32_t session, uint32_t parameter1, uint32_t parameter2, const unsigned char* bytes1,
    int32_t length1, const unsigned char* bytes2, int32_t length2, const unsigned char* bytes3,
    int32_t length3, const unsigned char* bytes4, int32_t length4, UnsignedCharBuffer* output) {
  MarlinCommand command(__func__);
  if (session == 0 || !Given(bytes1, length1) || !Given(bytes2, length2) ||
      !Given(bytes3, length3) || !Given(bytes4, length4) || output == nullptr) {
    return QUORIN_REJECT(command);
  }
  return command.Run(
      13,
      {Word(session), Word(parameter1), Word(parameter2), ByteString(bytes1, length1),
       ByteString(bytes2, length2), ByteString(bytes3, length3), ByteString(bytes4, length4)},
      output);
}

}  // extern "C"
