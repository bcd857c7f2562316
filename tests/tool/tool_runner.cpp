/*
 * Starts the tool with posix_spawn, its standard streams redirected to files or a pseudo-terminal,
 * and collects exit status and output. The Run variants and Start share Spawn, which builds the
 * file actions, arguments and environment. The Run variants then wait in WaitFor and read the
 * files back before their temporary folder goes away. Start hands the pid to the caller, who has
 * to pass it to WaitFor so that the child is reaped.
 */
#include "tool_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "test_environment.h"
#include "text_files.h"

extern char** environ;

namespace quorin_tool::test {

namespace {

using quorin::test::TempDir;

// Inherited entries whose name is in extra are left out before extra is appended. Otherwise the
// child would hold two entries of one name, and getenv commonly returns the first, the old value.
std::vector<std::string> MergedEnvironment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string variable(*entry);
    if (!extra.contains(variable.substr(0, variable.find('=')))) {
      merged.push_back(variable);
    }
  }
  for (const auto& [name, value] : extra) {
    merged.push_back(name + "=" + value);
  }
  return merged;
}

// The pointers lead into the strings themselves, so the vector must outlive them and stay
// unchanged until the spawn is done. The null at the end marks the end of the list for
// posix_spawn.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& text : strings) {
    pointers.push_back(text.data());
  }
  pointers.push_back(nullptr);
  return pointers;
}

// Follows the shell's convention, so a run ended by SIGTERM (15) gives 143.
int DecodeStatus(int status) {
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status);
  }
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

}  // namespace

ToolRunner::ToolRunner(std::filesystem::path executable,
                       std::map<std::string, std::string> environment)
    : executable_(std::move(executable)), environment_(std::move(environment)) {}

pid_t ToolRunner::Spawn(const std::vector<std::string>& arguments, const std::string& stdinFile,
                        const std::string& outFile, const std::string& errFile, int errFd) const {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(
      &actions, STDIN_FILENO, stdinFile.empty() ? "/dev/null" : stdinFile.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outFile.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (errFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, errFd, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  std::vector<std::string> argv{executable_.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<std::string> envp = MergedEnvironment(environment_);
  std::vector<char*> argvPointers = Pointers(argv);
  std::vector<char*> envpPointers = Pointers(envp);
  pid_t pid = -1;
  // posix_spawn takes the path as it is, without a search of PATH, and returns the error number
  // instead of setting errno.
  int failed = posix_spawn(&pid, argvPointers[0], &actions, nullptr, argvPointers.data(),
                           envpPointers.data());
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) {
    throw std::runtime_error("posix_spawn of " + executable_.string() + " failed");
  }
  return pid;
}

ToolResult ToolRunner::Run(const std::vector<std::string>& arguments, const std::string& stdinFile,
                           std::chrono::seconds timeout) const {
  TempDir outputs;
  std::string out = outputs.File("stdout");
  std::string err = outputs.File("stderr");
  pid_t pid = Spawn(arguments, stdinFile, out, err);
  ToolResult result;
  result.exitStatus = WaitFor(pid, timeout);
  result.out = ReadText(out);
  result.err = ReadText(err);
  return result;
}

ToolResult ToolRunner::RunInto(const std::vector<std::string>& arguments,
                               const std::string& outFile) const {
  TempDir outputs;
  std::string err = outputs.File("stderr");
  ToolResult result;
  result.exitStatus = WaitFor(Spawn(arguments, "", outFile, err), std::chrono::seconds(120));
  result.err = ReadText(err);
  return result;
}

ToolResult ToolRunner::RunOnTerminal(const std::vector<std::string>& arguments,
                                     std::chrono::seconds timeout) const {
  int terminal = -1;
  int child = -1;
  if (openpty(&terminal, &child, nullptr, nullptr, nullptr) != 0) {
    throw std::runtime_error("openpty");
  }
  TempDir outputs;
  std::string out = outputs.File("stdout");
  pid_t pid = Spawn(arguments, "", out, "", child);
  // The parent's copy has to go: while it is open, the read below would never see the end of the
  // terminal after the tool exits.
  close(child);
  // Drain the terminal while the tool runs, so that it never blocks on a full one.
  ToolResult result;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[4096];
  for (;;) {
    pollfd entry{terminal, POLLIN, 0};
    // The wait is cut into steps of 100 ms so that the deadline is checked even when the tool
    // prints nothing.
    if (poll(&entry, 1, 100) > 0) {
      ssize_t got = read(terminal, buffer, sizeof buffer);
      if (got <= 0) {
        break;  // EIO: the tool, the last holder of the other end, is gone
      }
      result.err.append(buffer, static_cast<size_t>(got));
    } else if (std::chrono::steady_clock::now() > deadline) {
      break;
    }
  }
  close(terminal);
  result.exitStatus = WaitFor(pid, std::chrono::seconds(10));
  result.out = ReadText(out);
  return result;
}

pid_t ToolRunner::Start(const std::vector<std::string>& arguments,
                        const std::string& outFile) const {
  return Spawn(arguments, "", outFile, outFile + ".err");
}

int WaitFor(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // Collects the killed child so that no zombie stays. The result is -1 and not 137, which
      // sets a timeout apart from a SIGKILL sent by someone else.
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return DecodeStatus(status);
}

}  // namespace quorin_tool::test
