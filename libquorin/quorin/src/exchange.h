// The call pattern that every command of the three families follows: allocate a request of
// exactly its fields' size, write the fields, run the command, read the results into the
// caller's records up to the first that fails, then release the response and the request. A
// command without results releases only its request; its response is neither read nor released.
//
// An operation writes its exchange as a list of steps, one a line, in the order they happen:
//
//   return exchange.At(__LINE__).Run({
//       Word(session, __LINE__),
//       ByteString(data, length, __LINE__),
//       Call(kGetDeviceCertChain, __LINE__),
//       Read(chain, __LINE__),
//   });
//
// Each step takes the line it is written on, and the allocation the line of At, so that a
// failing step logs at a line of its own: a refused allocation and a failed command never leave
// the same line. Each family hands in its own field operations, so that the inner log lines name
// the family's exports, and its source file and the operation's name, so that the lines of the
// pattern itself do too.
#ifndef QUORIN_SRC_EXCHANGE_H_
#define QUORIN_SRC_EXCHANGE_H_

#include <cstdint>
#include <initializer_list>

#include "quorin_protocol.h"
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

// One step of an exchange and the line of the operation it is written on.
struct Step {
  enum class Kind : uint8_t { kWord, kByteString, kCall, kReadWord, kReadByteString, kReadList };

  Kind kind;
  int line;
  uint32_t value;              // kWord: the value as it lies in memory; kCall: the command code
  const unsigned char* bytes;  // kByteString: sent as its length and then its bytes
  uint32_t length;
  void* target;  // the reads: the caller's variable or record

  bool IsField() const { return kind == Kind::kWord || kind == Kind::kByteString; }
  // Sizes add up as on the 32-bit target: a request whose lengths pass 4 GiB wraps, and the
  // transport then refuses the field that no longer fits.
  uint32_t Size() const { return kind == Kind::kByteString ? sizeof value + length : sizeof value; }
};

inline Step Word(uint32_t value, int line) {
  return {Step::Kind::kWord, line, value, nullptr, 0, nullptr};
}

inline Step ByteString(const unsigned char* bytes, int32_t length, int line) {
  return {Step::Kind::kByteString, line, 0, bytes, static_cast<uint32_t>(length), nullptr};
}

inline Step Call(CommandCode code, int line) {
  return {Step::Kind::kCall, line, code, nullptr, 0, nullptr};
}

inline Step Read(uint32_t* word, int line) {
  return {Step::Kind::kReadWord, line, 0, nullptr, 0, word};
}

inline Step Read(UnsignedCharBuffer* target, int line) {
  return {Step::Kind::kReadByteString, line, 0, nullptr, 0, target};
}

inline Step Read(BufferList* target, int line) {
  return {Step::Kind::kReadList, line, 0, nullptr, 0, target};
}

// A byte-string argument that may be sent: a pointer and a length above 0.
inline bool Given(const unsigned char* bytes, int32_t length) {
  return bytes != nullptr && length > 0;
}

// One exchange of one operation with the service: its request, its command and its response.
// Both transport records live here, zero-filled from the start, so that a response handle that
// never arrives reads as no buffer.
class Exchange {
 public:
  Exchange(const FieldOperations& operations, const char* file, const char* name)
      : operations_(operations), file_(file), name_(name) {}
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Logs a failed step of the operation at line of its file; returns status.
  int32_t Fail(int line, int32_t status) const;
  // Refuses the operation's arguments, logging at the line of the failed check.
  int32_t Reject(int line) const { return Fail(line, QUORIN_ERR_ARG); }

  // The exchange as written from line on, where a refused allocation of the request logs:
  // exchange.At(__LINE__).Run({...}).
  class Runner {
   public:
    Runner(Exchange& exchange, int line) : exchange_(exchange), line_(line) {}
    // Runs the steps: the request's fields, the call, then the reads. Returns the status of the
    // step that failed, or 0.
    int32_t Run(std::initializer_list<Step> steps) const { return exchange_.Run(line_, steps); }

   private:
    Exchange& exchange_;
    int line_;
  };
  Runner At(int line) { return {*this, line}; }

 private:
  int32_t Run(int line, std::initializer_list<Step> steps);
  int32_t Write(const Step& field);
  int32_t Read(const Step& read);
  int32_t Release(int line, int32_t status);

  const FieldOperations& operations_;
  const char* file_;
  const char* name_;
  TransportBuffer request_{};
  TransportBuffer response_{};
};

}  // namespace quorin

#endif  // QUORIN_SRC_EXCHANGE_H_
