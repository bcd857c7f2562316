/*
 * Runs quorind as a child process inside a private temporary folder. Start forks, RunChild turns
 * the child into quorind with its stdout on a pipe, and WaitForListening reads that pipe until the
 * listeners are reported, taking the real port and socket path from the lines. Stop ends and reaps
 * the child and closes the pipe. pid_ carries the state between them: above 0 means there is a
 * child still to be reaped.
 */
#include "quorind_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace quorind::test {

namespace {

namespace fs = std::filesystem;

constexpr char kListeningPrefix[] = "quorind: listening on ";

// A base of at most 39 characters, 20 for the pattern and 13 for "/quorind.sock" make 72, within
// that room. mkdtemp writes the final name into pattern itself; on failure the path is empty,
// which Start reports.
std::filesystem::path MakePrivateFolder() {
  const char* base = std::getenv("TMPDIR");
  // Short, because an AF_UNIX socket path has room for about 100 bytes.
  std::string pattern = std::string(base != nullptr && std::strlen(base) < 40 ? base : "/tmp") +
                        "/quorind-test-XXXXXX";
  return ::mkdtemp(pattern.data()) != nullptr ? fs::path(pattern) : fs::path();
}

// The test's own arguments come last, after those the fixture sets.
std::vector<std::string> Arguments(const QuorindOptions& options, const fs::path& socket,
                                   const fs::path& state) {
  const fs::path executable = options.executable.empty() ? QuorindExecutable() : options.executable;
  std::vector<std::string> arguments{executable.string(), "--state", state.string()};
  if (options.privateSocket) {
    arguments.insert(arguments.end(), {"--listen", "unix:" + socket.string()});
  }
  if (options.tcp) {
    arguments.insert(arguments.end(), {"--listen", "tcp:127.0.0.1:0"});
  }
  arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
  return arguments;
}

// Runs in the forked child and never returns: execv replaces the process, or _exit ends it with
// 127 without running the exit handlers copied from the test.
[[noreturn]] void RunChild(const std::vector<std::string>& arguments, const QuorindOptions& options,
                           int output, const fs::path& folder, const fs::path& stderrFile) {
  ::dup2(output, STDOUT_FILENO);
  // No configuration file of the user's reaches a test's quorind.
  ::setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
  // Applied after XDG_CONFIG_HOME, so a test that sets this variable itself wins.
  for (const auto& [name, value] : options.environment) {
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  if (!stderrFile.empty()) {
    // Appending keeps the output of earlier runs when the same object is started again.
    const int error = ::open(stderrFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (error >= 0) {
      ::dup2(error, STDERR_FILENO);
    }
  }
  // A blocked-signal mask passes through fork and exec. Were SIGTERM blocked in the test, quorind
  // would inherit that and Stop would have to wait for its timeout.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  std::vector<char*> argv;
  for (const std::string& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

// Follows the shell's convention: exit code 0 stays 0, and death by SIGKILL, signal 9, gives 137.
int ExitStatus(int status) {
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status);
  }
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

}  // namespace

fs::path QuorindExecutable() { return QUORIND_EXECUTABLE; }

QuorindProcess::QuorindProcess(QuorindOptions options)
    : options_(std::move(options)), folder_(MakePrivateFolder()) {
  socketPath_ = folder_ / "quorind.sock";
  // A state folder given by the test is used in place, and the template below is then not copied,
  // so that existing state is not mixed with it.
  stateFolder_ = options_.stateFolder.empty() ? folder_ / "state" : options_.stateFolder;
  if (options_.captureStderr) {
    stderrFile_ = folder_ / "stderr.log";
  }
  if (!options_.stateTemplate.empty() && options_.stateFolder.empty()) {
    std::error_code ignored;
    fs::copy(options_.stateTemplate, stateFolder_, fs::copy_options::recursive, ignored);
  }
}

QuorindProcess::~QuorindProcess() {
  // Comes first, so that quorind has ended before its socket and state are deleted.
  Stop();
  std::error_code ignored;
  if (!folder_.empty()) {
    fs::remove_all(folder_, ignored);
  }
}

bool QuorindProcess::Start() {
  error_.clear();
  if (folder_.empty()) {
    error_ = "no private folder";
    return false;
  }
  if (running()) {
    error_ = "already running";
    return false;
  }
  int pipeEnds[2];
  // Close-on-exec keeps both pipe ends out of the new program. The copy that dup2 makes as stdout
  // lacks the flag, so it alone survives the exec.
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
    error_ = std::strerror(errno);
    return false;
  }
  const std::vector<std::string> arguments = Arguments(options_, socketPath_, stateFolder_);
  pid_ = ::fork();
  if (pid_ == 0) {
    RunChild(arguments, options_, pipeEnds[1], folder_, stderrFile_);
  }
  ::close(pipeEnds[1]);
  // Kept open until Stop: with no reader left, a later write by quorind to its stdout would raise
  // SIGPIPE. As the parent has closed its write end, read reports the end of the pipe when quorind
  // exits.
  output_ = pipeEnds[0];
  if (pid_ < 0) {
    error_ = std::strerror(errno);
    return false;
  }
  // Stop reaps the child and records its exit status but leaves error_ alone, so the reason set
  // while waiting reaches the caller.
  if (!WaitForListening(output_)) {
    Stop();
    return false;
  }
  return true;
}

// Reads lines until one "listening" line per listener has come, quorind ends, or time is up.
bool QuorindProcess::WaitForListening(int output) {
  const size_t expected = options_.tcp ? 2 : 1;
  size_t seen = 0;
  // Holds an unfinished line between reads, since a chunk can end in the middle of one or contain
  // several.
  std::string pending;
  // One deadline covers the whole wait; each poll gets only the time that is left.
  const auto deadline = std::chrono::steady_clock::now() + options_.startTimeout;
  while (seen < expected) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd entry{output, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
      error_ = "quorind did not report listening in time";
      return false;
    }
    char chunk[512];
    const ssize_t got = ::read(output, chunk, sizeof chunk);
    if (got <= 0) {
      error_ = "quorind ended before listening; see its stderr";
      return false;
    }
    pending.append(chunk, static_cast<size_t>(got));
    for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (line.rfind(kListeningPrefix, 0) != 0) {
        continue;
      }
      ++seen;
      const std::string address = line.substr(std::strlen(kListeningPrefix));
      if (address.rfind("tcp:", 0) == 0) {
        tcpPort_ = static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
      } else if (address.rfind("unix:", 0) == 0) {
        // Replaces the path set in the constructor, which matters when quorind chose the socket
        // itself.
        socketPath_ = address.substr(std::strlen("unix:"));
      }
    }
  }
  return true;
}

int QuorindProcess::Stop() {
  if (!running()) {
    return -1;
  }
  ::kill(pid_, SIGTERM);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + options_.stopTimeout;
  pid_t reaped = 0;
  // WNOHANG returns 0 while the child still runs, so this loop checks every 10 ms until it has
  // ended or the stop timeout is over.
  while ((reaped = ::waitpid(pid_, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (reaped == 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  // The pid may be reused once the child is reaped. Clearing it makes a second Stop, or the
  // destructor's, return without signalling anyone.
  pid_ = -1;
  ::close(output_);
  output_ = -1;
  exitStatus_ = ExitStatus(status);
  return exitStatus_;
}

std::string QuorindProcess::stderrText() const {
  std::ifstream file(stderrFile_);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace quorind::test
