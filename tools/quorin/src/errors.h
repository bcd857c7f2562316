// What can go wrong in the tool, kept apart by who is to blame: the command line (exit 2), the
// environment (exit 1), or a status from the library (exit 1, shown with its origin).
#ifndef QUORIN_TOOLS_QUORIN_ERRORS_H_
#define QUORIN_TOOLS_QUORIN_ERRORS_H_

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

namespace quorin_tool {

enum ExitStatus { kExitSuccess = 0, kExitFailure = 1, kExitUsage = 2 };

// The arguments are wrong: a bad hex string, options that do not fit together.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Something around the tool failed: a file that cannot be read or written, an answer that does
// not have the expected shape.
class ToolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The service did not answer a call that has no status to show (ping, versions).
class NoAnswerError : public ToolError {
 public:
  using ToolError::ToolError;
};

// The service cannot be reached at address.
class UnreachableError : public ToolError {
 public:
  UnreachableError(const std::string& message, std::string address)
      : ToolError(message), address_(std::move(address)) {}
  const std::string& address() const { return address_; }

 private:
  std::string address_;
};

// What the tool knows of the request of an operation, for a message when the service refuses it.
struct RequestFacts {
  uint64_t bytes = 0;  // its size as the library sends it; 0: not known
  std::string remedy;  // what the user can do about a request that is too large, if anything
};

// An operation of libquorin returned a non-zero status.
class StatusError : public std::runtime_error {
 public:
  StatusError(std::string operation, int32_t status, RequestFacts request = {});
  // The same failure, told as message: what the status meant here.
  StatusError(const StatusError& failure, const std::string& message);
  const std::string& operation() const { return operation_; }
  int32_t status() const { return status_; }
  const RequestFacts& request() const { return request_; }

 private:
  std::string operation_;
  int32_t status_;
  RequestFacts request_;
};

// A line of quorin run failed: its failure, with the line's number.
class LineError : public std::runtime_error {
 public:
  LineError(int line, int exitStatus, const std::string& message, std::string details)
      : std::runtime_error(message),
        line_(line),
        exitStatus_(exitStatus),
        details_(std::move(details)) {}
  int line() const { return line_; }
  int exitStatus() const { return exitStatus_; }
  // The failure's JSON details object, as text.
  const std::string& details() const { return details_; }

 private:
  int line_;
  int exitStatus_;
  std::string details_;
};

}  // namespace quorin_tool

#endif  // QUORIN_TOOLS_QUORIN_ERRORS_H_
