#include "loop_wake.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace quorind {

namespace {

// A signal nothing else in quorind uses; its handler does nothing: what counts is that the
// receive it lands in returns EINTR.
const int kWakeSignal = SIGRTMIN + 3;

void IgnoreWake(int) {}

std::string InstallHandler() {
  static std::once_flag once;
  static int error = 0;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = IgnoreWake;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the receive must end, not resume
    if (::sigaction(kWakeSignal, &action, nullptr) != 0) {
      error = errno;
    }
  });
  return error == 0 ? ""
                    : std::string("cannot install the wake-up signal: ") + std::strerror(error);
}

}  // namespace

LoopWake::~LoopWake() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

std::string LoopWake::Open() {
  if (std::string error = InstallHandler(); !error.empty()) {
    return error;
  }
  fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd_ < 0) {
    return std::string("cannot start a serving loop: ") + std::strerror(errno);
  }
  return {};
}

void LoopWake::Wake(Reach reach) {
  woken_ = true;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(fd_, &one, sizeof one);
  if (reach == Reach::kInterrupt && inReceive_) {
    ::pthread_kill(loopThread_.load(), kWakeSignal);
  }
}

void LoopWake::Drain() {
  uint64_t count = 0;
  [[maybe_unused]] const ssize_t got = ::read(fd_, &count, sizeof count);
}

// Marks the receive before it looks at woken_, and Wake sets woken_ before it looks at the mark:
// one of the two sees the other. A Wake in the instant between this look and the receive's start
// is caught by the receive's own timeout.
bool LoopWake::EnterReceive() {
  loopThread_ = ::pthread_self();
  inReceive_ = true;
  if (woken_) {
    inReceive_ = false;
    return false;
  }
  return true;
}

void LoopWake::LeaveReceive() { inReceive_ = false; }

}  // namespace quorind
