// The other end of the raw ping-pong: a process that answers every message with a reply of the
// size the message asks for, with one receive and one send, over AF_UNIX and loopback TCP. What
// it costs is the floor under any synchronous call over those sockets.
#ifndef QUORIN_BENCH_RAW_PEER_H_
#define QUORIN_BENCH_RAW_PEER_H_

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace quorin_bench {

// A message starts with two 32-bit words in host order: its own length and the length of the
// reply it wants.
struct RawHeader {
  uint32_t length;
  uint32_t replyLength;
};

class RawPeer {
 public:
  // Listens on unixPath and on a free loopback TCP port, in a child process.
  static bool Start(const std::string& unixPath, RawPeer* peer);
  void Stop();

  std::string unixPath;
  uint16_t tcpPort = 0;

 private:
  pid_t pid_ = -1;
};

// A connected client socket of the raw peer.
class RawClient {
 public:
  // "unix:PATH" or "tcp:127.0.0.1:PORT"
  explicit RawClient(const std::string& address);
  ~RawClient();
  bool connected() const { return fd_ >= 0; }
  // One exchange: a message of length bytes out, replyLength bytes back.
  bool Exchange(uint32_t length, uint32_t replyLength);
  // Sends one record (record mark included) and receives one single-fragment record back; the
  // reply's length, or 0.
  size_t ExchangeRecord(const uint8_t* record, size_t length, uint8_t* reply, size_t capacity);

 private:
  int fd_ = -1;
  uint8_t buffer_[64 * 1024] = {};
};

}  // namespace quorin_bench

#endif  // QUORIN_BENCH_RAW_PEER_H_
