// One ONC RPC version 2 conversation over a stream socket: a call message encoded as XDR items
// in one record, and its reply decoded item by item as it arrives (record marking of RFC 5531
// section 11). Memory is taken once, when the stream is made; a call in steady state is one
// send and one receive.
#ifndef QUORIN_PLATFORM_ONCRPC_RPC_STREAM_H_
#define QUORIN_PLATFORM_ONCRPC_RPC_STREAM_H_

#include <arpa/inet.h>
#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "connection.h"
#include "oncrpc.h"

namespace quorin::oncrpc {

// An XDR item of 32 bits: 4 bytes, big-endian, stored at or loaded from any address.
inline void StoreWord(uint8_t* destination, uint32_t value) {
  const uint32_t wire = htonl(value);
  std::memcpy(destination, &wire, sizeof wire);
}
inline uint32_t LoadWord(const uint8_t* source) {
  uint32_t wire;
  std::memcpy(&wire, source, sizeof wire);
  return ntohl(wire);
}

// Record marking (RFC 5531 section 11): the last fragment's bit and the length in a mark.
inline constexpr uint32_t kLastFragment = 0x80000000u;
inline constexpr uint32_t kMaxFragment = 0x7FFFFFFFu;
// The longest authentication body of RFC 5531.
inline constexpr uint32_t kMaxAuthBody = 400;

// The zero bytes after an opaque of count bytes, up to a multiple of 4 (RFC 4506).
inline uint32_t Padding(size_t count) { return static_cast<uint32_t>((4 - count % 4) % 4); }

// Builds one call record in a buffer taken once, with room to grow. Byte runs from
// kReferencedRunMin up are not copied: the record refers to the caller's bytes, which must stay
// put until the call has been sent.
class CallEncoder {
 public:
  static constexpr uint32_t kReferencedRunMin = 1024;

  CallEncoder();
  ~CallEncoder() { std::free(data_); }
  CallEncoder(const CallEncoder&) = delete;
  CallEncoder& operator=(const CallEncoder&) = delete;

  bool usable() const { return data_ != nullptr; }
  // Starts a record from the last call header when it serves (same program, version and
  // bodiless flavours): only the xid and procedure are stored. False when it does not serve.
  bool StartFromTemplate(uint32_t xid, uint32_t program, uint32_t version, uint32_t procedure,
                         const OncRpcAuth& credential, const OncRpcAuth& verifier) {
    if (!header_.valid || (credential.length | verifier.length) != 0 ||
        header_.program != program || header_.version != version ||
        header_.credentialFlavor != credential.flavor ||
        header_.verifierFlavor != verifier.flavor) {
      return false;
    }
    StoreWord(data_ + 4, xid);
    StoreWord(data_ + 24, procedure);
    size_ = kHeaderBytes;
    referenceCount_ = 0;
    referencedBytes_ = 0;
    started_ = true;
    return true;
  }
  // Starts a record holding the call header; false when an authentication body is too long.
  bool Start(uint32_t xid, uint32_t program, uint32_t version, uint32_t procedure,
             const OncRpcAuth& credential, const OncRpcAuth& verifier);
  bool PutUint32(uint32_t value) {
    if (!started_ || capacity_ - size_ < sizeof value) {
      return PutUint32AfterGrowing(value);
    }
    StoreWord(data_ + size_, value);
    size_ += sizeof value;
    return true;
  }
  // Fixed-length opaque: the bytes, then zero padding to a multiple of 4. A run long enough to
  // be sent from where it lies, of whole words, is only noted.
  bool PutOpaque(const void* bytes, uint32_t count) {
    if (count >= kReferencedRunMin && count % 4 == 0 && started_ && bytes != nullptr &&
        referenceCount_ < kMaxReferences) {
      references_[referenceCount_++] = Reference{size_, bytes, count};
      referencedBytes_ += count;
      return true;
    }
    return PutOpaqueAnyhow(bytes, count);
  }
  // Seals the record; the pieces to send, or empty when the record cannot be sent.
  std::span<iovec> Finish() {
    if (referenceCount_ != 0 || !started_ || size_ - 4 > kMaxFragment) {
      return FinishWithReferences();
    }
    // The usual record, all in the buffer: one piece.
    StoreWord(data_, kLastFragment | static_cast<uint32_t>(size_ - 4));
    pieces_[0] = iovec{data_, size_};
    return {pieces_.data(), 1};
  }

