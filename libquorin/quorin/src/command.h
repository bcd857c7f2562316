// The call pattern that every command of the three families follows: allocate a request of
// exactly its fields' size, write the fields, run the command, read the results into the
// caller's records up to the first that fails, then release the response and the request. A
// command without results releases only its request; its response is neither read nor released.
//
// Each family hands in its own field operations, so that the inner log lines name the family's
// exports, and its source file and the operation's name, so that the lines of the pattern itself
// do too. They are logged at the line of the operation that ran the pattern (QUORIN_RUN) or made
// the failed check (QUORIN_REJECT).
#ifndef QUORIN_SRC_COMMAND_H_
#define QUORIN_SRC_COMMAND_H_

#include <cstdint>
#include <initializer_list>

#include "quorin_transport.h"
#include "quorin_types.h"

namespace quorin {

struct FieldOperations {
  int32_t (*writeWord)(TransportBuffer* request, const uint32_t* word);
  int32_t (*writeByteString)(TransportBuffer* request, uint32_t length, const void* bytes);
  int32_t (*readWord)(TransportBuffer* response, uint32_t* word);
  int32_t (*readByteString)(TransportBuffer* response, UnsignedCharBuffer* target);
  int32_t (*readList)(TransportBuffer* response, BufferList* target);
};

// The exported Util_quorin_* field operations, with which the key operations and the Marlin
// family send and read (defined beside them in common_quorin_api).
extern const FieldOperations kExportedFieldOperations;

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
};

inline Field Word(uint32_t value) { return {false, value, nullptr, 0}; }

inline Field ByteString(const unsigned char* bytes, int32_t length) {
  return {true, 0, bytes, static_cast<uint32_t>(length)};
}

// A byte-string argument that may be sent: a pointer and a length above 0.
inline bool Given(const unsigned char* bytes, int32_t length) {
  return bytes != nullptr && length > 0;
}

// One exchange of one operation. Both transport records live here, zero-filled from the start,
// so that a response handle that never arrives reads as no buffer.
class Command {
 public:
  Command(const FieldOperations& operations, const char* file, const char* name)
      : operations_(operations), file_(file), name_(name) {}
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Logs a failed step of the operation at line of its file; returns status.
  int32_t Fail(int line, int32_t status) const;
  int32_t Reject(int line) const { return Fail(line, QUORIN_ERR_ARG); }

  template <typename... Results>
  int32_t Run(int line, CommandCode code, std::initializer_list<Field> fields,
              Results*... results) {
    if (const int32_t status = Send(line, code, fields); status != QUORIN_OK) {
      return status;
    }
    if constexpr (sizeof...(Results) == 0) {
      quorin_BufferFree(&request_);
      return QUORIN_OK;
    } else {
      int32_t status = QUORIN_OK;
      if (!(((status = Read(results)) == QUORIN_OK) && ...)) {
        Fail(line, status);
      }
      quorin_BufferFree(&response_);
      quorin_BufferFree(&request_);
      return status;
    }
  }

 private:
  // Allocates, writes and runs the request. On failure the request is released and the response
  // is not looked at.
  int32_t Send(int line, CommandCode code, std::initializer_list<Field> fields);
  int32_t Release(int line, int32_t status);

  int32_t Read(uint32_t* word) { return operations_.readWord(&response_, word); }
  int32_t Read(UnsignedCharBuffer* target) {
    return operations_.readByteString(&response_, target);
  }
  int32_t Read(BufferList* target) { return operations_.readList(&response_, target); }

  const FieldOperations& operations_;
  const char* file_;
  const char* name_;
  TransportBuffer request_{};
  TransportBuffer response_{};
};

}  // namespace quorin

// Refuses the operation's arguments, logging at the line of the failed check.
#define QUORIN_REJECT(command) (command).Reject(__LINE__)

// Runs the operation's command, logging its failures at the line of this call.
#define QUORIN_RUN(command, ...) (command).Run(__LINE__, __VA_ARGS__)

#endif  // QUORIN_SRC_COMMAND_H_
