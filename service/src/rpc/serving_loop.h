// One serving loop: an epoll set of its own with the connections handed to it, non-blocking, so
// that no peer can hold up another. Several run side by side, each connection on the one that
// had the fewest when it came; commands go to the workers and their replies come back here.
#ifndef QUORIND_SERVING_LOOP_H_
#define QUORIND_SERVING_LOOP_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "command_workers.h"
#include "dispatch.h"
#include "options.h"
#include "service.h"
#include "share_ledger.h"

namespace quorind {

// What the loops share: all of it thread-safe or constant.
struct LoopShared {
  LoopShared(const Options& options, Service& service, CommandWorkers& workers,
             uint64_t partialBudget, uint64_t partialPerUid);

  const Options& options;
  Service& service;
  Dispatcher dispatcher;
  CommandWorkers& workers;
  const uint32_t maxRecord;
  // Connections, counted one each; bytes of unfinished records.
  ShareLedger connections;
  ShareLedger partialRecords;
};

struct Connection;

// How long a loop may wait in the receive of its one connection (see ServeFast), and so how long
// a second client may wait for it. Connections are accepted with it as their receive timeout.
inline constexpr std::chrono::milliseconds kFastPathWait{1};

class ServingLoop {
 public:
  explicit ServingLoop(LoopShared& shared);
  ServingLoop(const ServingLoop&) = delete;
  ServingLoop& operator=(const ServingLoop&) = delete;
  ~ServingLoop();

  // An error text, or empty.
  std::string Open();
  // Serves until Stop, then lets every connection go.
  void Run();
  // From any thread.
  void Stop();
  // Takes over an accepted connection that its counts in LoopShared::connections admitted (from
  // the accepting thread).
  void Adopt(int fd, const Client& client);
  // Its connections, and those handed to it and not yet taken in.
  size_t load() const { return load_; }

 private:
  struct Completion {
    uint64_t tag = 0;
    uint32_t xid = 0;
    CallResult result;
  };

  // A command of one of this loop's connections has run (from a worker): its completion, in the
  // place that StartCommand made for it, joins the others without an allocation.
  void Complete(std::list<Completion>& slot);

  int Wait(std::chrono::milliseconds timeout);
  void OnEvent(uint64_t tag, uint32_t events, size_t ready);
  void TakeAdopted();
  Connection* Find(uint64_t tag);
  void Receive(Connection& connection);
  void ServeFast(Connection& connection);
  void AnswerRecords(Connection& connection);
  bool TakeRecord(Connection& connection);
  void StartCommand(Connection& connection, const PendingCommand& pending);
  void FinishCommands();
  void AnswerWaiting();
  void Flush(Connection& connection);
  void Watch(Connection& connection);
  void ChargeRecords(Connection& connection);
  void CheckTimeouts();
  void Close(Connection& connection, const char* why);
  void ForgetClosed();
  void Tell(const std::string& line) const;
  template <typename Work>
  void Guarded(Connection& connection, Work work);

  LoopShared& shared_;
  int epollFd_ = -1;
  int wakeFd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> handed_{false};  // something waits in handedMutex_'s vectors
  std::atomic<size_t> load_{0};
  std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections_;
  std::vector<uint64_t> waiting_;  // connections with records left over, in turn
  std::vector<uint64_t> serving_;  // the turn being served, swapped with waiting
  std::vector<uint64_t> closed_;
  std::mutex handedMutex_;  // what other threads hand to the loop
  std::list<Completion> completed_;
  std::vector<std::pair<int, Client>> adopted_;
  std::list<Completion> finishing_;
  std::chrono::steady_clock::time_point nextTimeoutCheck_;
  uint64_t fastCandidate_ = 0;  // the one connection that the last wait found ready
};

}  // namespace quorind

#endif  // QUORIND_SERVING_LOOP_H_
