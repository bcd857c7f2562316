// The serving loop's side of the sockets: what epoll reports, the bytes received (one path, for
// the receive after epoll and for the fast path's blocking one), and the replies written.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>

#include "serving_loop.h"

namespace quorind {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kEventsPerWait = 64;

// How long the fast path may wait in its one connection's receive before the loop looks around
// again (for timeouts; what is handed to the loop interrupts the receive at once).
constexpr auto kFastPathWait = std::chrono::milliseconds(1);

}  // namespace

bool ServingLoop::EpollControl(int epollFd, int operation, int fd, uint32_t events, uint64_t tag) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = tag;
  return ::epoll_ctl(epollFd, operation, fd, &event) == 0;
}

void ServingLoop::Wait(std::chrono::milliseconds timeout) {
  epoll_event events[kEventsPerWait];
  const int ready =
      ::epoll_wait(epollFd_, events, kEventsPerWait, static_cast<int>(timeout.count()));
  for (int i = 0; i < ready; ++i) {
    OnEvent(events[i].data.u64, events[i].events, static_cast<size_t>(ready));
  }
}

void ServingLoop::OnEvent(uint64_t tag, uint32_t events, size_t ready) {
  if (tag == kWakeTag) {
    wake_.Drain();
    return;
  }
  Connection* connection = Find(tag);
  if (connection == nullptr) {
    return;
  }
  if ((events & EPOLLOUT) != 0) {
    Flush(*connection);
  }
  if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0 && !connection->closing) {
    Guarded(*connection, [&] { Receive(*connection); });
    fastCandidate_ = ready == 1 ? tag : 0;
  }
}

bool ServingLoop::Received(Connection& connection, ssize_t count) {
  if (count > 0) {
    if (!connection.requests.partial()) {
      connection.recordSince = Clock::now();
    }
    connection.requests.Received(static_cast<size_t>(count));
    connection.lastActivity = Clock::now();
    AnswerRecords(connection);
    return true;
  }
  if (count == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    Close(connection, nullptr);
  }
  return false;
}

// One read per turn, into all the room there is: a record that has fully arrived comes in whole.
void ServingLoop::Receive(Connection& connection) {
  const std::span<uint8_t> room = connection.requests.ReadRoom();
  Received(connection, ::recv(connection.fd, room.data(), room.size(), MSG_DONTWAIT));
}

// While one connection is all the loop has, it waits for its next call in the receive itself,
// bounded by kFastPathWait, instead of in epoll: a busy client then costs one receive and one
// send per call. Anything handed to the loop meanwhile (a new connection, the stop) interrupts
// the receive (LoopWake); a completion cannot come, as no command of the connection runs.
void ServingLoop::ServeFast(Connection& connection) {
  if (connection.admission != Admission::kServed) {
    return;
  }
  if (!connection.fastPathReady) {
    const timeval wait{0, std::chrono::microseconds(kFastPathWait).count()};
    connection.fastPathReady =
        ::setsockopt(connection.fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) == 0;
    if (!connection.fastPathReady) {
      return;  // a receive without its bound could hold the loop: epoll serves it
    }
  }
  while (connections_.size() == 1 && !connection.closing && !connection.commandRunning &&
         waiting_.empty() && connection.replies.empty() && !stopping_ && wake_.EnterReceive()) {
    const std::span<uint8_t> room = connection.requests.ReadRoom();
    const ssize_t count = ::recv(connection.fd, room.data(), room.size(), 0);
    const int error = errno;
    wake_.LeaveReceive();
    errno = error;
    if (!Received(connection, count)) {
      return;  // quiet for a while, interrupted, or closed: back to epoll
    }
  }
}

// Writes what the peer takes now; the rest waits for the socket to become writable.
void ServingLoop::Flush(Connection& connection) {
  while (!connection.replies.empty()) {
    const std::span<uint8_t> bytes = connection.replies.bytes();
    const ssize_t sent =
        ::send(connection.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && errno == EINTR) {
      continue;
    }
    if (sent < 0 && errno != EAGAIN) {
      return Close(connection, nullptr);
    }
    if (sent > 0) {
      connection.replies.Consume(static_cast<size_t>(sent));
      connection.lastProgress = Clock::now();
    }
    if (sent < 0 || static_cast<size_t>(sent) < bytes.size()) {
      break;
    }
  }
  Watch(connection);
  // Replies that drained below the cap let the records behind them be answered.
  if (connection.paused && connection.replies.size() < kReplyQueueCap && !connection.waiting) {
    connection.paused = false;
    connection.waiting = true;
    waiting_.push_back(connection.client.connection);
  }
}

// Reads are watched while the connection may take records, writes while replies wait; a
// connection that is watched for nothing is out of the set, so that a peer's hang-up cannot
// wake the loop again and again while its command runs.
void ServingLoop::Watch(Connection& connection) {
  if (connection.closing) {
    return;
  }
  uint32_t events = 0;
  if (!connection.commandRunning && connection.replies.size() < kReplyQueueCap) {
    events |= EPOLLIN;
  }
  if (!connection.replies.empty()) {
    events |= EPOLLOUT;
  }
  if (events == connection.watched) {
    return;
  }
  const uint64_t tag = connection.client.connection;
  bool done = true;
  if (events == 0) {
    done = EpollControl(epollFd_, EPOLL_CTL_DEL, connection.fd, 0, tag);
  } else {
    done = EpollControl(epollFd_, connection.watched == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD,
                        connection.fd, events, tag);
  }
  connection.watched = events;
  if (!done) {
    Close(connection, nullptr);
  }
}

}  // namespace quorind
