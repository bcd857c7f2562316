#include "core/service.h"

#include "core/commands/command_table.h"
#include "core/wire.h"
#include "quorind_status.h"

namespace quorind {

namespace {

// The resource that a refusal by a share or a total is told under, or empty for other limits.
std::string_view ResourceOf(Limit limit) {
  switch (limit) {
    case Limit::kUidBuffers:
    case Limit::kTotalBuffers:
      return "buffers";
    case Limit::kUidBytes:
    case Limit::kTotalBytes:
      return "buffer bytes";
    case Limit::kUidSessions:
    case Limit::kSessions:
      return "sessions";
    case Limit::kUidSessionMemory:
    case Limit::kSessionMemory:
      return "session memory";
    default:
      return {};
  }
}

}  // namespace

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
    LogRefusal(client, "buffer alloc of " + std::to_string(size) + " bytes", allocation.refused,
               allocation.account);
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
    const BufferBytes request = buffers_.Contents(client, requestHandle, clock_());
    if (requestHandle != 0 && request.keep == nullptr) {
      return {QUORIND_UNKNOWN_BUFFER, 0, 0, 0, false};
    }
    result = RunCommand(command, request.bytes, client);
  }
  CallResult call{result.status, 0, 0, result.session, false};
  if (result.status == QUORIND_UNKNOWN_SESSION && GuessedTooOften(client)) {
    call.closeConnection = true;
    if (refusalLog_ && logEveryRefusal_) {
      refusalLog_(DescribeClient(client) + ": closed after " +
                  std::to_string(kMaxUnknownSessionAnswers) + " answers of unknown session");
    }
  }
  if (result.status == QUORIND_RESOURCE_LIMIT) {
    LogRefusal(client, "command " + std::to_string(command), result.refused, result.account);
  }
  if (result.status != QUORIND_OK || result.response.empty()) {
    return call;
  }
  const auto size = static_cast<uint32_t>(result.response.size());
  // The response buffer takes over the command's bytes: key material is never copied here.
  const BufferStore::Allocation allocation =
      buffers_.Adopt(client, std::move(result.response), clock_());
  if (allocation.handle == 0) {
    call.status = QUORIND_RESOURCE_LIMIT;
    LogRefusal(client, "the response of command " + std::to_string(command), allocation.refused,
               allocation.account);
    return call;
  }
  call.responseHandle = allocation.handle;
  call.responseSize = size;
  return call;
}

void Service::Connect(const Client& client) {
  const MutexLock lock(connectedMutex_);
  connected_[client.connection] = Connected{client.uid, 0};
  if (client.pid != 0 && ++connectionsByProcess_[{client.uid, client.pid}] == 1) {
    buffers_.Return(client);
  }
}

void Service::Disconnect(const Client& client) {
  if (client.uid == kUnknownUid) {
    sessions_.EndConnection(client.connection);
  }
  const MutexLock lock(connectedMutex_);
  connected_.erase(client.connection);
  if (client.pid == 0) {
    buffers_.Release(client.connection);
    return;
  }
  auto process = connectionsByProcess_.find({client.uid, client.pid});
  if (process != connectionsByProcess_.end() && --process->second != 0) {
    return;
  }
  if (process != connectionsByProcess_.end()) {
    connectionsByProcess_.erase(process);
  }
  buffers_.Leave(client, clock_());
}

bool Service::GuessedTooOften(const Client& client) {
  const MutexLock lock(connectedMutex_);
  auto connected = connected_.find(client.connection);
  return connected != connected_.end() &&
         ++connected->second.unknownSessionAnswers > kMaxUnknownSessionAnswers;
}

CommandResult Service::RunCommand(uint32_t command, ByteView request, const Client& client) {
  const CommandTableRow* entry = FindCommand(command);
  if (entry == nullptr) {
    return {QUORIND_UNKNOWN_COMMAND, {}, 0, Limit::kNone, {}};
  }
  CommandContext context{device_, sessions_, selfTests_, clock_(), client, 0, Limit::kNone, {}, {}};
  RequestReader reader(request);
  ResponseWriter writer;
  const QuorindStatus status = entry->run(context, reader, writer);
  return {static_cast<uint32_t>(status), status == QUORIND_OK ? writer.Take() : SecretBytes{},
          context.session, context.refused, context.account};
}

void Service::LogRefusalsTo(RefusalLog log, bool every) {
  refusalLog_ = std::move(log);
  logEveryRefusal_ = every;
}

void Service::Reclaim() {
  const Clock::time_point now = clock_();
  buffers_.Reclaim(now);
  sessions_.Reclaim(now);
}

void Service::LogRefusal(const Client& client, const std::string& request, Limit limit,
                         const ShareLedger::Account& account) {
  if (!refusalLog_) {
    return;
  }
  if (logEveryRefusal_) {
    refusalLog_(DescribeClient(client) + ": " + request +
                " refused: " + DescribeLimit(limit, account));
  } else if (std::string line = ShareRefusalLine(client.uid, limit, account); !line.empty()) {
    refusalLog_(line);
  }
}

std::string Service::ShareRefusalLine(uint32_t uid, Limit limit,
                                      const ShareLedger::Account& account) {
  const std::string_view resource = ResourceOf(limit);
  if (resource.empty()) {
    return {};
  }
  const Clock::time_point now = clock_();
  {
    const MutexLock lock(toldMutex_);
    if (!shareRefusals_.ShouldTell({uid, resource}, now)) {
      return {};
    }
  }
  return DescribeShareRefusal(resource, uid, account);
}

std::string Service::DescribeLimit(Limit limit, const ShareLedger::Account& account) const {
  const BufferLimits& buffers = buffers_.limits();
  const std::string standing = " (" + DescribeStanding(account) + ")";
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
      return "past the uid's share of the buffer budget" + standing;
    case Limit::kUidBuffers:
      return "past the uid's share of the buffer count" + standing;
    case Limit::kTotalBytes:
      return "past the buffer budget" + standing;
    case Limit::kTotalBuffers:
      return "past the buffer count" + standing;
    case Limit::kUidSessions:
      return "past the uid's share of sessions" + standing;
    case Limit::kSessions:
      return "past the session table" + standing;
    case Limit::kSessionKeys:
      return "past the keys one session may hold (" +
             std::to_string(sessions_.limits().maxKeysPerSession) + ")";
    case Limit::kUidSessionMemory:
      return "past the uid's share of session memory" + standing;
    case Limit::kSessionMemory:
      return "past the memory of all sessions" + standing;
    case Limit::kRandom:
      return "the random generator failed";
    case Limit::kNone:
      break;
  }
  return "a limit";
}

}  // namespace quorind
