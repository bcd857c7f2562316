// One serving loop: an epoll set of its own with the connections it accepted, non-blocking, so
// that no peer can hold up another. Several run side by side on the same listeners; commands go
// to the workers and their replies come back here.
#ifndef QUORIND_SERVING_LOOP_H_
#define QUORIND_SERVING_LOOP_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "command_workers.h"
#include "dispatch.h"
#include "listeners.h"
#include "options.h"
#include "service.h"
#include "share_ledger.h"

namespace quorind {

// What the loops share: all of it thread-safe or constant.
struct LoopShared {
  LoopShared(const Options& options, Service& service, CommandWorkers& workers,
             const std::vector<Listener>& listeners, uint64_t partialBudget,
             uint64_t partialPerUid);

  const Options& options;
  Service& service;
  Dispatcher dispatcher;
  CommandWorkers& workers;
  const std::vector<Listener>& listeners;
  const uint32_t maxRecord;
  // Connections, counted one each; bytes of unfinished records.
  ShareLedger connections;
  ShareLedger partialRecords;
  std::atomic<uint64_t> lastTag;  // connections are counted on from the listeners' tags
};

struct Connection;

class ServingLoop {
 public:
  explicit ServingLoop(LoopShared& shared);
  ServingLoop(const ServingLoop&) = delete;
  ServingLoop& operator=(const ServingLoop&) = delete;
  ~ServingLoop();

  // Watches the listeners; an error text, or empty.
  std::string Open();
  // Serves until Stop, then lets every connection go.
  void Run();
  // From any thread.
  void Stop();
  // A command of one of this loop's connections has run (from a worker).
  void Complete(uint64_t tag, uint32_t xid, const CallResult& result);

 private:
  struct Completion {
    uint64_t tag;
    uint32_t xid;
    CallResult result;
  };

  int Wait(std::chrono::milliseconds timeout);
  void OnEvent(uint64_t tag, uint32_t events, size_t ready);
  void Accept(const Listener& listener);
  void RefuseForWantOfDescriptors(const Listener& listener);
  void Admit(int fd);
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

  LoopShared& shared_;
  int epollFd_ = -1;
  int wakeFd_ = -1;
  int spareFd_ = -1;  // given up to refuse a client when descriptors run out
  std::atomic<bool> stopping_{false};
  std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections_;
  std::vector<uint64_t> waiting_;  // connections with records left over, in turn
  std::vector<uint64_t> serving_;  // the turn being served, swapped with waiting
  std::vector<uint64_t> closed_;
  std::mutex completedMutex_;
  std::vector<Completion> completed_;
  std::vector<Completion> finishing_;
  std::chrono::steady_clock::time_point nextTimeoutCheck_;
  uint64_t fastCandidate_ = 0;  // the one connection that the last wait found ready
};

}  // namespace quorind

#endif  // QUORIND_SERVING_LOOP_H_
