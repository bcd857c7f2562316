// One stream socket to the service: connect with a bound, send everything, receive what has
// arrived, all within a deadline. Nothing here knows about RPC.
#ifndef QUORIN_PLATFORM_ONCRPC_CONNECTION_H_
#define QUORIN_PLATFORM_ONCRPC_CONNECTION_H_

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>

namespace quorin::oncrpc {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
using Milliseconds = std::chrono::milliseconds;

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

class Connection {
 public:
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { Close(); }

  // Connects to the first endpoint that accepts before deadline. Over AF_UNIX the peer must run
  // as root or as this process's user; any other peer is refused. timeout bounds every later
  // send and receive system call.
  bool Open(std::span<const Endpoint> endpoints, Milliseconds timeout, Deadline deadline);
  bool IsOpen() const { return fd_ >= 0; }
  void Close();

  // Why the last endpoint that Open tried was not connected: the connect's errno, or the uid of
  // a peer that was refused.
  struct Failure {
    int error = 0;
    std::optional<uid_t> refusedPeer;
  };
  const Failure& lastFailure() const { return failure_; }
  // False when the peer has closed its end, or sent what nobody asked for, since the last reply:
  // the connection cannot carry another call. Over TCP only, where a send to a closed peer still
  // succeeds; over AF_UNIX that send fails before its first byte.
  bool PeerIsStillThere();

  // Sends all bytes of the pieces (which it may change) before deadline.
  SendOutcome SendAll(std::span<iovec> pieces, Deadline deadline);
  // Receives at most capacity bytes, waiting until deadline for the first; the count, or 0 when
  // nothing came (peer closed, timeout, error).
  size_t Receive(void* destination, size_t capacity, Deadline deadline);

 private:
  bool Connect(const Endpoint& endpoint, Milliseconds timeout, Deadline deadline);
  bool Fail(int error);
  bool PeerIsTrusted();
  bool SetTimeouts(Milliseconds timeout);
  bool LimitWait(int option, Milliseconds* current, Deadline deadline);

  int fd_ = -1;
  int family_ = AF_UNSPEC;
  Failure failure_;
  // The waits that SO_RCVTIMEO and SO_SNDTIMEO hold now: the full timeout, except near the end of
  // a call's time.
  Milliseconds timeout_{0};
  Milliseconds receiveWait_{0};
  Milliseconds sendWait_{0};
};

}  // namespace quorin::oncrpc

#endif  // QUORIN_PLATFORM_ONCRPC_CONNECTION_H_
