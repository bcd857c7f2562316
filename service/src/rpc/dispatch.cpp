/*
 * Turns one RPC call record into a queued reply, or into a command for the caller to run. Answer
 * decodes the header and replies to calls it cannot serve; Serve picks the procedure, and the
 * handlers read their arguments before they call the service, so a record cut short changes
 * nothing. A command goes a longer way: Answer hands back its xid and arguments, Run executes it
 * without a reply queue, and ReplyCall later queues the result under that xid. Replies are written
 * directly in the queue's own room, all but the authentication error through the scoped Reply.
 */
#include "dispatch.h"

#include <cstdio>
#include <new>

#include "command_table.h"
#include "quorind_status.h"

namespace quorind {

namespace {

// A reply record built in place at the end of the queue: reserved for its largest size, and
// committed with its true length once its results are written.
class Reply {
 public:
  // resultsSize counts only the bytes after the reply header and must cover all that the caller
  // writes through results(): 4 for one word, 12 for three.
  Reply(ByteQueue& replies, uint32_t xid, AcceptStatus status, size_t resultsSize)
      : replies_(replies), writer_(replies.Room(AcceptedReplySize(resultsSize))) {
    WriteAcceptedReply(writer_, xid, status);
  }
  // A copy would finish and commit the same record a second time.
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  // The end of the scope queues the record, so the results must be written before it, and nothing
  // else may go into the same queue while a Reply lives.
  ~Reply() {
    FinishRecord(writer_);
    replies_.Commit(writer_.size());
  }

  XdrWriter& results() { return writer_; }

