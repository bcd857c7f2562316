#include "connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>

#include "socket_owner.h"

namespace quorin::oncrpc {

namespace {

// A record this short goes into an empty socket buffer at once: its send never waits.
constexpr size_t kSendThatNeverWaits = 4096;

timeval ToTimeval(Milliseconds wait) {
  const auto count = wait.count();
  return timeval{static_cast<time_t>(count / 1000), static_cast<suseconds_t>(count % 1000 * 1000)};
}

bool SetWait(int fd, int option, Milliseconds wait) {
  const timeval value = ToTimeval(wait);
  return setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) == 0;
}

bool IsLoopback(const Endpoint& endpoint) {
  if (endpoint.address.ss_family == AF_INET) {
    return ntohl(reinterpret_cast<const sockaddr_in&>(endpoint.address).sin_addr.s_addr) >> 24 ==
           127;
  }
  const in6_addr& address = reinterpret_cast<const sockaddr_in6&>(endpoint.address).sin6_addr;
  if (IN6_IS_ADDR_V4MAPPED(&address)) {
    return address.s6_addr[12] == 127;
  }
  return IN6_IS_ADDR_LOOPBACK(&address);
}

Milliseconds Remaining(Deadline deadline) {
  return std::chrono::duration_cast<Milliseconds>(deadline - Clock::now());
}

// The longest pause between two tries of a system call on a connection that is still there.
constexpr Milliseconds kMaxRetryPause{64};

// Errors after which the same system call may well succeed on the same socket: the kernel was
// short of memory or buffer space, the call's time bound fired early, or (EPIPE, ECONNRESET) the
// socket says so while showing no hang-up or error, which is what a fault injected by a tool
// looks like. Whether the socket is really still usable is asked of the socket itself.
bool MayPassOnRetry(int error) {
  switch (error) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ENOBUFS:
    case ENOMEM:
    case EPIPE:
    case ECONNRESET:
      return true;
    default:
      return false;
  }
}

void Sleep(Milliseconds duration) {
  timespec left{static_cast<time_t>(duration.count() / 1000),
                static_cast<long>(duration.count() % 1000 * 1000000)};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace

// Paces the tries of one system call on a connection that is still there: the first again at
// once, then after pauses that double, none past the deadline.
class Connection::Retry {
 public:
  explicit Retry(Deadline deadline) : deadline_(deadline) {}
  // False when the deadline leaves no time for another try.
  bool Pause() {
    if (pause_.count() == 0) {
      pause_ = Milliseconds{1};
      return true;
    }
    const Milliseconds left = Remaining(deadline_);
    if (left <= Milliseconds{0}) {
      return false;
    }
    Sleep(std::min(pause_, left));
    pause_ = std::min(pause_ * 2, kMaxRetryPause);
    return true;
  }

 private:
  Deadline deadline_;
  Milliseconds pause_{0};
};

bool Connection::Open(std::span<const Endpoint> endpoints, const PeerRule& rule,
                      Milliseconds timeout, Deadline deadline) {
  Close();
  for (const Endpoint& endpoint : endpoints) {
    if (Connect(endpoint, rule, timeout, deadline)) {
      return true;
    }
    Close();
  }
  return false;
}

void Connection::Close() {
  ForgetNow();
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

bool Connection::Connect(const Endpoint& endpoint, const PeerRule& rule, Milliseconds timeout,
                         Deadline deadline) {
  family_ = endpoint.address.ss_family;
  failure_ = Failure{};
  failure_.endpoint = endpoint;
  const Milliseconds left = Remaining(deadline);
  if (left <= Milliseconds{0}) {
    return Fail(Failure::Kind::kTimedOut);
  }
  fd_ = ::socket(family_, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The send bound also bounds the blocking connect (both AF_UNIX and TCP honour it): what is
  // left of the call's time, then the full timeout for what follows.
  if (fd_ < 0 || !SetWait(fd_, SO_SNDTIMEO, std::min(left, timeout))) {
    return Fail(Failure::Kind::kConnect, errno);
  }
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&endpoint.address), endpoint.length) != 0) {
    if (errno == EINTR) {
      // The connect goes on in the background; a fresh socket starts it over cleanly.
      Close();
      return Connect(endpoint, rule, timeout, deadline);
    }
    // A connect cut short by its time bound says "in progress" (TCP) or "try again" (AF_UNIX,
    // whose listener's backlog stayed full).
    const bool timedOut = errno == EINPROGRESS || errno == EAGAIN || errno == ETIMEDOUT;
    return timedOut ? Fail(Failure::Kind::kTimedOut) : Fail(Failure::Kind::kConnect, errno);
  }
  if (!SetTimeouts(timeout)) {
    return Fail(Failure::Kind::kConnect, errno);
  }
  if (family_ == AF_UNIX) {
    return !rule.check || UnixPeerIsTrusted();
  }
  // Calls are single small records answered before the next is sent: Nagle would only delay.
  const int on = 1;
  if (setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
    return Fail(Failure::Kind::kConnect, errno);
  }
  return !rule.check || TcpPeerIsTrusted(rule);
}

bool Connection::Fail(Failure::Kind kind, int error) {
  failure_.kind = kind;
  failure_.error = error;
  return false;
}

bool Connection::UnixPeerIsTrusted() {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer) {
    return Fail(Failure::Kind::kConnect, errno != 0 ? errno : EPROTO);
  }
  if (!IsTrusted(peer.uid)) {
    failure_.peerUid = peer.uid;
    return Fail(Failure::Kind::kPeerRefused);
  }
  return true;
}

