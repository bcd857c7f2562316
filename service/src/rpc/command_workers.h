// The threads that run commands off the serving loops, so that a long command (a derivation of a
// million iterations, an RSA-4096 signature) of one client holds up no other client's calls.
//
// Served fairly: a free worker takes the next job of the user with the fewest jobs running (in
// turn among users with as many), so that a user's job waits for at most one job of each other
// user. Shared so that no set of users takes them all: the users other than root and quorind's
// own user run at most all workers but a quarter (at least one) together; those stay for root and
// quorind's own user, who may take any free worker.
#ifndef QUORIND_COMMAND_WORKERS_H_
#define QUORIND_COMMAND_WORKERS_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "mutex.h"
#include "thread_annotations.h"

namespace quorind {

class CommandWorkers {
 public:
  // privileged: root's and quorind's own uid.
  CommandWorkers(size_t count, std::vector<uint32_t> privileged);
  CommandWorkers(const CommandWorkers&) = delete;
  CommandWorkers& operator=(const CommandWorkers&) = delete;
  // Lets the running jobs finish and drops the waiting ones.
  ~CommandWorkers() EXCLUDES(mutex_);

  // May throw std::bad_alloc, and then the job is not taken.
  void Submit(uint32_t uid, std::function<void()> job) EXCLUDES(mutex_);

  // The workers the other users may run together.
  size_t sharedLimit() const { return sharedLimit_; }

 private:
  struct User {
    std::deque<std::function<void()>> waiting;
    size_t running = 0;
  };

  void Work() EXCLUDES(mutex_);
  // The user whose job runs next, or none (kNone) while no waiting job may start.
  static constexpr uint32_t kNone = 0xFFFFFFFF;
  uint32_t NextUser() const REQUIRES(mutex_);
  bool Privileged(uint32_t uid) const;
  void Finished(uint32_t uid) REQUIRES(mutex_);

  const std::vector<uint32_t> privileged_;
  const size_t count_;
  const size_t sharedLimit_;
  Mutex mutex_;
  std::condition_variable changed_;
  std::unordered_map<uint32_t, User> users_ GUARDED_BY(mutex_);
  // Users with waiting jobs, in their turn: the one served goes to the back.
  std::deque<uint32_t> turn_ GUARDED_BY(mutex_);
  size_t sharedRunning_ GUARDED_BY(mutex_) = 0;  // jobs of the other users
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::vector<std::thread> threads_;
};

}  // namespace quorind

#endif  // QUORIND_COMMAND_WORKERS_H_
