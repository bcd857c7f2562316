/*
 * Speaks the service's RPC protocol by hand over a plain socket, so that tests control each byte.
 * Messages are built as host-order words, Wire turns them into big-endian bytes, and Record puts
 * the fragment mark in front. Send and Reply are the two halves of an exchange; Call joins them,
 * and Run strings calls together into a full command with buffers. Replies are not matched by xid:
 * each is taken to answer the call before it, so every reply must be read before the next call is
 * sent.
 */
#include "scripted_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "quorin_protocol.h"
#include "wire_bytes.h"

namespace quorind::test {

namespace {

using quorin::test::Concat;

// Copies rather than casts, because the bytes need not be aligned. The bytes 00 00 01 02 give 258.
uint32_t LoadWord(const uint8_t* bytes) {
  uint32_t word = 0;
  std::memcpy(&word, bytes, 4);
  return ntohl(word);
}

int Connect(int family, const void* address, socklen_t length) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, static_cast<const sockaddr*>(address), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int ConnectUnix(const std::filesystem::path& socketPath) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copying one byte less than the array holds leaves the zero from the initialisation as
  // terminator.
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  return Connect(AF_UNIX, &address, sizeof address);
}

constexpr size_t kReplyHeaderWords = 5;  // REPLY, MSG_ACCEPTED, verifier (2), accept status

}  // namespace

Bytes Wire(const Words& words) {
  Bytes bytes(words.size() * 4);
  for (size_t i = 0; i < words.size(); ++i) {
    const uint32_t word = htonl(words[i]);
    std::memcpy(bytes.data() + 4 * i, &word, 4);
  }
  return bytes;
}

// The header is ten words: xid, 0 for a call, RPC version 2, program, version and procedure, then
// credentials and verifier, each as flavour 0 (none) with length 0.
Words CallMessage(uint32_t procedure, const Words& arguments, uint32_t xid) {
  Words words = {xid, 0, 2, QUORIN_RPC_PROG, QUORIN_RPC_VERS, procedure, 0, 0, 0, 0};
  words.insert(words.end(), arguments.begin(), arguments.end());
  return words;
}

// The top bit marks the last fragment and the other 31 carry the length: a body of 40 bytes gets
// the mark 0x80000028. The body must stay below 2^31 bytes, or its length would run into that bit.
Bytes Record(const Bytes& body) {
  return Concat({Wire({0x80000000u | static_cast<uint32_t>(body.size())}), body});
}
Bytes Record(const Words& words) { return Record(Wire(words)); }

// The expected form of an accepted reply without its xid, so it can be compared directly with what
// Call returns.
Words Accepted(uint32_t status, const Words& results) {
  Words words = {1, 0, 0, 0, status};
  words.insert(words.end(), results.begin(), results.end());
  return words;
}

Words WithoutXid(Words reply) {
  // An empty reply means that none arrived; it stays empty, and erasing from an empty vector would
  // be undefined.
  if (!reply.empty()) {
    reply.erase(reply.begin());
  }
  return reply;
}

std::unique_ptr<ScriptedPeer> ScriptedPeer::OverUnix(const std::filesystem::path& socketPath) {
  const int fd = ConnectUnix(socketPath);
  return fd < 0 ? nullptr : std::unique_ptr<ScriptedPeer>(new ScriptedPeer(fd, true));
}

std::unique_ptr<ScriptedPeer> ScriptedPeer::OverTcp(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int fd = Connect(AF_INET, &address, sizeof address);
  return fd < 0 ? nullptr : std::unique_ptr<ScriptedPeer>(new ScriptedPeer(fd, true));
}

// Unlike OverUnix, which returns null, this leaves an object behind when connecting fails, so
// connected_ is corrected from the descriptor afterwards.
ScriptedPeer::ScriptedPeer(const std::filesystem::path& socketPath)
    : ScriptedPeer(ConnectUnix(socketPath), true) {
  connected_ = fd_ >= 0;
}

