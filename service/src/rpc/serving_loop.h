// One serving loop: an epoll set of its own with the connections handed to it, non-blocking, so
// that no peer can hold up another. Several run side by side, each connection on the one that
// had the fewest when it came; commands go to the workers and their replies come back here.
//
// Threads: Run is the loop's own thread, and everything in it but what handedMutex_ guards is
// its alone. Adopt and Stop come from the accepting thread, Complete from the workers.
#ifndef QUORIND_SERVING_LOOP_H_
#define QUORIND_SERVING_LOOP_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "command_workers.h"
#include "connection.h"
#include "dispatch.h"
#include "loop_wake.h"
#include "mutex.h"
#include "options.h"
#include "service.h"
#include "share_ledger.h"
#include "thread_annotations.h"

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
  // Refused connections waiting for the first call that their refusal answers.
  std::atomic<uint32_t> refusalsHeld{0};
};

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
  // From the accepting thread.
  void Stop();
  // Takes over an accepted connection (from the accepting thread): a served one that its counts
  // in LoopShared::connections admitted, or a refused one counted in refusalsHeld, whose first
  // call is answered with the refusal.
  void Adopt(int fd, const Client& client, Admission admission) EXCLUDES(handedMutex_);
  // Its connections, and those handed to it and not yet taken in.
  size_t load() const { return load_; }
  // A command of one of this loop's connections has run (from a worker).
  void Complete(uint64_t tag, uint32_t xid, const CallResult& result) EXCLUDES(handedMutex_);

 private:
  struct Completion {
    uint64_t tag;
    uint32_t xid;
    CallResult result;
  };
  struct Handed {
    int fd;
    Client client;
    Admission admission;
  };

  void Wait(std::chrono::milliseconds timeout);
  void OnEvent(uint64_t tag, uint32_t events, size_t ready);
  void TakeAdopted() EXCLUDES(handedMutex_);
  void Take(const Handed& handed);
  Connection* Find(uint64_t tag);
  // The one path of the bytes that a receive brought (or its end, or its error); false when
  // there is nothing more to read for now.
  bool Received(Connection& connection, ssize_t count);
  void Receive(Connection& connection);
  void ServeFast(Connection& connection);
  void AnswerRecords(Connection& connection);
  bool TakeRecord(Connection& connection);
  void Refuse(Connection& connection, ByteView record);
  void StartCommand(Connection& connection, const PendingCommand& pending) EXCLUDES(handedMutex_);
  void FinishCommands() EXCLUDES(handedMutex_);
  void AnswerWaiting();
  void Flush(Connection& connection);
  void Watch(Connection& connection);
  void ChargeRecords(Connection& connection);
  void CheckTimeouts();
  void Close(Connection& connection, const char* why);
  void ForgetClosed();
  // Gives back what the connection was counted for, and tells the service it has gone.
  void Release(Connection& connection);
  void GiveBack(const Client& client, Admission admission, size_t chargedRecords);
  static bool EpollControl(int epollFd, int operation, int fd, uint32_t events, uint64_t tag);

  // Tags of the epoll entries: the wake-up descriptor and the connections (by their number,
  // which the accepting thread counts for all loops from 1).
  static constexpr uint64_t kWakeTag = 0;
  void Tell(const std::string& line) const;
  template <typename Work>
  void Guarded(Connection& connection, Work work);

  LoopShared& shared_;
  int epollFd_ = -1;
  LoopWake wake_;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> load_{0};
  std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections_;
  std::vector<uint64_t> waiting_;  // connections with records left over, in turn
  std::vector<uint64_t> serving_;  // the turn being served, swapped with waiting
  std::vector<uint64_t> closed_;
  Mutex handedMutex_;  // what other threads hand to the loop
  std::vector<Completion> completed_ GUARDED_BY(handedMutex_);
  std::vector<Handed> adopted_ GUARDED_BY(handedMutex_);
  std::vector<Completion> finishing_;
  size_t commandsRunning_ = 0;  // of its connections, each at most one
  std::chrono::steady_clock::time_point nextTimeoutCheck_;
  uint64_t fastCandidate_ = 0;  // the one connection that the last wait found ready
};

// Room for a record or a reply that the heap cannot give ends that connection, never the process.
template <typename Work>
void ServingLoop::Guarded(Connection& connection, Work work) {
  try {
    work();
  } catch (const std::bad_alloc&) {
    Close(connection, "out of memory for its requests or replies");
  }
}

}  // namespace quorind

#endif  // QUORIND_SERVING_LOOP_H_
