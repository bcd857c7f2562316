// The program on the wire: call and reply messages of ONC RPC version 2 (RFC 5531) and the XDR
// items (RFC 4506) of the procedures' arguments and results. The program number, version and
// procedures are the library's own (quorin_protocol.h).
#ifndef QUORIND_RPC_PROGRAM_H_
#define QUORIND_RPC_PROGRAM_H_

#include <cstddef>
#include <cstdint>
#include <span>

#include "bytes.h"
#include "quorin_protocol.h"

namespace quorind {

inline constexpr size_t kRecordMarkSize = 4;
inline constexpr uint32_t kLastFragment = 0x80000000u;

enum AcceptStatus : uint32_t {
  kSuccess = 0,
  kProgramUnavailable = 1,
  kProgramMismatch = 2,
  kProcedureUnavailable = 3,
  kGarbageArguments = 4,
  kSystemError = 5,  // the service cannot run the call now: what refuses a connection past a cap
};

enum AuthStatus : uint32_t {
  kAuthOk = 0,
  kBadCredential = 1,
  kRejectedCredential = 2,
  kTooWeak = 5,  // the peer's user is not one the service serves
};

uint32_t LoadBigEndian32(const uint8_t* bytes);
void StoreBigEndian32(uint32_t value, uint8_t* bytes);

// XDR items of one record, never read past its end.
class XdrReader {
 public:
  explicit XdrReader(ByteView bytes) : rest_(bytes) {}

  bool Uint32(uint32_t& value);
  // Fixed-length opaque data: a view into the record; the padding after it is skipped.
  bool Opaque(uint32_t length, ByteView& bytes);
  // Variable-length opaque data of at most limit bytes.
  bool VariableOpaque(uint32_t limit, ByteView& bytes);

 private:
  ByteView rest_;
};

// XDR items into room that the caller reserved for them (what would not fit is dropped rather
// than written past it).
class XdrWriter {
 public:
  explicit XdrWriter(std::span<uint8_t> room) : room_(room) {}

  void Uint32(uint32_t value);
  // Fixed-length opaque data, padded with zero bytes.
  void Opaque(ByteView bytes);

  size_t size() const { return used_; }
  std::span<uint8_t> written() { return room_.first(used_); }

 private:
  std::span<uint8_t> room_;
  size_t used_ = 0;
};

// The bytes of opaque data of this length on the wire, padding included.
constexpr size_t PaddedSize(size_t length) { return (length + 3) & ~size_t{3}; }

struct CallHeader {
  uint32_t xid = 0;
  uint32_t program = 0;
  uint32_t version = 0;
  uint32_t procedure = 0;
  AuthStatus auth = kAuthOk;  // what the credential earns: AUTH_NONE and AUTH_SYS are taken
};

// Reads the call header; the reader then stands at the arguments. False when the record is not
// a call message of RPC version 2 with credential and verifier of at most 400 bytes each:
// nothing can be answered to it.
bool ReadCallHeader(XdrReader& reader, CallHeader& header);

// The reply header and the record mark in front of it, for replies with results of at most
// resultsSize bytes.
constexpr size_t AcceptedReplySize(size_t resultsSize) {
  return kRecordMarkSize + 24 + resultsSize;
}
inline constexpr size_t kDeniedReplySize = kRecordMarkSize + 20;

// Starts a record with an accepted reply; the results follow.
void WriteAcceptedReply(XdrWriter& writer, uint32_t xid, AcceptStatus status);
// A whole record rejecting the call's credential.
void WriteAuthErrorReply(XdrWriter& writer, uint32_t xid, AuthStatus status);
// Sets the record mark of the one-fragment record that the writer holds.
void FinishRecord(XdrWriter& writer);

}  // namespace quorind

#endif  // QUORIND_RPC_PROGRAM_H_
