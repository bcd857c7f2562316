// One stream socket to the service: connect with a bound, send everything, receive what has
// arrived, all within a deadline. Nothing here knows about RPC.
#ifndef QUORIN_PLATFORM_ONCRPC_CONNECTION_H_
#define QUORIN_PLATFORM_ONCRPC_CONNECTION_H_

#include <sys/socket.h>
#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <span>

namespace oncrpc {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
using Milliseconds = std::chrono::milliseconds;

// A socket address the service may be reached at (AF_UNIX, AF_INET or AF_INET6).
struct Endpoint {
  sockaddr_storage address{};
  socklen_t length = 0;
};

class Connection {
 public:
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { Close(); }

  // Connects to the first endpoint that accepts within timeout. Over AF_UNIX the peer must run
  // as root or as this process's user; any other peer is refused. timeout also bounds every
  // later send and receive system call.
  bool Open(std::span<const Endpoint> endpoints, Milliseconds timeout);
  bool IsOpen() const { return fd_ >= 0; }
  void Close();

  // Sends all bytes of the pieces (which it may change); false on any failure.
  bool SendAll(std::span<iovec> pieces, Deadline deadline);
  // Receives at most capacity bytes, waiting until deadline for the first; the count, or 0 when
  // nothing came (peer closed, timeout, error).
  size_t Receive(void* destination, size_t capacity, Deadline deadline);

 private:
  bool Connect(const Endpoint& endpoint, Milliseconds timeout);
  bool SetTimeouts(Milliseconds timeout);
  bool LimitReceiveWait(Deadline deadline);

  int fd_ = -1;
  // The wait that SO_RCVTIMEO holds now: the full timeout, except while a slow reply is read.
  Milliseconds timeout_{0};
  Milliseconds receiveWait_{0};
};

}  // namespace oncrpc

#endif  // QUORIN_PLATFORM_ONCRPC_CONNECTION_H_