ScriptedPeer::ScriptedPeer(int fd, bool connected) : fd_(fd), connected_(connected) {
  const timeval sendBound{5, 0};  // a server that stopped reading fails the test, never hangs it
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &sendBound, sizeof sendBound);
}

ScriptedPeer::~ScriptedPeer() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

// MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that would
// end the test. A send cut off partway by the timeout counts as failure too.
bool ScriptedPeer::Send(const Bytes& bytes) {
  return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(bytes.size());
}

// Reads one fragment and returns its words with the xid still in front. The result is empty when
// no complete mark arrives, and shorter than announced when the body breaks off. The wait applies
// to the mark and the body separately.
Words ScriptedPeer::Reply(std::chrono::milliseconds wait) {
  Bytes mark = Receive(4, wait);
  if (mark.size() < 4) {
    return {};
  }
  Bytes body = Receive(LoadWord(mark.data()) & 0x7FFFFFFF, wait);
  Words words(body.size() / 4);
  for (size_t i = 0; i < words.size(); ++i) {
    words[i] = LoadWord(body.data() + 4 * i);
  }
  return words;
}

// Discards whatever is still arriving until recv reports the end or an error, so replies not yet
// read are lost. Polling in steps of 100 ms lets the deadline be checked while the line is silent.
bool ScriptedPeer::ClosedByServer(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  uint8_t sink[65536];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, 100) == 1) {
      const ssize_t got = ::recv(fd_, sink, sizeof sink, 0);
      if (got <= 0) {
        return true;
      }
    }
  }
  return false;
}

// The returned view, xid included, points into roundTrip_ and holds only until the next RoundTrip.
// The buffer is kept between calls to save allocations.
ByteView ScriptedPeer::RoundTrip(const Bytes& call) {
  if (!Send(call)) {
    return {};
  }
  roundTrip_.resize(std::max<size_t>(roundTrip_.size(), 4096));
  size_t got = 0;
  // Only the mark is wanted at first; once it is in, want becomes the full size, so a body of 24
  // bytes makes it 28. recv may take all that has arrived, so no other reply may be pending.
  for (size_t want = 4; got < want;) {
    if (got == roundTrip_.size()) {
      roundTrip_.resize(2 * got);
    }
    const ssize_t chunk = ::recv(fd_, roundTrip_.data() + got, roundTrip_.size() - got, 0);
    if (chunk <= 0) {
      return {};
    }
    got += static_cast<size_t>(chunk);
    if (got >= 4) {
      want = 4 + (LoadWord(roundTrip_.data()) & 0x7FFFFFFF);
    }
  }
  return ByteView(roundTrip_).subspan(4, got - 4);
}

Words ScriptedPeer::Call(uint32_t procedure, const Words& arguments,
                         std::chrono::milliseconds wait) {
  if (!Send(Record(CallMessage(procedure, arguments, ++xid_)))) {
    return {};
  }
  return WithoutXid(Reply(wait));
}

