/*
 * Plays the service side of record-marked ONC RPC over a Unix socket. The constructor listens
 * before it starts the thread, so a client can connect as soon as it returns. The thread accepts
 * one connection per script and closes it when the script returns. A script takes calls with
 * ReadCall and answers through SendRecord, or through SendRaw for bytes of any shape.
 */
#include "scripted_server.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace quorin::test {

namespace {

constexpr int kAcceptTimeoutMs = 10000;
constexpr int kPollStepMs = 50;
constexpr uint32_t kLastFragment = 0x80000000u;

uint32_t WordAt(const Bytes& bytes, size_t offset) {
  uint32_t word;
  std::memcpy(&word, bytes.data() + offset, 4);
  return ntohl(word);
}

}  // namespace

Bytes Words(std::initializer_list<uint32_t> words) {
  Bytes bytes;
  for (uint32_t word : words) {
    const uint32_t wire = htonl(word);
    const auto* raw = reinterpret_cast<const uint8_t*>(&wire);
    bytes.insert(bytes.end(), raw, raw + 4);
  }
  return bytes;
}

Bytes SuccessReply(uint32_t xid, std::initializer_list<uint32_t> results) {
  // xid, REPLY, MSG_ACCEPTED, verifier AUTH_NONE with no body, SUCCESS
  Bytes body = Words({xid, 1, 0, 0, 0, 0});
  const Bytes tail = Words(results);
  body.insert(body.end(), tail.begin(), tail.end());
  return body;
}

bool ScriptedPeer::ReadExactly(uint8_t* destination, size_t count) {
  // recv may return part of the bytes, so it repeats until count is used up. A close, an error or
  // the receive timeout gives false; a count of 0 succeeds without reading.
  while (count > 0) {
    const ssize_t received = recv(fd_, destination, count, 0);
    if (received <= 0) {
      return false;
    }
    destination += received;
    count -= static_cast<size_t>(received);
  }
  return true;
}

std::optional<ReceivedCall> ScriptedPeer::ReadCall() {
  Bytes record;
  for (bool last = false; !last;) {
    uint8_t mark[4];
    if (!ReadExactly(mark, 4)) {
      return std::nullopt;
    }
    const uint32_t word = WordAt(Bytes(mark, mark + 4), 0);
    last = (word & kLastFragment) != 0;
    const size_t at = record.size();
    // The low 31 bits are the fragment length; the body is appended to what earlier fragments
    // brought.
    record.resize(at + (word & ~kLastFragment));
    if (!ReadExactly(record.data() + at, record.size() - at)) {
      return std::nullopt;
    }
  }
  // xid, CALL, 2, program, version, procedure, credential, verifier
  size_t offset = 24;
  for (int auth = 0; auth < 2; ++auth) {
    if (record.size() < offset + 8) {
      return std::nullopt;
    }
    // Each auth field is a flavor, a length and a body padded to 4 bytes: length 5 advances by 8 +
    // 8 = 16. Two empty ones put the arguments at 24 + 8 + 8 = 40.
    offset += 8 + (WordAt(record, offset + 4) + 3) / 4 * 4;
  }
  if (record.size() < offset) {
    return std::nullopt;
  }
  return ReceivedCall{WordAt(record, 0), WordAt(record, 20),
                      Bytes(record.begin() + offset, record.end())};
}

void ScriptedPeer::SendRaw(const Bytes& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a client that hung up into an error return instead of a SIGPIPE that
    // would kill the test.
    const ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      return;
    }
    sent += static_cast<size_t>(n);
  }
}

void ScriptedPeer::SendRecord(const Bytes& body, const std::vector<size_t>& fragmentEnds) {
  Bytes wire;
  size_t from = 0;
  std::vector<size_t> ends = fragmentEnds;
  ends.push_back(body.size());
  for (size_t i = 0; i < ends.size(); ++i) {
    const bool last = i + 1 == ends.size();
    // Offsets must ascend and stay within body. A 28-byte body cut at 10 gives the marks
    // 0x0000000A and 0x80000012.
    const Bytes mark = Words({static_cast<uint32_t>(ends[i] - from) | (last ? kLastFragment : 0)});
    wire.insert(wire.end(), mark.begin(), mark.end());
    wire.insert(wire.end(), body.begin() + from, body.begin() + ends[i]);
    from = ends[i];
  }
  SendRaw(wire);
}

ScriptedServer::ScriptedServer(std::string unixPath, std::vector<Script> scripts)
    : path_(std::move(unixPath)) {
  listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
  // A socket file left behind would make bind fail.
  unlink(path_.c_str());
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, 16) != 0) {
    close(listener_);
    listener_ = -1;
    return;
  }
  thread_ =
      std::thread([this, scripts = std::move(scripts)]() mutable { Serve(std::move(scripts)); });
}

void ScriptedServer::Serve(std::vector<Script> scripts) {
  for (Script& script : scripts) {
    pollfd wait{listener_, POLLIN, 0};
    int waited = 0;
    // Polls in 50 ms steps so that the destructor's stop flag is noticed soon; after 10 s without
    // a client the remaining scripts are dropped.
    while (!stopping_ && poll(&wait, 1, kPollStepMs) == 0 &&
           (waited += kPollStepMs) < kAcceptTimeoutMs) {
    }
    if (stopping_ || (wait.revents & POLLIN) == 0) {
      return;
    }
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      return;
    }
    const timeval bound{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ScriptedPeer peer(fd);
    script(peer);
    close(fd);
    ++finished_;
  }
}

int ScriptedServer::Finish() {
  if (thread_.joinable()) {
    thread_.join();
  }
  return finished_;
}

ScriptedServer::~ScriptedServer() {
  // Set before the join, so the thread quits between scripts; a script already running is waited
  // for.
  stopping_ = true;
  if (thread_.joinable()) {
    thread_.join();
  }
  if (listener_ >= 0) {
    close(listener_);
    unlink(path_.c_str());
  }
}

}  // namespace quorin::test