 private:
  ByteQueue& replies_;
  XdrWriter writer_;
};

// With no results to add, the Reply is built and committed at once: the record is the header
// alone.
void ReplyStatus(ByteQueue& replies, uint32_t xid, AcceptStatus status) {
  Reply reply(replies, xid, status, 0);
}

void ReplyWord(ByteQueue& replies, uint32_t xid, uint32_t word) {
  Reply reply(replies, xid, kSuccess, 4);
  reply.results().Uint32(word);
}

void ReplyVersionMismatch(ByteQueue& replies, uint32_t xid) {
  Reply reply(replies, xid, kProgramMismatch, 8);
  reply.results().Uint32(QUORIN_RPC_VERS);  // lowest and highest version served
  reply.results().Uint32(QUORIN_RPC_VERS);
}

// A denied reply has no accepted header, so Reply does not fit it; its room is a constant because
// no results follow.
void ReplyAuthError(ByteQueue& replies, uint32_t xid, AuthStatus status) {
  XdrWriter writer(replies.Room(kDeniedReplySize));
  WriteAuthErrorReply(writer, xid, status);
  replies.Commit(writer.size());
}

// Names the command, the session and the outcome; never the request or response bytes.
void LogCall(uint32_t command, const CallResult& result, std::chrono::steady_clock::duration took) {
  // The number comes from the client and may be in no table, so both lookups can yield null and
  // the line is still printed.
  const CommandTableRow* entry = FindCommand(command);
  const char* statusName = quorind_status_name(static_cast<int>(result.status));
  std::fprintf(
      stderr, "quorind: command %u (%s) session 0x%08x status %u (%s) %lld us\n", command,
      entry != nullptr ? entry->name : "unknown", result.session, result.status,
      statusName != nullptr ? statusName : "?",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
}

}  // namespace

Dispatcher::Outcome Dispatcher::Answer(const Client& client, ByteView record, ByteQueue& replies,
                                       PendingCommand& pending) {
  XdrReader reader(record);
  CallHeader header;
  // Without a readable header there is no xid to reply under, so nothing is queued.
  if (!ReadCallHeader(reader, header)) {
    return Outcome::kNotACall;
  }
  // The first mismatch decides the reply: a call with both a wrong program and a wrong version is
  // told only that the program is unavailable.
  if (header.auth != kAuthOk) {
    ReplyAuthError(replies, header.xid, header.auth);
  } else if (header.program != QUORIN_RPC_PROG) {
    ReplyStatus(replies, header.xid, kProgramUnavailable);
  } else if (header.version != QUORIN_RPC_VERS) {
    ReplyVersionMismatch(replies, header.xid);
  } else {
    // The reader now stands just past the header, where the procedure's arguments begin.
    return Serve(client, header, reader, replies, pending);
  }
  return Outcome::kAnswered;
}

// Arguments are read strictly up to what the procedure takes; bytes after them are ignored.
Dispatcher::Outcome Dispatcher::Serve(const Client& client, const CallHeader& header,
                                      XdrReader& arguments, ByteQueue& replies,
                                      PendingCommand& pending) {
  const uint32_t xid = header.xid;
  switch (header.procedure) {
    case QUORIN_RPC_PROC_NULL:
      ReplyStatus(replies, xid, kSuccess);
      break;
    case QUORIN_RPC_PROC_BUFFER_ALLOC:
      ServeAlloc(client, xid, arguments, replies);
      break;
    case QUORIN_RPC_PROC_BUFFER_FREE:
      ServeFree(client, xid, arguments, replies);
      break;
    case QUORIN_RPC_PROC_BUFFER_READ:
      ServeRead(client, xid, arguments, replies);
      break;
    case QUORIN_RPC_PROC_BUFFER_WRITE:
      ServeWrite(client, xid, arguments, replies);
      break;
    case QUORIN_RPC_PROC_CALL:
      // pending counts only when kCommand is returned: if the second word is missing, the xid and
      // handle are already filled in, but the call is answered here.
      pending.xid = xid;
      if (arguments.Uint32(pending.requestHandle) && arguments.Uint32(pending.command)) {
        return Outcome::kCommand;
      }
      ReplyStatus(replies, xid, kGarbageArguments);
      break;
    case QUORIN_RPC_PROC_GET_VERSIONS:
      ServeVersions(xid, arguments, replies);
      break;
    default:
      ReplyStatus(replies, xid, kProcedureUnavailable);
  }
  return Outcome::kAnswered;
}

void Dispatcher::ServeAlloc(const Client& client, uint32_t xid, XdrReader& arguments,
                            ByteQueue& replies) {
  uint32_t size = 0;
  if (!arguments.Uint32(size)) {
    return ReplyStatus(replies, xid, kGarbageArguments);
  }
  ReplyWord(replies, xid, service_.BufferAlloc(client, size));
}

void Dispatcher::ServeFree(const Client& client, uint32_t xid, XdrReader& arguments,
                           ByteQueue& replies) {
  uint32_t handle = 0;
  if (!arguments.Uint32(handle)) {
    return ReplyStatus(replies, xid, kGarbageArguments);
  }
  service_.BufferFree(client, handle);
  // The reply has no results, so it tells the client nothing about the handle.
  ReplyStatus(replies, xid, kSuccess);
}

// The count, then the bytes as fixed-length opaque data.
void Dispatcher::ServeRead(const Client& client, uint32_t xid, XdrReader& arguments,
                           ByteQueue& replies) {
  uint32_t handle = 0, length = 0, offset = 0;
  if (!arguments.Uint32(handle) || !arguments.Uint32(length) || !arguments.Uint32(offset)) {
    return ReplyStatus(replies, xid, kGarbageArguments);
  }
  const BufferBytes read = service_.BufferRead(client, handle, length, offset);
  const ByteView bytes = read.bytes;
  // Opaque data is padded to a multiple of four: 5 bytes read take 4 for the count and 8 for the
  // data, 12 in all.
  Reply reply(replies, xid, kSuccess, 4 + PaddedSize(bytes.size()));
  // The count is of the bytes the service gave back, which the client must go by instead of the
  // length it asked for.
  reply.results().Uint32(static_cast<uint32_t>(bytes.size()));
  reply.results().Opaque(bytes);
}

// The bytes go to the buffer straight from the record.
void Dispatcher::ServeWrite(const Client& client, uint32_t xid, XdrReader& arguments,
                            ByteQueue& replies) {
  uint32_t handle = 0, length = 0, offset = 0;
  ByteView bytes;
  // The order is that of the wire, and each test relies on those before it: length is held against
  // maxBuffer before Opaque uses it. If the record has fewer bytes than length, the service is not
  // called and the buffer stays as it was.
  if (!arguments.Uint32(handle) || !arguments.Uint32(length) || !arguments.Uint32(offset) ||
      length > options_.maxBuffer || !arguments.Opaque(length, bytes)) {
    return ReplyStatus(replies, xid, kGarbageArguments);
  }
  ReplyWord(replies, xid, service_.BufferWrite(client, handle, offset, bytes));
}

// A command that the heap cannot serve ends with resource-limit; what it had taken unwinds.
CallResult Dispatcher::Run(const Client& client, const PendingCommand& pending) const {
  const auto started = std::chrono::steady_clock::now();
  CallResult result;
  // CommandWorkers catches nothing around a job, and an exception that leaves a thread's function
  // ends the process. Only bad_alloc is turned into a result here.
  try {
    result = service_.Call(client, pending.requestHandle, pending.command);
  } catch (const std::bad_alloc&) {
    result = CallResult{QUORIND_RESOURCE_LIMIT, 0, 0, 0, false};
  }
  if (options_.verbose) {
    LogCall(pending.command, result, std::chrono::steady_clock::now() - started);
  }
  return result;
}

// Only the xid of the call is used; its program, version and procedure make no difference to the
// refusal.
bool Dispatcher::ReplyRefused(ByteView record, Admission admission, ByteQueue& replies) {
  XdrReader reader(record);
  CallHeader header;
  if (!ReadCallHeader(reader, header)) {
    return false;
  }
  if (admission == Admission::kNotAllowed) {
    ReplyAuthError(replies, header.xid, kTooWeak);
  } else {
    // Whatever is not kNotAllowed lands here, so this is to be called for refused connections
    // only.
    ReplyStatus(replies, header.xid, kSystemError);
  }
  return true;
}

// The command's own status travels as the first result word. A command that failed still gets an
// RPC reply of kSuccess, since the call itself was carried out.
void Dispatcher::ReplyCall(ByteQueue& replies, uint32_t xid, const CallResult& result) {
  Reply reply(replies, xid, kSuccess, 12);
  reply.results().Uint32(result.status);
  reply.results().Uint32(result.responseHandle);
  reply.results().Uint32(result.responseSize);
}

// The versions this service speaks, and the one in use when the caller asks for it.
void Dispatcher::ServeVersions(uint32_t xid, XdrReader& arguments, ByteQueue& replies) {
  uint32_t withValue = 0;
  if (!arguments.Uint32(withValue)) {
    return ReplyStatus(replies, xid, kGarbageArguments);
  }
  // Room for the longest form, four words. Without the value only three are written, and 12 of the
  // 16 bytes are committed.
  Reply reply(replies, xid, kSuccess, 16);
  // A list of one version, its count first, then a flag that says whether a version in use
  // follows.
  reply.results().Uint32(1);
  reply.results().Uint32(QUORIN_RPC_VERS);
  reply.results().Uint32(withValue != 0 ? 1 : 0);
  if (withValue != 0) {
    reply.results().Uint32(QUORIN_RPC_VERS);
  }
}

}  // namespace quorind