// Allocates and fills a request buffer, runs the command, reads the response buffer and frees
// both. chunk must be above 0, or the offsets would never advance. The status is stored last, so
// an early return leaves it as Answer initialises it.
ScriptedPeer::Answer ScriptedPeer::Run(uint32_t command, ByteView request, uint32_t chunk,
                                       std::chrono::milliseconds wait) {
  // The results of a reply that carries a word: the header, then the word.
  auto word = [](const Words& reply) {
    return reply.size() > kReplyHeaderWords ? reply[kReplyHeaderWords] : 0;
  };
  Answer answer;
  uint32_t requestHandle = 0;
  if (!request.empty()) {
    requestHandle =
        word(Call(QUORIN_RPC_PROC_BUFFER_ALLOC, {static_cast<uint32_t>(request.size())}, wait));
    // With a chunk of 4, a request of 10 bytes goes out as pieces of 4, 4 and 2 at offsets 0, 4
    // and 8.
    for (size_t offset = 0; offset < request.size(); offset += chunk) {
      const ByteView piece =
          request.subspan(offset, std::min<size_t>(chunk, request.size() - offset));
      const Words header = CallMessage(
          QUORIN_RPC_PROC_BUFFER_WRITE,
          {requestHandle, static_cast<uint32_t>(piece.size()), static_cast<uint32_t>(offset)},
          ++xid_);
      // XDR fills opaque data up to a multiple of four: a piece of 2 bytes gets 2 zeros, and the
      // outer remainder keeps a piece of 4 from getting 4 more. The count in the header stays
      // unpadded.
      const Bytes padding((4 - piece.size() % 4) % 4, 0);
      if (!Send(Record(Concat({Wire(header), piece, padding}))) || Reply(wait).empty()) {
        return answer;
      }
    }
  }
  const Words called = Call(QUORIN_RPC_PROC_CALL, {requestHandle, command}, wait);
  if (called.size() < kReplyHeaderWords + 3) {
    return answer;
  }
  // Three result words follow the header: the status, the response's handle and its size.
  const uint32_t handle = called[kReplyHeaderWords + 1];
  const uint32_t size = called[kReplyHeaderWords + 2];
  for (uint32_t offset = 0; offset < size; offset += chunk) {
    if (!Send(Record(CallMessage(QUORIN_RPC_PROC_BUFFER_READ, {handle, chunk, offset}, ++xid_)))) {
      return answer;
    }
    // Read as raw bytes and not through Reply, which would swap the response data as if it were
    // words.
    const Bytes mark = Receive(4, wait);
    const Bytes body =
        mark.size() == 4 ? Receive(LoadWord(mark.data()) & 0x7FFFFFFF, wait) : Bytes();
    const size_t resultsAt = 4 * (kReplyHeaderWords + 1) + 4;  // xid, the header, the count
    if (body.size() < resultsAt) {
      return answer;
    }
    const uint32_t count = LoadWord(body.data() + resultsAt - 4);
    // Leaves out the XDR padding and never passes the end of the body: with a count of 10, the
    // data runs from byte 28 to 38 of a 40-byte body.
    const size_t end = std::min<size_t>(body.size(), resultsAt + count);
    answer.response.insert(answer.response.end(), body.begin() + resultsAt, body.begin() + end);
  }
  // Handle 0 stands for no buffer, as with an empty request. Call also reads each reply, which
  // keeps the connection in step for the next command.
  for (const uint32_t freed : {handle, requestHandle}) {
    if (freed != 0) {
      Call(QUORIN_RPC_PROC_BUFFER_FREE, {freed}, wait);
    }
  }
  answer.status = called[kReplyHeaderWords];
  return answer;
}

// Returns fewer bytes than asked for on timeout, error or close, so callers check the size. The
// wait starts afresh with each piece that arrives.
Bytes ScriptedPeer::Receive(size_t count, std::chrono::milliseconds wait) {
  Bytes bytes(count);
  size_t got = 0;
  while (got < count) {
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(wait.count())) != 1) {
      break;
    }
    const ssize_t chunk = ::recv(fd_, bytes.data() + got, count - got, 0);
    if (chunk <= 0) {
      break;
    }
    got += static_cast<size_t>(chunk);
  }
  bytes.resize(got);
  return bytes;
}

// Times the null procedure over a single connection. A probe that fails or gets no answer yields
// the full duration, so a stalled service shows up as a bad latency and not as a separate error.
std::chrono::milliseconds WorstProbeLatency(const std::filesystem::path& socketPath,
                                            std::chrono::milliseconds duration) {
  ScriptedPeer probe(socketPath);
  std::chrono::milliseconds worst{0};
  const auto end = std::chrono::steady_clock::now() + duration;
  for (uint32_t xid = 1; std::chrono::steady_clock::now() < end; ++xid) {
    const auto sent = std::chrono::steady_clock::now();
    if (!probe.Send(Record(CallMessage(QUORIN_RPC_PROC_NULL, {}, xid))) ||
        probe.Reply(duration).empty()) {
      return duration;
    }
    worst = std::max(worst, std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - sent));
    // The pause comes after the measurement, so it spaces the probes without adding to their
    // latency.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return worst;
}

}  // namespace quorind::test
