/*
 * Sends one RPC call at a time over a stream socket and decodes its reply piece by piece. Call
 * takes the encoded record, opens the connection if needed, sends, and reads the reply header;
 * GetUint32 and GetOpaque then take the results, and FinishReply drops what is left. Reply bytes
 * pass through ReplyReader, which strips the record marks and keeps count of what remains of the
 * fragment. The flags replyOpen_ and replyBroken_ tie the steps together: results can be taken
 * only while a reply is open and unbroken. When the connection breaks it is closed, and a later
 * call opens a new one.
 */
#include "rpc_stream.h"

#include <arpa/inet.h>
#include <sys/random.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace quorin::oncrpc {

namespace {

constexpr uint32_t kReply = 1;
// What may be read and dropped to get past the unread rest of a reply or a reply to another
// call; anything longer costs less by closing the connection.
constexpr size_t kMaxDrain = 1 << 20;
// An accepted reply's header with a bodiless verifier: xid, type, status, verifier, accept_stat.
constexpr size_t kPlainReplyHeaderSize = 24;
uint32_t FreshXidSeed() {
  uint32_t seed = 0;
  // GRND_NONBLOCK makes this fail rather than wait when the system has no randomness ready yet;
  // the clock then serves as the seed.
  if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != sizeof seed) {
    seed = static_cast<uint32_t>(Clock::now().time_since_epoch().count());
  }
  return seed;
}

}  // namespace

// ---- ReplyReader ---------------------------------------------------------------------------

ReplyReader::ReplyReader(Connection& connection, size_t capacity)
    : connection_(connection), buffer_(new (std::nothrow) uint8_t[capacity]), capacity_(capacity) {}

// With no bytes left and lastFragment_ set, Take answers kEndOfRecord and AtRecordEnd is true
// until StartRecord reads a new mark.
void ReplyReader::Reset() {
  begin_ = end_ = 0;
  fragmentLeft_ = 0;
  lastFragment_ = true;
}

