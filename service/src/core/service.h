// The service behind the RPC program: buffers by handle and commands run on them. Everything
// here is independent of the transport, so that tests and fuzzers drive it in-process.
#ifndef QUORIND_SERVICE_H_
#define QUORIND_SERVICE_H_

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "buffers.h"
#include "bytes.h"
#include "client.h"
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

struct CallResult {
  uint32_t status = 0;
  uint32_t responseHandle = 0;
  uint32_t responseSize = 0;
  uint32_t session = 0;
  bool closeConnection = false;  // the connection has guessed at sessions for too long
};

// Answers of unknown session that one connection may have before it is closed: far more than
// a client that lost its sessions (a restart of the service, say) meets, far too few to guess
// another's session by.
inline constexpr uint32_t kMaxUnknownSessionAnswers = 256;

// "connection N (uid U)", as the refusal lines name a client.
std::string DescribeClient(const Client& client);

class Service {
 public:
  using ClockFunction = std::function<Clock::time_point()>;
  // Takes one line about a request that a limit refused (no newline).
  using RefusalLog = std::function<void(const std::string& line)>;

  Service(const DeviceState& device, std::vector<SelfTestResult> selfTests,
          const ServiceLimits& limits, ClockFunction clock = Clock::now);

  // Procedures 1 to 5, on behalf of the calling client, whose connection owns the buffers it
  // makes: to every other connection their handles are unknown. Thread-safe: a command runs
  // off the serving loops while they go on with other clients' procedures.
  uint32_t BufferAlloc(const Client& client, uint32_t size);
  void BufferFree(const Client& client, uint32_t handle);
  BufferBytes BufferRead(const Client& client, uint32_t handle, uint32_t length, uint32_t offset);
  uint32_t BufferWrite(const Client& client, uint32_t handle, uint32_t offset, ByteView bytes);
  // Runs the command on the request buffer (handle 0, or an unknown one: no request bytes). A
  // response with data gets a buffer of the client's own; a failed command or one without data
  // answers handle 0, size 0.
  CallResult Call(const Client& client, uint32_t requestHandle, uint32_t command);
  // A connection has opened or closed. A closed one's buffers go at once; its sessions stay for
  // its user's other connections, forked children and reconnects, and go soon once the user
  // has no connection left (see Reclaim).
  void Connect(const Client& client);
  void Disconnect(const Client& client);

  // One command on request bytes.
  CommandResult RunCommand(uint32_t command, ByteView request, const Client& client = {});

  // Where refusals by a limit are told; by default nowhere.
  void LogRefusalsTo(RefusalLog log) { refusalLog_ = std::move(log); }

  // Drops idle buffers and sessions, and sessions that no connection of their owner can reach.
  void Reclaim();

  const BufferStore& buffers() const { return buffers_; }
  const SessionTable& sessions() const { return sessions_; }

 private:
  void LogRefusal(const Client& client, const std::string& request, Limit limit) const;
  std::string DescribeLimit(Limit limit) const;
  // Counts an answer of unknown session; true once the connection has had too many.
  bool GuessedTooOften(const Client& client);
  bool OwnerConnected(const Client& owner) const;

  struct Connected {
    uint32_t uid = kUnknownUid;
    uint32_t unknownSessionAnswers = 0;
  };

  const DeviceState& device_;
  std::vector<SelfTestResult> selfTests_;
  ClockFunction clock_;
  BufferStore buffers_;
  SessionTable sessions_;
  RefusalLog refusalLog_;
  mutable std::mutex connectedMutex_;
  std::unordered_map<uint64_t, Connected> connected_;  // by connection
  std::unordered_map<uint32_t, size_t> connectionsByUid_;
};

}  // namespace quorind

#endif  // QUORIND_SERVICE_H_
