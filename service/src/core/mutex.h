// A mutex and its scoped lock that clang's thread-safety analysis knows: libstdc++'s std::mutex
// carries no capability attribute, so members guarded by one could not be checked.
#ifndef QUORIND_MUTEX_H_
#define QUORIND_MUTEX_H_

#include <mutex>

#include "core/thread_annotations.h"

namespace quorind {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mutex_.lock(); }
  void Unlock() RELEASE() { mutex_.unlock(); }
  // Tells the analysis that the caller holds the lock where it cannot see it taken.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// Holds a Mutex for its scope. native() lends the underlying lock to a std::condition_variable,
// whose waits release and retake it before they return.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~MutexLock() RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace quorind

#endif  // QUORIND_MUTEX_H_