// One receive, so it adds whatever has arrived, which may be less than the caller wants; callers
// loop. False means that nothing could be received before the deadline.
bool ReplyReader::Fill() {
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (end_ == capacity_) {
    std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  const size_t received = connection_.Receive(buffer_.get() + end_, capacity_ - end_, deadline_);
  end_ += received;
  return received > 0;
}

// Copies bytes without regard to fragments, for a record mark that is split between receives: with
// 3 of its 4 bytes buffered, the first round copies 3, Fill runs, and the second copies 1.
ReplyReader::Result ReplyReader::TakeRaw(uint8_t* destination, size_t count) {
  while (count > 0) {
    if (begin_ == end_ && !Fill()) {
      return Result::kBroken;
    }
    const size_t n = std::min(count, end_ - begin_);
    std::memcpy(destination, buffer_.get() + begin_, n);
    destination += n;
    begin_ += n;
    count -= n;
  }
  return Result::kOk;
}

ReplyReader::Result ReplyReader::NextFragment() {
  uint8_t raw[4];
  if (begin_ == end_ && !Fill()) {
    return Result::kBroken;
  }
  const uint8_t* in = buffer_.get() + begin_;
  if (end_ - begin_ >= sizeof raw) {
    begin_ += sizeof raw;  // the mark is buffered whole, as it nearly always is
  } else if (TakeRaw(raw, sizeof raw) == Result::kOk) {
    in = raw;
  } else {
    return Result::kBroken;
  }
  // A mark of 0x8000001C, for example, gives lastFragment_ true and fragmentLeft_ 28.
  const uint32_t mark = LoadWord(in);
  lastFragment_ = (mark & kLastFragment) != 0;
  fragmentLeft_ = mark & kMaxFragment;
  return Result::kOk;
}

ReplyReader::Result ReplyReader::TakePlainReplyHeader(uint32_t xid, RpcReplyHeader* reply) {
  // Bytes left from an earlier receive may be the start of this record or a late reply, so the
  // general path has to parse them.
  if (begin_ != end_) {
    return Result::kEndOfRecord;
  }
  begin_ = 0;
  end_ = connection_.Receive(buffer_.get(), capacity_, deadline_);
  if (end_ == 0) {
    return Result::kBroken;
  }
  const uint8_t* in = buffer_.get();
  // The mark and header take 4 + 24 = 28 bytes. With fewer, begin_ is still 0, so the general path
  // starts again from the mark and receives the rest.
  if (end_ < 4 + kPlainReplyHeaderSize) {
    return Result::kEndOfRecord;
  }
  const uint32_t mark = LoadWord(in);
  const uint32_t length = mark & kMaxFragment;
  if ((mark & kLastFragment) == 0 || length < kPlainReplyHeaderSize || LoadWord(in + 4) != xid ||
      LoadWord(in + 8) != kReply || LoadWord(in + 12) != ONCRPC_MSG_ACCEPTED ||
      LoadWord(in + 20) != 0 || LoadWord(in + 24) == ONCRPC_PROG_MISMATCH) {
    return Result::kEndOfRecord;
  }
  reply->replyStatus = ONCRPC_MSG_ACCEPTED;
  reply->rejectDetail = 0;
  reply->rejectInfo[0] = reply->rejectInfo[1] = 0;
  reply->verifier = OncRpcAuth{LoadWord(in + 16), nullptr, 0};
  reply->acceptStatus = LoadWord(in + 24);
  reply->mismatchInfo[0] = reply->mismatchInfo[1] = 0;
  begin_ = 4 + kPlainReplyHeaderSize;
  // What remains are the results: a length of 28 leaves 4 bytes, one word. Some may not be
  // received yet; Take fetches them.
  fragmentLeft_ = length - kPlainReplyHeaderSize;
  lastFragment_ = true;
  return Result::kOk;
}

// The reader must stand at a record boundary, since the next 4 bytes are taken as a mark whatever
// they are.
ReplyReader::Result ReplyReader::StartRecord() {
  fragmentLeft_ = 0;
  lastFragment_ = false;
  return NextFragment();
}

// Takes up to wanted bytes (at least 1) of the current fragment into out, or drops them when out
// is null. Returns how many, 0 when the connection broke.
size_t ReplyReader::TakeFromFragment(uint8_t* out, size_t wanted) {
  if (begin_ == end_) {
    // With a buffer of 64 KiB this applies from 32768 bytes up. The caller has already cut wanted
    // to the fragment, so a direct receive cannot swallow the next mark.
    if (out != nullptr && wanted >= capacity_ / 2) {
      // Long runs skip the buffer: one copy fewer, and no buffer as long as the run.
      return connection_.Receive(out, wanted, deadline_);
    }
    if (!Fill()) {
      return 0;
    }
  }
  const size_t n = std::min(wanted, end_ - begin_);
  if (out != nullptr) {
    std::memcpy(out, buffer_.get() + begin_, n);
  }
  begin_ += n;
  return n;
}

ReplyReader::Result ReplyReader::Take(void* destination, size_t count) {
  auto* out = static_cast<uint8_t*>(destination);
  while (count > 0) {
    if (fragmentLeft_ == 0) {
      // Running out of record is not a broken connection: the stream stands at a boundary and can
      // carry another call.
      if (lastFragment_) {
        return Result::kEndOfRecord;
      }
      if (NextFragment() != Result::kOk) {
        return Result::kBroken;
      }
      // Goes round again rather than on, because a fragment may have length 0.
      continue;
    }
    const size_t taken = TakeFromFragment(out, std::min<size_t>(count, fragmentLeft_));
    if (taken == 0) {
      return Result::kBroken;
    }
    if (out != nullptr) {
      out += taken;
    }
    fragmentLeft_ -= static_cast<uint32_t>(taken);
    count -= taken;
  }
  return Result::kOk;
}

ReplyReader::Result ReplyReader::SkipRecord(size_t limit) {
  size_t read = 0;
  for (;;) {
    // Only bytes still to be received count against the limit, as dropping buffered ones costs
    // nothing. With 100 bytes left in the fragment and 40 buffered, 60 count.
    const size_t unbuffered = fragmentLeft_ - std::min<size_t>(fragmentLeft_, end_ - begin_);
    if (unbuffered > limit - read) {
      return Result::kBroken;
    }
    read += unbuffered;
    if (Take(nullptr, fragmentLeft_) != Result::kOk) {
      return Result::kBroken;
    }
    if (lastFragment_) {
      return Result::kOk;
    }
    if (NextFragment() != Result::kOk) {
      return Result::kBroken;
    }
  }
}

// ---- RpcStream -----------------------------------------------------------------------------

RpcStream::RpcStream(size_t receiveCapacity)
    : reader_(connection_, receiveCapacity), xid_(FreshXidSeed()) {}

// Leaves replyOpen_ alone: an open reply then refuses further results through replyBroken_, while
// FinishReply still succeeds.
void RpcStream::Disconnect() {
  connection_.Close();
  reader_.Reset();
  replyBroken_ = true;
}

bool RpcStream::StartCallAfresh(uint32_t program, uint32_t version, uint32_t procedure,
                                const OncRpcAuth& credential, const OncRpcAuth& verifier) {
  if (replyOpen_) {
    FinishReply();  // keeps the stream at a record boundary whatever the caller left
  }
  failure_.kind = Failure::Kind::kNone;  // the rest is filled in only by a failure
  // The xid moves on for each call started, so a late reply to an earlier call does not match and
  // is dropped.
  return encoder_.Start(++xid_, program, version, procedure, credential, verifier);
}

RpcStream::CallOutcome RpcStream::Call(std::span<const Endpoint> endpoints, Deadline deadline,
                                       RpcReplyHeader* reply, Clock::time_point now) {
  const std::span<iovec> pieces = encoder_.Finish();
  if (pieces.empty() || reply == nullptr) {
    failure_ = Failure{};
    failure_.kind = Failure::Kind::kBadReply;
    return CallOutcome::kNotSent;
  }
  // Looked at before sending, while reconnecting is still harmless: once bytes have gone out, the
  // call may have run and must not be repeated.
  if (connection_.IsOpen() && !connection_.PeerIsStillThere()) {
    Disconnect();  // closed by the service (idle, restarted) since the last reply
  }
  if (!connection_.IsOpen()) {
    reader_.Reset();
    if (!connection_.Open(endpoints, rule_, timeout_, deadline)) {
      failure_ = connection_.lastFailure();
      return CallOutcome::kNotSent;
    }
  } else {
    connection_.NoteNow(now);  // nothing since the call's start can have waited
  }
  // NoteFailure reads the connection's last failure, so one left from before would be told as this
  // call's.
  connection_.ClearFailure();
  reader_.SetDeadline(deadline);
  const SendOutcome sent = connection_.SendAll(pieces, deadline);
  // The header is read only after the whole record went out. A partly sent call counts as
  // unanswered, not as unsent.
  if (sent != SendOutcome::kSent || !ReadReplyHeader(reply)) {
    NoteFailure();
    Disconnect();
    if (sent == SendOutcome::kNothingSent) {
      return CallOutcome::kNotSent;
    }
    replyOpen_ = true;  // a broken reply: its results fail, finishing it succeeds
    return CallOutcome::kUnanswered;
  }
  replyOpen_ = true;
  // Must be cleared here, since a Disconnect before this call's connection was opened leaves it
  // set.
  replyBroken_ = false;
  return CallOutcome::kAnswered;
}

bool RpcStream::Take(void* destination, size_t count) {
  return reader_.Take(destination, count) == ReplyReader::Result::kOk;
}

bool RpcStream::ReadAuth(OncRpcAuth* auth) {
  uint32_t flavor = 0;
  uint32_t length = 0;
  // The length comes from the wire, so it is checked before anything is skipped. The body is
  // dropped with its padding: 5 bytes take 8.
  if (!Take32(&flavor) || !Take32(&length) || length > kMaxAuthBody ||
      !Take(nullptr, length + Padding(length))) {
    return false;
  }
  *auth = OncRpcAuth{flavor, nullptr, length};
  return true;
}

bool RpcStream::Take32(uint32_t* value) {
  if (reader_.TakeBufferedWord(value)) {
    return true;
  }
  // The word is not buffered whole, or it straddles two fragments; Take joins the parts.
  uint8_t wire[4];
  if (!Take(wire, sizeof wire)) {
    return false;
  }
  *value = LoadWord(wire);
  return true;
}

// The header of an accepted reply with a bodiless verifier, read in place when the buffer holds
// it (as it does for every ordinary reply); false when it is anything else, or not buffered.
bool RpcStream::ReadPlainReplyHeader(RpcReplyHeader* reply) {
  // The mark is already consumed here, so each offset is 4 less than in TakePlainReplyHeader.
  // Nothing is taken until Consume, so after false the same header can be decoded word by word.
  const uint8_t* in = reader_.Buffered(kPlainReplyHeaderSize);
  if (in == nullptr || LoadWord(in) != xid_ || LoadWord(in + 4) != kReply ||
      LoadWord(in + 8) != ONCRPC_MSG_ACCEPTED || LoadWord(in + 16) != 0 ||
      LoadWord(in + 20) == ONCRPC_PROG_MISMATCH) {
    return false;
  }
  *reply = RpcReplyHeader{};
  reply->replyStatus = ONCRPC_MSG_ACCEPTED;
  reply->verifier.flavor = LoadWord(in + 12);
  reply->acceptStatus = LoadWord(in + 20);
  reader_.Consume(kPlainReplyHeaderSize);
  return true;
}

bool RpcStream::ReadReplyHeader(RpcReplyHeader* reply) {
  switch (reader_.TakePlainReplyHeader(xid_, reply)) {
    case ReplyReader::Result::kOk:
      return true;
    case ReplyReader::Result::kBroken:
      return false;
    // Not a failure: the bytes received wait in the buffer, mark included, for the general path.
    case ReplyReader::Result::kEndOfRecord:
      break;
  }
  return ReadAnyReplyHeader(reply);
}

bool RpcStream::ReadAnyReplyHeader(RpcReplyHeader* reply) {
  // Each round reads one record and leaves only with a reply to this call or a failure. The
  // deadline set in Call bounds the waiting.
  for (;;) {
    uint32_t xid = 0;
    uint32_t type = 0;
    if (reader_.StartRecord() != ReplyReader::Result::kOk) {
      return false;
    }
    if (ReadPlainReplyHeader(reply)) {
      return true;
    }
    if (!Take32(&xid) || !Take32(&type)) {
      return false;
    }
    if (xid == xid_ && type == kReply) {
      break;
    }
    // A late reply to an earlier call, or something that is not a reply at all.
    if (reader_.SkipRecord(kMaxDrain) != ReplyReader::Result::kOk) {
      return false;
    }
  }
  *reply = RpcReplyHeader{};
  if (!Take32(&reply->replyStatus)) {
    return false;
  }
  if (reply->replyStatus == ONCRPC_MSG_ACCEPTED) {
    if (!ReadAuth(&reply->verifier) || !Take32(&reply->acceptStatus)) {
      return false;
    }
    // Only a version mismatch has two more header words, the lowest and highest versions
    // supported. For any other status the header ends here, and what follows is left for the
    // receives.
    return reply->acceptStatus != ONCRPC_PROG_MISMATCH ||
           (Take32(&reply->mismatchInfo[0]) && Take32(&reply->mismatchInfo[1]));
  }
  if (reply->replyStatus != ONCRPC_MSG_DENIED || !Take32(&reply->rejectDetail)) {
    return false;
  }
  if (reply->rejectDetail == ONCRPC_RPC_MISMATCH) {
    return Take32(&reply->rejectInfo[0]) && Take32(&reply->rejectInfo[1]);
  }
  // An authentication error carries one word saying why; any other reject detail makes the reply
  // unusable.
  return reply->rejectDetail == ONCRPC_AUTH_ERROR && Take32(&reply->rejectInfo[0]);
}

bool RpcStream::GetUint32Unbuffered(uint32_t* value) {
  uint8_t wire[4];
  if (!GetOpaque(wire, sizeof wire)) {
    return false;
  }
  *value = LoadWord(wire);
  return true;
}

bool RpcStream::GetOpaque(void* bytes, uint32_t count) {
  // A null destination has to be refused here, because the reader takes null to mean that the
  // bytes are to be dropped.
  if (!replyOpen_ || replyBroken_ || (count > 0 && bytes == nullptr)) {
    return false;
  }
  ReplyReader::Result result = reader_.Take(bytes, count);
  if (result == ReplyReader::Result::kOk) {
    // The padding belongs to the item: left unread, the 3 bytes after an opaque of 5 would be
    // taken as the start of the next one.
    result = reader_.Take(nullptr, Padding(count));
  }
  if (result != ReplyReader::Result::kOk) {
    NoteFailure();
  }
  // A reply shorter than expected fails this item but keeps the connection, which is still at a
  // record boundary.
  if (result == ReplyReader::Result::kBroken) {
    Disconnect();
  }
  return result == ReplyReader::Result::kOk;
}

void RpcStream::NoteFailure() {
  failure_ = connection_.lastFailure();
  if (failure_.kind == Failure::Kind::kNone) {
    failure_.kind = Failure::Kind::kBadReply;
  }
}

bool RpcStream::FinishReply() {
  if (!replyOpen_) {
    return false;
  }
  replyOpen_ = false;
  // A broken reply has nothing left to skip, as its connection is closed already. Otherwise the
  // unread rest must go, or the next StartRecord would take result bytes for a mark; if it is too
  // long to drop, closing does the same.
  if (!replyBroken_ && !reader_.AtRecordEnd() &&
      reader_.SkipRecord(kMaxDrain) != ReplyReader::Result::kOk) {
    Disconnect();
  }
  return true;
}

}  // namespace quorin::oncrpc