 private:
  struct Reference {
    size_t position;  // where in the buffer the bytes belong
    const void* bytes;
    size_t count;
  };
  static constexpr size_t kMaxReferences = 4;

  // Room for more bytes after size_; false when the memory cannot be had (started_ then stays
  // false until the next Start).
  static constexpr size_t kHeaderBytes = 44;  // the record mark and a plain call header
  std::span<iovec> FinishWithReferences();
  __attribute__((noinline)) bool PutUint32AfterGrowing(uint32_t value);
  __attribute__((noinline)) bool PutOpaqueAnyhow(const void* bytes, uint32_t count);
  bool Reserve(size_t more) { return more <= capacity_ - size_ || Grow(more); }
  bool Grow(size_t more);
  bool Append(const void* bytes, size_t count);
  bool PutAuth(const OncRpcAuth& auth);
  // The call header written whole, when the last one cannot serve as its template.
  __attribute__((noinline)) bool StartAfresh(uint32_t xid, uint32_t program, uint32_t version,
                                             uint32_t procedure, const OncRpcAuth& credential,
                                             const OncRpcAuth& verifier);

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  std::array<Reference, kMaxReferences> references_{};
  size_t referenceCount_ = 0;
  uint64_t referencedBytes_ = 0;
  std::array<iovec, 2 * kMaxReferences + 1> pieces_{};
  bool started_ = false;
  // The plain call header last written, which the buffer still holds from its word 1 on: a call
  // with the same program, version and flavours stores only its xid and procedure.
  struct HeaderKey {
    uint32_t program = 0;
    uint32_t version = 0;
    uint32_t credentialFlavor = 0;
    uint32_t verifierFlavor = 0;
    bool valid = false;
  };
  HeaderKey header_;
};

// Reads the records of replies from a connection through a fixed buffer. Long byte runs go
// straight from the socket to their destination.
class ReplyReader {
 public:
  enum class Result { kOk, kEndOfRecord, kBroken };

  ReplyReader(Connection& connection, size_t capacity);
  bool usable() const { return buffer_ != nullptr; }
  // Forgets what was buffered (the connection was closed).
  void Reset();
  void SetDeadline(Deadline deadline) { deadline_ = deadline; }
  // Positions at the start of the next record.
  Result StartRecord();
  // The usual reply, taken whole by one receive into an empty buffer: its record mark and an
  // accepted reply header with a bodiless verifier, for the call xid. kOk: reply holds it, and the
  // results follow; kBroken: the receive failed; kEndOfRecord: it is something else (or not
  // buffered whole), and what was received waits in the buffer for the general path.
  Result TakePlainReplyHeader(uint32_t xid, RpcReplyHeader* reply);
  // Takes count bytes of the current record into destination, or drops them when it is null.
  Result Take(void* destination, size_t count);
  // Drops the rest of the current record if it is at most limit bytes; kBroken otherwise, and
  // the connection must then be closed.
  Result SkipRecord(size_t limit);
  bool AtRecordEnd() const { return fragmentLeft_ == 0 && lastFragment_; }
  // The next count bytes of the current fragment where they are buffered already, to be read in
  // place and then taken with Consume; null when they are not.
  const uint8_t* Buffered(size_t count) const {
    return count <= fragmentLeft_ && count <= end_ - begin_ ? buffer_.get() + begin_ : nullptr;
  }
  void Consume(size_t count) {
    begin_ += count;
    fragmentLeft_ -= static_cast<uint32_t>(count);
  }
  // Takes a 32-bit item when it is buffered whole; false (and nothing taken) otherwise.
  bool TakeBufferedWord(uint32_t* value) {
    const uint8_t* buffered = Buffered(sizeof *value);
    if (buffered == nullptr) {
      return false;
    }
    *value = LoadWord(buffered);
    Consume(sizeof *value);
    return true;
  }

 private:
  Result TakeRaw(uint8_t* destination, size_t count);
  size_t TakeFromFragment(uint8_t* out, size_t wanted);
  Result NextFragment();
  bool Fill();

