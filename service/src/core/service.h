// The service behind the RPC program: buffers by handle and commands run on them. Everything
// here is independent of the transport, so that tests and fuzzers drive it in-process.
#ifndef QUORIND_SERVICE_H_
#define QUORIND_SERVICE_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "buffers.h"
#include "bytes.h"
#include "device_state.h"
#include "limit.h"
#include "self_test.h"
#include "sessions.h"

namespace quorind {

struct ServiceLimits {
  BufferLimits buffers;
  SessionLimits sessions;
};

struct CommandResult {
  uint32_t status = 0;
  SecretBytes response;          // only when status is 0
  uint32_t session = 0;          // the session the request named, 0 when none
  Limit refused = Limit::kNone;  // what refused a QUORIND_RESOURCE_LIMIT
};

// Who calls a procedure. connection is unique per accepted connection for the daemon's lifetime
// and never reused; uid is the peer's user, or kUnknownUid when the transport cannot tell.
inline constexpr uint32_t kUnknownUid = 0xFFFFFFFF;

struct Client {
  uint64_t connection = 0;
  uint32_t uid = kUnknownUid;
};

struct CallResult {
  uint32_t status = 0;
  uint32_t responseHandle = 0;
  uint32_t responseSize = 0;
  uint32_t session = 0;
};

class Service {
 public:
  using ClockFunction = std::function<Clock::time_point()>;
  // Takes one line about a request that a limit refused (no newline).
  using RefusalLog = std::function<void(const std::string& line)>;

  Service(const DeviceState& device, std::vector<SelfTestResult> selfTests,
          const ServiceLimits& limits, ClockFunction clock = Clock::now);

  // Procedures 1 to 5, on behalf of the calling client, whose connection owns the buffers it
  // makes: to every other connection their handles are unknown.
  uint32_t BufferAlloc(const Client& client, uint32_t size);
  void BufferFree(const Client& client, uint32_t handle);
  ByteView BufferRead(const Client& client, uint32_t handle, uint32_t length, uint32_t offset);
  uint32_t BufferWrite(const Client& client, uint32_t handle, uint32_t offset, ByteView bytes);
  // Runs the command on the request buffer (handle 0, or an unknown one: no request bytes). A
  // response with data gets a buffer of the client's own; a failed command or one without data
  // answers handle 0, size 0.
  CallResult Call(const Client& client, uint32_t requestHandle, uint32_t command);
  // The connection has closed: its buffers go at once. Sessions stay: any client that knows a
  // session's identifier may use it, as the library does after a fork or a reconnect.
  void Disconnect(uint64_t connection);

  // One command on request bytes.
  CommandResult RunCommand(uint32_t command, ByteView request, const Client& client = {});

  // Where refusals by a limit are told; by default nowhere.
  void LogRefusalsTo(RefusalLog log) { refusalLog_ = std::move(log); }

  // Drops idle buffers and sessions.
  void Reclaim();

  const BufferStore& buffers() const { return buffers_; }
  const SessionTable& sessions() const { return sessions_; }

 private:
  void LogRefusal(const Client& client, const std::string& request, Limit limit) const;
  std::string DescribeLimit(Limit limit) const;

  const DeviceState& device_;
  std::vector<SelfTestResult> selfTests_;
  ClockFunction clock_;
  BufferStore buffers_;
  SessionTable sessions_;
  RefusalLog refusalLog_;
};

}  // namespace quorind

#endif  // QUORIND_SERVICE_H_
