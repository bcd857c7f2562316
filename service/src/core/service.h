// The service behind the RPC program: buffers by handle and commands run on them. Everything
// here is independent of the transport, so that tests and fuzzers drive it in-process.
#ifndef QUORIND_SERVICE_H_
#define QUORIND_SERVICE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/buffers.h"
#include "core/bytes.h"
#include "core/client.h"
#include "core/device_state.h"
#include "core/limit.h"
#include "core/mutex.h"
#include "core/refusal_notices.h"
#include "core/self_test.h"
#include "core/sessions.h"
#include "core/share_ledger.h"
#include "core/thread_annotations.h"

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
  ShareLedger::Account account;  // how the caller stood, when a share or a total refused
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

  // Procedures 1 to 5, on behalf of the calling client, whose process (or, when its pid is
  // unknown, whose connection) holds the buffers it makes: to every other client their handles
  // are unknown (see buffers.h). Thread-safe: a command runs off the serving loops while they go
  // on with other clients' procedures.
  uint32_t BufferAlloc(const Client& client, uint32_t size);
  void BufferFree(const Client& client, uint32_t handle);
  BufferBytes BufferRead(const Client& client, uint32_t handle, uint32_t length, uint32_t offset);
  uint32_t BufferWrite(const Client& client, uint32_t handle, uint32_t offset, ByteView bytes);
  // Runs the command on the request buffer (handle 0: no request bytes). A request handle that
  // the client does not hold answers QUORIND_UNKNOWN_BUFFER and runs nothing. A response with
  // data gets a buffer of the client's own; a failed command or one without data answers
  // handle 0, size 0.
  CallResult Call(const Client& client, uint32_t requestHandle, uint32_t command);
  // A connection has opened or closed. A closed one's buffers go at once when its pid is
  // unknown; a process's buffers wait for it for a grace once its last connection has closed.
  // Its sessions stay for its user's other connections, forked children and reconnects, for
  // their idle lifetime; those of a client of unknown uid, which no other connection can reach,
  // end with the connection.
  void Connect(const Client& client) EXCLUDES(connectedMutex_);
  void Disconnect(const Client& client) EXCLUDES(connectedMutex_);

  // One command on request bytes.
  CommandResult RunCommand(uint32_t command, ByteView request, const Client& client = {});

  // Where refusals by a limit are told; by default nowhere. With every, each refusal is told with
  // the client and the request; without, only refusals by a share or a total of buffers,
  // sessions or session memory, with the user and the numbers, at most once a
  // minute for each uid and resource. Set before the service is used.
  void LogRefusalsTo(RefusalLog log, bool every = true);

  // Drops idle buffers and sessions, and the buffers of processes whose grace has passed.
  void Reclaim();

  const BufferStore& buffers() const { return buffers_; }
  const SessionTable& sessions() const { return sessions_; }

 private:
  void LogRefusal(const Client& client, const std::string& request, Limit limit,
                  const ShareLedger::Account& account) EXCLUDES(toldMutex_);
  // The line of a refusal by a share or a total, when one is due for the uid and resource.
  std::string ShareRefusalLine(uint32_t uid, Limit limit, const ShareLedger::Account& account)
      EXCLUDES(toldMutex_);
  std::string DescribeLimit(Limit limit, const ShareLedger::Account& account) const;
  // Counts an answer of unknown session; true once the connection has had too many.
  bool GuessedTooOften(const Client& client) EXCLUDES(connectedMutex_);

  struct Connected {
    uint32_t uid = kUnknownUid;
    uint32_t unknownSessionAnswers = 0;
  };
  using Process = std::pair<uint32_t, uint32_t>;  // uid, pid

  const DeviceState& device_;
  std::vector<SelfTestResult> selfTests_;
  ClockFunction clock_;
  BufferStore buffers_;
  SessionTable sessions_;
  RefusalLog refusalLog_;
  bool logEveryRefusal_ = true;
  // Taken before the buffer store's lock: a process's first connection and its last one's end
  // reach the store in the order they were counted.
  mutable Mutex connectedMutex_;
  std::unordered_map<uint64_t, Connected> connected_ GUARDED_BY(connectedMutex_);  // by connection
  std::map<Process, size_t> connectionsByProcess_ GUARDED_BY(connectedMutex_);
  Mutex toldMutex_;
  // By uid and resource name.
  RefusalNotices<std::pair<uint32_t, std::string_view>> shareRefusals_ GUARDED_BY(toldMutex_);
};

}  // namespace quorind

#endif  // QUORIND_SERVICE_H_
