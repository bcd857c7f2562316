// Other people's programs run by a test, each with a time bound: one that runs to its end
// (rpcinfo, tshark), and one that runs in the background until the test stops it (dumpcap,
// rpcbind).
#ifndef QUORIN_TESTS_INTEROP_CHILD_PROCESS_H_
#define QUORIN_TESTS_INTEROP_CHILD_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorin::interop {

using std::chrono::milliseconds;

// The program's path: on PATH, or in the administrators' folders that a user's PATH may lack
// (rpcinfo and rpcbind live in /usr/sbin).
std::string ProgramPath(const std::string& name);

struct Finished {
  // The exit status, 128 + the signal that ended it, or -1 when it could not be run.
  int status = -1;
  bool timedOut = false;
  std::string out;
  std::string err;
};

// Runs the program (arguments[0], looked up with ProgramPath) to its end; killed at the timeout.
Finished RunProgram(const std::vector<std::string>& arguments, milliseconds timeout);

// Describes a finished run for a failure message.
std::string Describe(const std::vector<std::string>& arguments, const Finished& finished);

class BackgroundProcess {
 public:
  // Its standard output and error go to a file in folder.
  explicit BackgroundProcess(std::filesystem::path folder) : folder_(std::move(folder)) {}
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;
  ~BackgroundProcess();

  bool Start(const std::vector<std::string>& arguments);
  // Waits until the output holds text; false when the process ended first or time ran out.
  bool WaitForOutput(std::string_view text, milliseconds timeout);
  // Sends the signal and waits for the end (SIGKILL at the timeout). The exit status as
  // RunProgram's, also when it had ended before; -1 when it never ran.
  int Stop(int signal, milliseconds timeout);
  // Whether it still runs; an ended process is reaped here.
  bool running();
  std::string output() const;

 private:
  std::filesystem::path folder_;
  std::filesystem::path outputFile_;
  pid_t pid_ = -1;
  int exitStatus_ = -1;
};

}  // namespace quorin::interop

#endif  // QUORIN_TESTS_INTEROP_CHILD_PROCESS_H_
