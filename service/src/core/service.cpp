/*
 * Carries out a client's buffer procedures and commands by joining the buffer store, the session
 * table and the command table. Call takes the request bytes from one buffer, has RunCommand run
 * the command's table entry on them, and moves any response data into a new buffer whose handle it
 * answers. Connect and Disconnect keep the connection records under connectedMutex_; Call counts
 * answers of unknown session in them, and Reclaim learns from them whether a session's owner is
 * still there.
 */
#include "service.h"

#include "command_table.h"
#include "quorind_status.h"
#include "wire.h"

namespace quorind {

std::string DescribeClient(const Client& client) {
  const std::string uid = client.uid == kUnknownUid ? "unknown" : std::to_string(client.uid);
  return "connection " + std::to_string(client.connection) + " (uid " + uid + ")";
}

// Keeps a reference to device, which must outlive the service.
Service::Service(const DeviceState& device, std::vector<SelfTestResult> selfTests,
                 const ServiceLimits& limits, ClockFunction clock)
    : device_(device),
      selfTests_(std::move(selfTests)),
      clock_(std::move(clock)),
      buffers_(limits.buffers),
      sessions_(limits.sessions) {}

uint32_t Service::BufferAlloc(const Client& client, uint32_t size) {
  const BufferStore::Allocation allocation = buffers_.Allocate(client, size, clock_());
  if (allocation.handle == 0) {
    LogRefusal(client, "buffer alloc of " + std::to_string(size) + " bytes", allocation.refused);
  }
  return allocation.handle;
}

void Service::BufferFree(const Client& client, uint32_t handle) { buffers_.Free(client, handle); }

// Length comes before offset here but after it in the store's Read; both are uint32_t, so a swap
// would still compile.
BufferBytes Service::BufferRead(const Client& client, uint32_t handle, uint32_t length,
                                uint32_t offset) {
  return buffers_.Read(client, handle, offset, length, clock_());
}

uint32_t Service::BufferWrite(const Client& client, uint32_t handle, uint32_t offset,
                              ByteView bytes) {
  return buffers_.Write(client, handle, offset, bytes, clock_());
}

CallResult Service::Call(const Client& client, uint32_t requestHandle, uint32_t command) {
  CommandResult result;
  {
    // Held while the command runs, because RequestReader hands out views into these bytes. The
    // result has bytes of its own, so the hold can end before the response is adopted.
    const BufferBytes request = buffers_.Contents(client, requestHandle, clock_());
    result = RunCommand(command, request.bytes, client);
  }
  CallResult call{result.status, 0, 0, result.session, false};
  // The status is tested first because GuessedTooOften counts each time it is called: other
  // answers must not add to the count.
  if (result.status == QUORIND_UNKNOWN_SESSION && GuessedTooOften(client)) {
    call.closeConnection = true;
    if (refusalLog_) {
      refusalLog_(DescribeClient(client) + ": closed after " +
                  std::to_string(kMaxUnknownSessionAnswers) + " answers of unknown session");
    }
  }
  if (result.status == QUORIND_RESOURCE_LIMIT) {
    LogRefusal(client, "command " + std::to_string(command), result.refused);
  }
  if (result.status != QUORIND_OK || result.response.empty()) {
    return call;
  }
  // Taken before the move below, after which the response's size can't be relied on.
  const auto size = static_cast<uint32_t>(result.response.size());
  // The response buffer takes over the command's bytes: key material is never copied here.
  const BufferStore::Allocation allocation =
      buffers_.Adopt(client, std::move(result.response), clock_());
  // The command has already run and nothing here undoes it; the client gets the limit in place of
  // the command's own status.
  if (allocation.handle == 0) {
    call.status = QUORIND_RESOURCE_LIMIT;
    LogRefusal(client, "the response of command " + std::to_string(command), allocation.refused);
    return call;
  }
  call.responseHandle = allocation.handle;
  call.responseSize = size;
  return call;
}

// To be called once per connection: a second call would count the uid twice, while Disconnect
// takes off one, and the uid would seem connected for good.
void Service::Connect(const Client& client) {
  const std::lock_guard lock(connectedMutex_);
  connected_[client.connection] = Connected{client.uid, 0};
  ++connectionsByUid_[client.uid];
}

void Service::Disconnect(const Client& client) {
  buffers_.Release(client.connection);
  const std::lock_guard lock(connectedMutex_);
  // Stops a repeated Disconnect, or one without a Connect, from lowering the count of the uid's
  // other connections.
  if (connected_.erase(client.connection) == 0) {
    return;
  }
  auto byUid = connectionsByUid_.find(client.uid);
  // The entry goes at zero because OwnerConnected only asks whether the uid has one. With two
  // connections of a uid, the first to close leaves 1 and the second removes it.
  if (byUid != connectionsByUid_.end() && --byUid->second == 0) {
    connectionsByUid_.erase(byUid);
  }
}

// Counts first, then compares: the 256th answer still gives false, the 257th true. A connection
// that Connect has not recorded is not counted.
bool Service::GuessedTooOften(const Client& client) {
  const std::lock_guard lock(connectedMutex_);
  auto connected = connected_.find(client.connection);
  return connected != connected_.end() &&
         ++connected->second.unknownSessionAnswers > kMaxUnknownSessionAnswers;
}

// A client of unknown uid owns its sessions by its connection alone.
bool Service::OwnerConnected(const Client& owner) const {
  const std::lock_guard lock(connectedMutex_);
  // connectionsByUid_ counts all clients of unknown uid under one key, so asking it here would
  // keep a departed client's sessions while any other such client is connected.
  if (owner.uid == kUnknownUid) {
    return connected_.contains(owner.connection);
  }
  return connectionsByUid_.contains(owner.uid);
}

CommandResult Service::RunCommand(uint32_t command, ByteView request, const Client& client) {
  const CommandTableRow* entry = FindCommand(command);
  if (entry == nullptr) {
    return {QUORIND_UNKNOWN_COMMAND, {}, 0, Limit::kNone};
  }
  CommandContext context{device_, sessions_, selfTests_, clock_(), client, 0, Limit::kNone, {}};
  RequestReader reader(request);
  ResponseWriter writer;
  const QuorindStatus status = entry->run(context, reader, writer);
  // What a failing command had already written is dropped, so a partial response never leaves
  // here.
  return {static_cast<uint32_t>(status), status == QUORIND_OK ? writer.Take() : SecretBytes{},
          context.session, context.refused};
}

void Service::Reclaim() {
  const Clock::time_point now = clock_();
  buffers_.Reclaim(now);
  // The session table calls back with its own mutex held, and OwnerConnected then takes
  // connectedMutex_. Code that holds connectedMutex_ must therefore not call into the session
  // table, or the two could deadlock.
  sessions_.Reclaim(now, [this](const Client& owner) { return OwnerConnected(owner); });
}

void Service::LogRefusal(const Client& client, const std::string& request, Limit limit) const {
  if (!refusalLog_) {
    return;
  }
  refusalLog_(DescribeClient(client) + ": " + request + " refused: " + DescribeLimit(limit));
}

std::string Service::DescribeLimit(Limit limit) const {
  const BufferLimits& buffers = buffers_.limits();
  const SessionLimits& sessions = sessions_.limits();
  switch (limit) {
    case Limit::kEmptyBuffer:
      return "a buffer holds at least 1 byte";
    case Limit::kBufferSize:
      return "larger than the largest buffer (" + std::to_string(buffers.maxBuffer) + " bytes)";
    case Limit::kConnectionBytes:
      return "past the connection's share of the buffer budget (" +
             std::to_string(buffers_.connectionBudget()) + " bytes)";
    case Limit::kConnectionBuffers:
      return "past the connection's share of the buffer count (" +
             std::to_string(buffers_.connectionBuffers()) + " buffers)";
    case Limit::kUidBytes:
      return "past the uid's share of the buffer budget (" + std::to_string(buffers_.uidBudget()) +
             " bytes)";
    case Limit::kTotalBytes:
      return "past the buffer budget (" + std::to_string(buffers.totalBudget) + " bytes)";
    case Limit::kTotalBuffers:
      return "past the buffer count (" + std::to_string(buffers.maxBuffers) + " buffers)";
    case Limit::kUidSessions:
      return "past the uid's share of sessions (" + std::to_string(sessions.maxSessionsPerUid) +
             ")";
    case Limit::kSessions:
      return "past the session table (" + std::to_string(sessions.maxSessions) + " sessions)";
    case Limit::kSessionKeys:
      return "past the keys one session may hold (" + std::to_string(sessions.maxKeysPerSession) +
             ")";
    case Limit::kUidSessionMemory:
      return "past the uid's share of session memory (" + std::to_string(sessions.memoryPerUid) +
             " bytes)";
    case Limit::kSessionMemory:
      return "past the memory of all sessions (" + std::to_string(sessions.memoryBudget) +
             " bytes)";
    case Limit::kRandom:
      return "the random generator failed";
    // Reached when a command answers QUORIND_RESOURCE_LIMIT without saying which limit refused it;
    // the line then ends in the general text below.
    case Limit::kNone:
      break;
  }
  return "a limit";
}

}  // namespace quorind
