// A service on an AF_UNIX socket that answers by script, for what a correct server never does:
// a reply to another xid first, a late reply, a close in mid-reply, fragments cut anywhere.
// Scripts run in a thread of the test, one per accepted connection, in order.
#ifndef QUORIN_TESTS_SUPPORT_SCRIPTED_SERVER_H_
#define QUORIN_TESTS_SUPPORT_SCRIPTED_SERVER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "byte_strings.h"

namespace quorin::test {

struct ReceivedCall {
  uint32_t xid = 0;
  uint32_t procedure = 0;
  Bytes arguments;  // everything after the verifier
};

class ScriptedPeer {
 public:
  explicit ScriptedPeer(int fd) : fd_(fd) {}
  // One whole call record; none when the client closed or sent nothing within the time bound.
  std::optional<ReceivedCall> ReadCall();
  // Sends body as one record, cut into fragments that end at the given offsets (and at its end).
  void SendRecord(const Bytes& body, const std::vector<size_t>& fragmentEnds = {});
  void SendRaw(const Bytes& bytes);

 private:
  bool ReadExactly(uint8_t* destination, size_t count);
  int fd_;
};

// The body of an accepted, successful reply with these 32-bit results.
Bytes SuccessReply(uint32_t xid, std::initializer_list<uint32_t> results);
// 32-bit items in network order.
Bytes Words(std::initializer_list<uint32_t> words);

class ScriptedServer {
 public:
  using Script = std::function<void(ScriptedPeer&)>;

  ScriptedServer(std::string unixPath, std::vector<Script> scripts);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::string Address() const { return "unix:" + path_; }
  // Waits (bounded) until every script has run; their count.
  int Finish();

 private:
  void Serve(std::vector<Script> scripts);

  std::string path_;
  int listener_ = -1;
  std::atomic<int> finished_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace quorin::test

#endif  // QUORIN_TESTS_SUPPORT_SCRIPTED_SERVER_H_
