// A client of quorind that writes raw bytes, for what the library never sends: odd or broken
// records, pipelined calls, half records, floods. Also the probe that the stall tests and the
// stress driver measure other clients' waits with.
#ifndef QUORIND_TESTS_SERVICE_SCRIPTED_PEER_H_
#define QUORIND_TESTS_SERVICE_SCRIPTED_PEER_H_

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "byte_strings.h"

namespace quorind::test {

using quorin::test::Bytes;
using quorin::test::ByteView;
using Words = std::vector<uint32_t>;

// XDR words in network order, as bytes.
Bytes Wire(const Words& words);
// A call message: header with AUTH_NONE credential and verifier, then the arguments.
Words CallMessage(uint32_t procedure, const Words& arguments, uint32_t xid = 1);
// One record of one fragment.
Bytes Record(const Bytes& body);
Bytes Record(const Words& words);
// A reply's words after its xid: REPLY, MSG_ACCEPTED, the null verifier, then the accept status
// and the results.
Words Accepted(uint32_t status, const Words& results = {});
Words WithoutXid(Words reply);

class ScriptedPeer {
 public:
  // Null when the connection cannot be made.
  static std::unique_ptr<ScriptedPeer> OverUnix(const std::filesystem::path& socketPath);
  static std::unique_ptr<ScriptedPeer> OverTcp(uint16_t port);
  explicit ScriptedPeer(const std::filesystem::path& socketPath);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;
  bool connected() const { return connected_; }

  bool Send(const Bytes& bytes);
  // The words of the next reply record (without its mark); empty when the server closed the
  // connection or said nothing within the wait.
  Words Reply(std::chrono::milliseconds wait = std::chrono::seconds(5));
  // True when the server closed the connection (end of stream or reset) within the wait,
  // whatever it sent before.
  bool ClosedByServer(std::chrono::milliseconds wait);

  // Sends a prebuilt call record and waits for its reply without a time bound, in as few system
  // calls as the socket allows (one send, mostly one receive): for measuring rates. The reply
  // record's body, or empty when the server closed.
  ByteView RoundTrip(const Bytes& call);

  // One call and its reply, without the xid; empty when none came.
  Words Call(uint32_t procedure, const Words& arguments,
             std::chrono::milliseconds wait = std::chrono::seconds(5));
  // A whole command as the library runs it, with writes and reads of up to chunk bytes: the
  // status (0xFFFFFFFF when a procedure went unanswered) and the response.
  struct Answer {
    uint32_t status = 0xFFFFFFFF;
    Bytes response;
  };
  Answer Run(uint32_t command, ByteView request, uint32_t chunk = 1024,
             std::chrono::milliseconds wait = std::chrono::seconds(5));

 private:
  explicit ScriptedPeer(int fd, bool connected);
  Bytes Receive(size_t count, std::chrono::milliseconds wait);

  int fd_;
  bool connected_ = false;
  Bytes roundTrip_;
  uint32_t xid_ = 0x1000;
};

// The probe of the stall tests: null calls every 50 ms for the duration, on a connection of its
// own; the slowest answer (or the duration itself when one never came).
std::chrono::milliseconds WorstProbeLatency(const std::filesystem::path& socketPath,
                                            std::chrono::milliseconds duration);

}  // namespace quorind::test

#endif  // QUORIND_TESTS_SERVICE_SCRIPTED_PEER_H_
