/*
 * Runs the raw ping-pong: a forked child that answers sized messages over AF_UNIX and loopback
 * TCP, and the client socket that talks to it. RawPeer::Start opens both listeners before it
 * forks; the child then accepts on each and gives every connection its own thread. RawClient
 * either trades messages with that peer through Exchange or sends a ready-made RPC record to a
 * real server through ExchangeRecord. Both ends use blocking sockets.
 */
#include "raw_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace quorin_bench {

namespace {

// The child sets an alarm of this length, whose signal ends it if Stop() is never called.
constexpr unsigned kLifetimeSeconds = 3600;
constexpr size_t kBufferSize = 64 * 1024;

// Turns off Nagle's algorithm, which could hold a small message back until earlier data is
// acknowledged and so distort the round trip.
void NoDelay(int fd) {
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Answers one connection until it closes.
void Answer(int fd) {
  // Each connection has its own thread, so each has its own buffer.
  static thread_local uint8_t buffer[kBufferSize];
  size_t have = 0;
  for (;;) {
    const ssize_t received = recv(fd, buffer + have, kBufferSize - have, 0);
    if (received <= 0) {
      break;
    }
    have += static_cast<size_t>(received);
    RawHeader header;
    if (have < sizeof header) {
      continue;
    }
    std::memcpy(&header, buffer, sizeof header);
    // Both lengths are bounded, because the reply is sent out of the same buffer. A message longer
    // than the buffer could never be completed.
    if (header.length > kBufferSize || header.replyLength > kBufferSize) {
      break;
    }
    if (have < header.length) {
      continue;
    }
    // Takes one message per receive and moves any bytes beyond it to the front. That suits a
    // client that waits for each reply before it sends again.
    have -= header.length;
    std::memmove(buffer, buffer + header.length, have);
    // Only the reply's length matters, so it is sent from whatever the buffer holds. MSG_NOSIGNAL
    // turns a closed connection into an error here instead of a SIGPIPE that would end the
    // process.
    if (send(fd, buffer, header.replyLength, MSG_NOSIGNAL) !=
        static_cast<ssize_t>(header.replyLength)) {
      break;
    }
  }
  close(fd);
}

void AcceptForever(int listener, bool tcp) {
  for (;;) {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) {
      return;
    }
    if (tcp) {
      NoDelay(fd);
    }
    std::thread(Answer, fd).detach();
  }
}

int ListenUnix(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  // A socket file left by an earlier run would make bind fail.
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 64) != 0) {
    return -1;
  }
  return fd;
}

int ListenTcp(uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is 0 in the zeroed address, so the kernel picks a free one and getsockname reads it
  // back.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 64) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return -1;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

bool RawPeer::Start(const std::string& path, RawPeer* peer) {
  // Listening before the fork lets the parent learn the port, and lets clients connect as soon as
  // Start returns: the kernel queues them until the child accepts.
  const int unixListener = ListenUnix(path);
  uint16_t port = 0;
  const int tcpListener = ListenTcp(&port);
  if (unixListener < 0 || tcpListener < 0) {
    return false;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(kLifetimeSeconds);
    std::thread(AcceptForever, tcpListener, true).detach();
    // This loop holds the child's main thread. If it ends, _exit stops the TCP thread too, without
    // running exit handlers or flushing stdio buffers copied from the parent.
    AcceptForever(unixListener, false);
    _exit(0);
  }
  // The child has its own copies; closing these leaves the sockets' life to the child.
  close(unixListener);
  close(tcpListener);
  peer->unixPath = path;
  peer->tcpPort = port;
  peer->pid_ = pid;
  return pid > 0;
}

void RawPeer::Stop() {
  // The guard matters: kill with -1 would signal every process it may. waitpid reaps the child,
  // and the reset makes a second Stop() do nothing.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

RawClient::RawClient(const std::string& address) {
  if (address.rfind("unix:", 0) == 0) {
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un target{};
    target.sun_family = AF_UNIX;
    std::strncpy(target.sun_path, address.c_str() + 5, sizeof target.sun_path - 1);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
      close(fd_);
      fd_ = -1;
    }
    return;
  }
  const size_t colon = address.rfind(':');
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  target.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
  if (connect(fd_, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
    close(fd_);
    fd_ = -1;
    return;
  }
  NoDelay(fd_);
}

RawClient::~RawClient() {
  if (fd_ >= 0) {
    close(fd_);
  }
}

// The header is part of the message, so length must be at least 8 and at most the size of buffer_.
bool RawClient::Exchange(uint32_t length, uint32_t replyLength) {
  const RawHeader header{length, replyLength};
  std::memcpy(buffer_, &header, sizeof header);
  if (send(fd_, buffer_, length, MSG_NOSIGNAL) != static_cast<ssize_t>(length)) {
    return false;
  }
  for (uint32_t have = 0; have < replyLength;) {
    // Each receive overwrites the last, as the reply's bytes are only counted.
    const ssize_t received = recv(fd_, buffer_, sizeof buffer_, 0);
    if (received <= 0) {
      return false;
    }
    have += static_cast<uint32_t>(received);
  }
  return true;
}

size_t RawClient::ExchangeRecord(const uint8_t* record, size_t length, uint8_t* reply,
                                 size_t capacity) {
  if (send(fd_, record, length, MSG_NOSIGNAL) != static_cast<ssize_t>(length)) {
    return 0;
  }
  size_t have = 0;
  // Four bytes are wanted first, for the record mark, whose low 31 bits then give the rest: a mark
  // of 0x8000001C means 28 more, so 32 in all. A reply beyond the capacity gives 0.
  size_t want = 4;
  while (have < want) {
    const ssize_t received = recv(fd_, reply + have, capacity - have, 0);
    if (received <= 0) {
      return 0;
    }
    have += static_cast<size_t>(received);
    if (have >= 4) {
      uint32_t mark;
      std::memcpy(&mark, reply, 4);
      want = 4 + (ntohl(mark) & 0x7FFFFFFFu);
      if (want > capacity) {
        return 0;
      }
    }
  }
  return have;
}

}  // namespace quorin_bench
