// Wakes a serving loop from another thread: through an eventfd in its epoll set while it waits
// there, and through a signal while it waits in one connection's blocking receive (its fast path),
// which the signal ends with EINTR at once instead of at the receive's timeout.
#ifndef QUORIND_LOOP_WAKE_H_
#define QUORIND_LOOP_WAKE_H_

#include <pthread.h>

#include <atomic>
#include <string>

namespace quorind {

class LoopWake {
 public:
  LoopWake() = default;
  LoopWake(const LoopWake&) = delete;
  LoopWake& operator=(const LoopWake&) = delete;
  ~LoopWake();

  // The eventfd, and the signal's handler (installed once for the process, without SA_RESTART).
  // An error text, or empty.
  std::string Open();
  int fd() const { return fd_; }

  // From any thread: something waits for the loop. kInterrupt also ends the blocking receive;
  // only a thread that outlives the loop's thread (the one that joins it) may ask for it, and a
  // completion needs none (the fast path never runs while a command of its connection does).
  enum class Reach { kEpoll, kInterrupt };
  void Wake(Reach reach);
  // From the loop: before it waits (a Wake from then on is seen), and when the eventfd fired.
  void Reset() { woken_ = false; }
  void Drain();
  // From the loop around a blocking receive, which a Wake from then on interrupts. Enter is false
  // when a Wake came first: the receive is not to be started.
  bool EnterReceive();
  void LeaveReceive();

 private:
  int fd_ = -1;
  std::atomic<bool> woken_{false};
  std::atomic<bool> inReceive_{false};
  std::atomic<pthread_t> loopThread_{};
};

}  // namespace quorind

#endif  // QUORIND_LOOP_WAKE_H_
