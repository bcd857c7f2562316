// Runs the built quorin tool as a child process, with bounded time, and gives back what it did.
#ifndef QUORIN_TESTS_TOOL_TOOL_RUNNER_H_
#define QUORIN_TESTS_TOOL_TOOL_RUNNER_H_

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace quorin_tool::test {

struct ToolResult {
  int exitStatus = -1;  // 128 + signal when a signal ended it
  std::string out;
  std::string err;
};

class ToolRunner {
 public:
  // executable: the tool; every run gets these environment variables on top of the test's own.
  ToolRunner(std::filesystem::path executable, std::map<std::string, std::string> environment);

  // Runs the tool to its end (killed after timeout), with stdinFile as standard input ("" for
  // /dev/null).
  ToolResult Run(const std::vector<std::string>& arguments, const std::string& stdinFile = "",
                 std::chrono::seconds timeout = std::chrono::seconds(120)) const;

  // As Run, but with standard output into outFile (a device such as /dev/full, say), which is not
  // read back.
  ToolResult RunInto(const std::vector<std::string>& arguments, const std::string& outFile) const;

  // As Run, but with standard error on a pseudo-terminal, whose output lands in err.
  ToolResult RunOnTerminal(const std::vector<std::string>& arguments,
                           std::chrono::seconds timeout = std::chrono::seconds(120)) const;

  // Starts the tool with standard output into outFile and returns its pid, for a run that does
  // not end by itself (log --follow).
  pid_t Start(const std::vector<std::string>& arguments, const std::string& outFile) const;

  std::map<std::string, std::string>& environment() { return environment_; }

 private:
  // errFd >= 0 becomes standard error instead of errFile.
  pid_t Spawn(const std::vector<std::string>& arguments, const std::string& stdinFile,
              const std::string& outFile, const std::string& errFile, int errFd = -1) const;

  std::filesystem::path executable_;
  std::map<std::string, std::string> environment_;
};

// Waits for pid within timeout (SIGKILL after it) and returns its exit status as ToolResult does.
int WaitFor(pid_t pid, std::chrono::milliseconds timeout);

}  // namespace quorin_tool::test

#endif  // QUORIN_TESTS_TOOL_TOOL_RUNNER_H_
