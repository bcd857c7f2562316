#include "rpc/rpc_program.h"

#include <cstring>

namespace quorind {

namespace {

constexpr uint32_t kCall = 0;
constexpr uint32_t kReply = 1;
constexpr uint32_t kMessageAccepted = 0;
constexpr uint32_t kMessageDenied = 1;
constexpr uint32_t kAuthError = 1;
constexpr uint32_t kRpcVersion = 2;
constexpr uint32_t kMaxAuthBytes = 400;

constexpr uint32_t kAuthNone = 0;
constexpr uint32_t kAuthSys = 1;
constexpr uint32_t kMaxMachineName = 255;
constexpr uint32_t kMaxGroups = 16;

struct OpaqueAuth {
  uint32_t flavor = 0;
  ByteView body;
};

bool ReadOpaqueAuth(XdrReader& reader, OpaqueAuth& auth) {
  return reader.Uint32(auth.flavor) && reader.VariableOpaque(kMaxAuthBytes, auth.body);
}

// An AUTH_SYS body must hold its stamp, machine name, uid, gid and groups; the service trusts
// none of them (peers are known by their socket), but a broken body is refused as it always was.
bool IsAuthSysBody(ByteView body) {
  XdrReader reader(body);
  uint32_t stamp = 0, uid = 0, gid = 0, groups = 0;
  ByteView machine;
  if (!reader.Uint32(stamp) || !reader.VariableOpaque(kMaxMachineName, machine) ||
      !reader.Uint32(uid) || !reader.Uint32(gid) || !reader.Uint32(groups) || groups > kMaxGroups) {
    return false;
  }
  // Only the presence of the groups counts, so gid is overwritten each time: a count of 2 needs 8
  // more bytes. Bytes after the last group are not looked at.
  for (uint32_t i = 0; i < groups; ++i) {
    if (!reader.Uint32(gid)) {
      return false;
    }
  }
  return true;
}

AuthStatus Authenticate(const OpaqueAuth& credential) {
  switch (credential.flavor) {
    case kAuthNone:
      return kAuthOk;
    case kAuthSys:
      return IsAuthSysBody(credential.body) ? kAuthOk : kBadCredential;
    default:
      return kRejectedCredential;
  }
}

void WriteReplyStart(XdrWriter& writer, uint32_t xid, uint32_t replyStatus) {
  writer.Uint32(0);  // the record mark, set by FinishRecord
  writer.Uint32(xid);
  writer.Uint32(kReply);
  writer.Uint32(replyStatus);
}

}  // namespace

uint32_t LoadBigEndian32(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
         static_cast<uint32_t>(bytes[2]) << 8 | static_cast<uint32_t>(bytes[3]);
}

void StoreBigEndian32(uint32_t value, uint8_t* bytes) {
  for (int i = 0; i < 4; ++i) {
    bytes[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
  }
}

bool XdrReader::Uint32(uint32_t& value) {
  if (rest_.size() < 4) {
    return false;
  }
  value = LoadBigEndian32(rest_.data());
  rest_ = rest_.subspan(4);
  return true;
}

bool XdrReader::Opaque(uint32_t length, ByteView& bytes) {
  // The bare length is tested first because rounding up can wrap where size_t has 32 bits:
  // 0xFFFFFFFE would pad to 0 and pass. A length of 5 needs 8 bytes.
  if (length > rest_.size() || PaddedSize(length) > rest_.size()) {
    return false;
  }
  bytes = rest_.first(length);
  rest_ = rest_.subspan(PaddedSize(length));
  return true;
}

// On failure the length may already be consumed, so the reader is of no use for that record
// afterwards.
bool XdrReader::VariableOpaque(uint32_t limit, ByteView& bytes) {
  uint32_t length = 0;
  return Uint32(length) && length <= limit && Opaque(length, bytes);
}

void XdrWriter::Uint32(uint32_t value) {
  // used_ never passes the size of the room, so the subtraction cannot wrap. An item that does not
  // fit is dropped without a sign to the caller, who must reserve enough beforehand.
  if (room_.size() - used_ < 4) {
    return;
  }
  StoreBigEndian32(value, room_.data() + used_);
  used_ += 4;
}

void XdrWriter::Opaque(ByteView bytes) {
  const size_t padded = PaddedSize(bytes.size());
  if (room_.size() - used_ < padded) {
    return;
  }
  if (!bytes.empty()) {
    std::memcpy(room_.data() + used_, bytes.data(), bytes.size());
  }
  // The room may hold old bytes, so the padding is cleared: 5 bytes of data are followed by 3
  // zeros.
  std::memset(room_.data() + used_ + bytes.size(), 0, padded - bytes.size());
  used_ += padded;
}

bool ReadCallHeader(XdrReader& reader, CallHeader& header) {
  uint32_t direction = 0, rpcVersion = 0;
  OpaqueAuth credential, verifier;
  if (!reader.Uint32(header.xid) || !reader.Uint32(direction) || direction != kCall ||
      !reader.Uint32(rpcVersion) || rpcVersion != kRpcVersion || !reader.Uint32(header.program) ||
      !reader.Uint32(header.version) || !reader.Uint32(header.procedure) ||
      !ReadOpaqueAuth(reader, credential) || !ReadOpaqueAuth(reader, verifier)) {
    return false;
  }
  // A refused credential still returns true, so that the caller has the xid to answer with an
  // authentication error.
  header.auth = Authenticate(credential);
  return true;
}

// Six words follow the mark, the 24 bytes that AcceptedReplySize counts. The caller adds the
// results and then calls FinishRecord.
void WriteAcceptedReply(XdrWriter& writer, uint32_t xid, AcceptStatus status) {
  WriteReplyStart(writer, xid, kMessageAccepted);
  writer.Uint32(kAuthNone);  // the verifier: no body
  writer.Uint32(0);
  writer.Uint32(status);
}

void WriteAuthErrorReply(XdrWriter& writer, uint32_t xid, AuthStatus status) {
  WriteReplyStart(writer, xid, kMessageDenied);
  writer.Uint32(kAuthError);
  writer.Uint32(status);
  FinishRecord(writer);
}

void FinishRecord(XdrWriter& writer) {
  std::span<uint8_t> record = writer.written();
  if (record.size() >= kRecordMarkSize) {
    // The mark does not count itself: a denied reply of 24 bytes gets 0x80000014, the
    // last-fragment bit and a length of 20.
    StoreBigEndian32(kLastFragment | static_cast<uint32_t>(record.size() - kRecordMarkSize),
                     record.data());
  }
}

}  // namespace quorind