// The listener's side of this connection is a socket of this host when the kernel knows it, and
// its owner is then checked as over AF_UNIX.
bool Connection::TcpPeerIsTrusted(const PeerRule& rule) {
  const std::optional<uid_t> owner = socket_owner::TcpPeerOwner(fd_);
  const Failure::Kind verdict =
      TcpPeerVerdict(owner, IsLoopback(failure_.endpoint), rule.allowRemote);
  if (verdict == Failure::Kind::kNone) {
    return true;
  }
  failure_.peerUid = owner.value_or(0);
  return Fail(verdict);
}

bool Connection::ShowsNoFault() {
  pollfd probe{fd_, POLLOUT, 0};
  int polled = 0;
  do {
    polled = ::poll(&probe, 1, 0);
  } while (polled < 0 && errno == EINTR);
  if (polled < 0 || (probe.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
    return false;
  }
  int error = 0;
  socklen_t length = sizeof error;
  return getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

bool Connection::MayRetry(int error, Retry& retry) {
  return error == EINTR || (MayPassOnRetry(error) && ShowsNoFault() && retry.Pause());
}

bool Connection::TcpPeerIsStillThere() {
  uint8_t byte = 0;
  const ssize_t peeked = ::recv(fd_, &byte, sizeof byte, MSG_PEEK | MSG_DONTWAIT);
  return peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

bool Connection::SetTimeouts(Milliseconds timeout) {
  // A zero SO_RCVTIMEO would mean no bound at all.
  timeout_ = std::max(timeout, Milliseconds{1});
  timeoutWait_ = timeout_;
  receiveWait_ = timeoutWait_;
  sendWait_ = timeoutWait_;
  return SetWait(fd_, SO_RCVTIMEO, timeout_) && SetWait(fd_, SO_SNDTIMEO, timeout_);
}

SendOutcome Connection::SendAll(std::span<iovec> pieces, Deadline deadline) {
  msghdr message{};
  message.msg_iov = pieces.data();
  message.msg_iovlen = pieces.size();
  size_t left = 0;
  for (const iovec& piece : pieces) {
    left += piece.iov_len;
  }
  if (left > kSendThatNeverWaits) {
    ForgetNow();  // may wait for room in the socket, so the receive reads the clock
  }
  bool started = false;
  Retry retry(deadline);
  for (;;) {
    if (!LimitWait(SO_SNDTIMEO, &sendWait_, deadline)) {
      return started ? SendOutcome::kCutShort : SendOutcome::kNothingSent;
    }
    const ssize_t sent = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
    if (static_cast<size_t>(sent) == left) {
      return SendOutcome::kSent;  // the usual call: all of it at the first try
    }
    ForgetNow();  // another system call follows, after whatever this one waited
    if (sent < 0) {
      // What did not go out may go out on the same connection while it is still there: the
      // bytes reach the peer once, in order, whichever try sends them.
      const int error = errno;
      if (MayRetry(error, retry)) {
        continue;
      }
      FailIo(error);
      return started ? SendOutcome::kCutShort : SendOutcome::kNothingSent;
    }
    started = started || sent > 0;
    left -= static_cast<size_t>(sent);
    SkipSent(message, static_cast<size_t>(sent));
  }
}

void Connection::SkipSent(msghdr& message, size_t sent) {
  while (message.msg_iovlen > 0 && sent >= message.msg_iov->iov_len) {
    sent -= message.msg_iov->iov_len;
    ++message.msg_iov;
    --message.msg_iovlen;
  }
  if (message.msg_iovlen > 0) {
    message.msg_iov->iov_base = static_cast<char*>(message.msg_iov->iov_base) + sent;
    message.msg_iov->iov_len -= sent;
  }
}

// SO_RCVTIMEO and SO_SNDTIMEO bound each system call, not the whole call: when less than the bound
// is left of the deadline, the bound is tightened (and loosened again on a later call). False when
// the deadline has passed.
bool Connection::TightenWait(int option, Clock::duration* current, Clock::duration remaining) {
  if (remaining <= Clock::duration{0}) {
    return Fail(Failure::Kind::kTimedOut);
  }
  // Whole milliseconds, rounded up: a bound of 0 would mean none.
  const Milliseconds wanted = std::chrono::ceil<Milliseconds>(std::min(remaining, timeoutWait_));
  if (!SetWait(fd_, option, wanted)) {
    return Fail(Failure::Kind::kBroken, errno);
  }
  *current = wanted;
  return true;
}

size_t Connection::Receive(void* destination, size_t capacity, Deadline deadline) {
  Retry retry(deadline);
  while (LimitWait(SO_RCVTIMEO, &receiveWait_, deadline)) {
    ForgetNow();  // a receive waits for the peer
    const ssize_t received = ::recv(fd_, destination, capacity, 0);
    if (received > 0) {
      return static_cast<size_t>(received);
    }
    // Waiting on for the reply sends nothing again: a receive that failed before the deadline
    // on a connection that is still there is tried again.
    const int error = received == 0 ? 0 : errno;
    if (error != 0 && MayRetry(error, retry)) {
      continue;
    }
    FailIo(error);
    break;
  }
  return 0;
}

// A send or receive that failed: its time bound ran out (SO_SNDTIMEO, SO_RCVTIMEO), or the
// connection broke (error 0: the peer closed it).
void Connection::FailIo(int error) {
  if (error == EAGAIN || error == EWOULDBLOCK) {
    Fail(Failure::Kind::kTimedOut);
  } else {
    Fail(Failure::Kind::kBroken, error);
  }
}

}  // namespace quorin::oncrpc