  Connection& connection_;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t capacity_;
  size_t begin_ = 0;  // buffered bytes: [begin_, end_)
  size_t end_ = 0;
  uint32_t fragmentLeft_ = 0;
  bool lastFragment_ = true;
  Deadline deadline_{};
};

// A client's conversation: lazy connection, call encoding, reply decoding. A stream that fails
// mid-reply is closed, so the next call starts on a fresh connection.
class RpcStream {
 public:
  explicit RpcStream(size_t receiveCapacity);

  // False when the memory of its buffers could not be had.
  bool usable() const { return encoder_.usable() && reader_.usable(); }
  void SetTimeout(Milliseconds timeout) { timeout_ = timeout; }
  void SetPeerRule(const PeerRule& rule) { rule_ = rule; }
  bool IsConnected() const { return connection_.IsOpen(); }
  void Disconnect();

  bool StartCall(uint32_t program, uint32_t version, uint32_t procedure,
                 const OncRpcAuth& credential, const OncRpcAuth& verifier) {
    if (!replyOpen_ &&
        encoder_.StartFromTemplate(xid_ + 1, program, version, procedure, credential, verifier)) {
      ++xid_;
      failure_.kind = Failure::Kind::kNone;
      return true;
    }
    return StartCallAfresh(program, version, procedure, credential, verifier);
  }
  bool PutUint32(uint32_t value) { return encoder_.PutUint32(value); }
  bool PutOpaque(const void* bytes, uint32_t count) { return encoder_.PutOpaque(bytes, count); }
  // What became of one call.
  enum class CallOutcome {
    kAnswered,    // the reply header is in reply
    kNotSent,     // nothing of the call reached the socket: it may be sent again
    kUnanswered,  // it went out, but no reply header came before the deadline or it broke off;
                  // the service may have run it, so it must not be sent again
  };
  // Connects when needed, sends the call and reads the reply header into reply, all before
  // deadline. Replies to other calls are dropped. A call that is not answered closes the
  // connection, so the next one starts on a fresh one.
  // now, when not the epoch, is the time of the call's start (spares the connection a clock read).
  CallOutcome Call(std::span<const Endpoint> endpoints, Deadline deadline, RpcReplyHeader* reply,
                   Clock::time_point now = {});
  bool GetUint32(uint32_t* value) {
    // The usual result: a word of the reply that the buffer holds already.
    return (replyOpen_ && !replyBroken_ && reader_.TakeBufferedWord(value)) ||
           GetUint32Unbuffered(value);
  }
  // Fixed-length opaque of count bytes; false when the reply has fewer.
  bool GetOpaque(void* bytes, uint32_t count);
  // Ends the reply, dropping what was not taken. False when no reply was open.
  bool FinishReply();
  // Why the call now open, or the last one, failed: kind kNone when nothing failed.
  const Failure& lastFailure() const { return failure_; }
  // Where the connection goes (or went last).
  const Endpoint& endpoint() const { return connection_.lastFailure().endpoint; }

 private:
  __attribute__((noinline)) bool GetUint32Unbuffered(uint32_t* value);
  bool StartCallAfresh(uint32_t program, uint32_t version, uint32_t procedure,
                       const OncRpcAuth& credential, const OncRpcAuth& verifier);
  bool ReadReplyHeader(RpcReplyHeader* reply);
  // Any reply header, and the replies to other calls before it.
  bool ReadAnyReplyHeader(RpcReplyHeader* reply);
  bool ReadPlainReplyHeader(RpcReplyHeader* reply);
  bool ReadAuth(OncRpcAuth* auth);
  bool Take(void* destination, size_t count);
  bool Take32(uint32_t* value);
  // Records why the call failed: the connection's reason, or, when the connection did not fail,
  // a reply that the call cannot use.
  void NoteFailure();

  Connection connection_;
  PeerRule rule_;
  Failure failure_;
  CallEncoder encoder_;
  ReplyReader reader_;
  Milliseconds timeout_{30000};
  uint32_t xid_;
  bool replyOpen_ = false;
  bool replyBroken_ = false;  // the connection failed while the reply was read
};

}  // namespace quorin::oncrpc

#endif  // QUORIN_PLATFORM_ONCRPC_RPC_STREAM_H_
