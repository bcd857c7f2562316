// Reads what the library under test wrote to its debug log.
#ifndef QUORIN_TESTS_SUPPORT_LOG_CAPTURE_H_
#define QUORIN_TESTS_SUPPORT_LOG_CAPTURE_H_

#include <string>
#include <vector>

namespace quorin::test {

// Empties the log of the library under test on construction; Lines() returns what was appended
// since, each without its time stamp ("file(line) : message").
class LogCapture {
 public:
  LogCapture();
  std::vector<std::string> Lines() const;
  // The raw lines, time stamps included.
  std::vector<std::string> RawLines() const;
};

// A log line of a failed step, without its line numbers: "file(N) : name(N) error" becomes
// "file : name error". Lines whose two numbers differ are left as they are, so that a mismatch
// shows.
std::string WithoutLineNumbers(const std::string& line);

// Lines() with WithoutLineNumbers applied to each.
std::vector<std::string> LogSteps(const LogCapture& log);

// The steps that the transport and the RPC layer log when they fail, as LogSteps shows them.
inline constexpr char kTransportWrite[] =
    "libquorin/quorin/src/quorin_transport.cpp : quorin_BufferWrite error";
inline constexpr char kTransportRead[] =
    "libquorin/quorin/src/quorin_transport.cpp : quorin_BufferRead error";
inline constexpr char kCallNotAnswered[] =
    "libquorin/quorin/src/quorin_rpc.cpp : quorin_RpcCall error";

}  // namespace quorin::test

#endif  // QUORIN_TESTS_SUPPORT_LOG_CAPTURE_H_
