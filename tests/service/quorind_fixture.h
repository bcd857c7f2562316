// Runs a private quorind for a test: its own temporary socket and state folder, started as a
// child process and stopped with SIGTERM, so that no test touches a user's real service or state.
//
//   quorind::test::QuorindProcess quorind;
//   ASSERT_TRUE(quorind.Start()) << quorind.error();
//   setenv("QUORIN_SERVICE", quorind.serviceAddress().c_str(), 1);
//   ...
//   EXPECT_EQ(quorind.Stop(), 0);
#ifndef QUORIND_TESTS_SERVICE_QUORIND_FIXTURE_H_
#define QUORIND_TESTS_SERVICE_QUORIND_FIXTURE_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace quorind::test {

struct QuorindOptions {
  // The quorind to run; empty means the build's own.
  std::filesystem::path executable;
  // Further command-line options (--verbose, --max-buffer N, --allow-uid U, --register).
  std::vector<std::string> arguments;
  // Also listen on loopback TCP, on a port the system picks.
  bool tcp = false;
  // Listen on a socket in the private folder; false leaves the choice to quorind's defaults
  // (socketPath() then tells where it listens).
  bool privateSocket = true;
  // Variables set in quorind's environment (XDG_RUNTIME_DIR, for example).
  std::vector<std::pair<std::string, std::string>> environment;
  // The state folder to use as it is; empty means a fresh one inside the private folder. A
  // folder of a previous run keeps the device identity across restarts.
  std::filesystem::path stateFolder;
  // Copied into the fresh state folder before the first start, to skip key generation.
  std::filesystem::path stateTemplate;
  // Keep what quorind writes to stderr in a file (see stderrText); otherwise it is inherited.
  bool captureStderr = false;
  std::chrono::milliseconds startTimeout{60000};
  std::chrono::milliseconds stopTimeout{10000};
};

class QuorindProcess {
 public:
  explicit QuorindProcess(QuorindOptions options = {});
  QuorindProcess(const QuorindProcess&) = delete;
  QuorindProcess& operator=(const QuorindProcess&) = delete;
  ~QuorindProcess();  // stops a running quorind and removes the private folder

  // Starts quorind and waits for its "listening" lines. May be called again after Stop, with
  // the same socket and state folder. False with error() set when it does not come up.
  bool Start();
  // SIGTERM, then waits for the process (SIGKILL after the stop timeout). Its exit status, 128 +
  // the signal that ended it, or -1 when it was not running.
  int Stop();
  bool running() const { return pid_ > 0; }
  // What the last Stop returned, also the one that a failed Start made.
  int exitStatus() const { return exitStatus_; }
  pid_t pid() const { return pid_; }

  const std::filesystem::path& socketPath() const { return socketPath_; }
  // "unix:PATH", the value for QUORIN_SERVICE.
  std::string serviceAddress() const { return "unix:" + socketPath_.string(); }
  uint16_t tcpPort() const { return tcpPort_; }
  const std::filesystem::path& stateFolder() const { return stateFolder_; }
  const std::filesystem::path& folder() const { return folder_; }
  // quorind's extra environment, to change before Start (folder() is known by then).
  std::vector<std::pair<std::string, std::string>>& environment() { return options_.environment; }
  // What quorind wrote to stderr so far (with captureStderr).
  std::string stderrText() const;
  const std::string& error() const { return error_; }

 private:
  bool WaitForListening(int output);

  QuorindOptions options_;
  std::filesystem::path folder_;
  std::filesystem::path socketPath_;
  std::filesystem::path stateFolder_;
  std::filesystem::path stderrFile_;
  pid_t pid_ = -1;
  int output_ = -1;
  uint16_t tcpPort_ = 0;
  int exitStatus_ = -1;
  std::string error_;
};

// The path of the quorind executable under test.
std::filesystem::path QuorindExecutable();

}  // namespace quorind::test

#endif  // QUORIND_TESTS_SERVICE_QUORIND_FIXTURE_H_
