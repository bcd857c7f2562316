// One stream socket to the service: connect with a bound to a peer that may be trusted, send
// everything, receive what has arrived, all within a deadline. Nothing here knows about RPC.
#ifndef QUORIN_PLATFORM_ONCRPC_CONNECTION_H_
#define QUORIN_PLATFORM_ONCRPC_CONNECTION_H_

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <span>

namespace quorin::oncrpc {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
using Milliseconds = std::chrono::milliseconds;

// The steady clock read straight from the system, as the library's steady_clock does, without the
// call into it.
inline Clock::time_point Now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return Clock::time_point{std::chrono::seconds{now.tv_sec} +
                           std::chrono::nanoseconds{now.tv_nsec}};
}

// A socket address the service may be reached at (AF_UNIX, AF_INET or AF_INET6).
struct Endpoint {
  sockaddr_storage address{};
  socklen_t length = 0;
};

// What became of the bytes of one send.
enum class SendOutcome {
  kSent,         // every byte went out
  kNothingSent,  // none did: the peer cannot have seen any of it
  kCutShort,     // some did, then the send failed
};

// Whom a connection may reach. Over AF_UNIX, and over TCP to a socket of this host, the peer must
// run as root or as this process's user. A TCP peer that is no socket of this host is a service on
// another host: reached only when allowRemote says so.
struct PeerRule {
  bool check = true;  // false for rpcbind, which is asked only where the service is
  bool allowRemote = false;
};

// Why the last connect, send or receive failed.
struct Failure {
  enum class Kind : uint8_t {
    kNone,
    kConnect,      // the connect failed: error
    kPeerRefused,  // the peer runs as peerUid, neither root nor this user
    kPeerUnknown,  // a loopback TCP peer whose owner cannot be found
    kRemote,       // a TCP peer on another host, and the rule does not allow one
    kTimedOut,     // the time of the call ran out (connecting, sending or waiting for the reply)
    kBroken,       // the connection broke: error, 0 when the peer closed it
    kBadReply,     // set by the RPC stream: what came is no reply that the call can use
    kDenied,       // the service refused this user: error holds the auth_stat
  };
  Kind kind = Kind::kNone;
  int error = 0;
  uid_t peerUid = 0;
  Endpoint endpoint;  // where it happened
};

// A service under another account could impersonate the real one: only root and this user are
// trusted.
inline bool IsTrusted(uid_t uid) { return uid == 0 || uid == geteuid(); }

// The rule for a TCP peer, given its owner as the kernel knows it (none when no socket of this
// host is the peer) and whether its address is a loopback one: kNone when it may be used, else
// why not. A peer the kernel does not know is on another host, unless its address is a loopback
// one: that socket is here, but whose it is cannot be told.
inline Failure::Kind TcpPeerVerdict(std::optional<uid_t> owner, bool loopback, bool allowRemote) {
  if (owner) {
    return IsTrusted(*owner) ? Failure::Kind::kNone : Failure::Kind::kPeerRefused;
  }
  if (loopback) {
    return Failure::Kind::kPeerUnknown;
  }
  return allowRemote ? Failure::Kind::kNone : Failure::Kind::kRemote;
}

class Connection {
 public:
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { Close(); }

  // Connects to the first endpoint that accepts before deadline and whose peer the rule lets
  // through. timeout bounds every later send and receive system call.
  bool Open(std::span<const Endpoint> endpoints, const PeerRule& rule, Milliseconds timeout,
            Deadline deadline);
  bool IsOpen() const { return fd_ >= 0; }
  void Close();

  const Failure& lastFailure() const { return failure_; }
  // Forgets the last failure, keeping the endpoint, so that the next one is the next call's.
  void ClearFailure() { failure_.kind = Failure::Kind::kNone; }
  // False when the peer has closed its end, or sent what nobody asked for, since the last reply:
  // the connection cannot carry another call. Over TCP only, where a send to a closed peer still
  // succeeds; over AF_UNIX that send fails before its first byte.
  bool PeerIsStillThere() { return family_ == AF_UNIX || TcpPeerIsStillThere(); }

  // The time now, known to the caller, for the next send's bound: spares it a clock read. Kept
  // for the receive after a send that cannot have waited (one small record in one sendmsg).
  void NoteNow(Clock::time_point now) { knownNow_ = now; }
  void ForgetNow() { knownNow_ = Clock::time_point{}; }
  // Sends all bytes of the pieces (which it may change) before deadline.
  SendOutcome SendAll(std::span<iovec> pieces, Deadline deadline);
  // Receives at most capacity bytes, waiting until deadline for the first; the count, or 0 when
  // nothing came (peer closed, timeout, error).
  size_t Receive(void* destination, size_t capacity, Deadline deadline);

 private:
  bool Connect(const Endpoint& endpoint, const PeerRule& rule, Milliseconds timeout,
               Deadline deadline);
  bool Fail(Failure::Kind kind, int error = 0);
  void FailIo(int error);
  bool TcpPeerIsStillThere();
  bool UnixPeerIsTrusted();
  bool TcpPeerIsTrusted(const PeerRule& rule);
  bool SetTimeouts(Milliseconds timeout);
  bool LimitWait(int option, Clock::duration* current, Deadline deadline) {
    const Clock::time_point now = knownNow_ != Clock::time_point{} ? knownNow_ : Now();
    const Clock::duration remaining = deadline - now;
    // The usual case: the bound set already ends at the deadline (or the timeout's end), or
    // within the slack after it.
    const Clock::duration excess = *current - std::min(remaining, timeoutWait_);
    if (remaining > Clock::duration{0} && excess >= Clock::duration{0} && excess <= kSlack) {
      return true;
    }
    return TightenWait(option, current, remaining);
  }
  bool TightenWait(int option, Clock::duration* current, Clock::duration remaining);
  static void SkipSent(msghdr& message, size_t sent);
  class Retry;
  // True when the socket shows neither a hang-up nor a pending error.
  bool ShowsNoFault();
  // After a send or receive failed with error: whether to try it again on this connection (after
  // the pause that retry gives).
  bool MayRetry(int error, Retry& retry);

  int fd_ = -1;
  int family_ = AF_UNSPEC;
  Failure failure_;
  // The waits that SO_RCVTIMEO and SO_SNDTIMEO hold now: the full timeout, except near the end of
  // a call's time.
  // A send or receive may wait this much past the deadline before its bound is tightened: one
  // system call saved on every ordinary call, at the price of a slightly late timeout.
  static constexpr Clock::duration kSlack = std::chrono::milliseconds{10};
  Milliseconds timeout_{0};
  Clock::duration timeoutWait_{0};
  Clock::duration receiveWait_{0};
  Clock::duration sendWait_{0};
  Clock::time_point knownNow_{};  // the epoch when not known
};

}  // namespace quorin::oncrpc

#endif  // QUORIN_PLATFORM_ONCRPC_CONNECTION_H_
