/*
 * Runs programs with fork and exec and collects their output and exit status, in two ways.
 * RunProgram blocks: the child writes into two pipes, Drain empties them, and Reap then collects
 * the child, both against the same deadline. BackgroundProcess returns right after the fork and
 * sends both streams to one file, which is read anew for each look at the output, so nobody has to
 * empty a pipe meanwhile. Its pid_ is positive only while a child is still to be reaped; whoever
 * reaps it stores the exit status and resets pid_ to -1.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <tuple>

namespace quorin::interop {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// An exit with 3 gives 3; an end by SIGKILL gives 128 + 9 = 137.
int ExitStatus(int status) {
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status);
  }
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

[[noreturn]] void Exec(const std::vector<std::string>& arguments) {
  // A signal mask survives exec. Without this, a signal blocked in the calling thread would stay
  // blocked in the program, and a SIGINT or SIGTERM sent to stop it could stay pending.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  const std::string path = ProgramPath(arguments[0]);
  std::vector<char*> argv;
  for (const std::string& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  // execv needs the closing null pointer and returns only on failure; _exit then ends the child
  // with 127 without running the parent's exit handlers or flushing its copied stdio buffers.
  argv.push_back(nullptr);
  ::execv(path.c_str(), argv.data());
  ::_exit(127);
}

// Waits for the child until the deadline; SIGKILL after it. Its exit status, and whether it had
// to be killed.
std::pair<int, bool> Reap(pid_t pid, Clock::time_point deadline) {
  int status = 0;
  pid_t reaped = 0;
  // waitpid comes before the clock, so a child that has already ended is collected with its own
  // status even when the deadline has passed.
  while ((reaped = ::waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  if (reaped == pid) {
    return {ExitStatus(status), false};
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return {ExitStatus(status), true};
}

// Reads both pipes to their ends or to the deadline.
void Drain(int out, int err, Finished& finished, Clock::time_point deadline) {
  // Both pipes are polled together: a child blocked on a full error pipe would never finish its
  // output if that were read to its end first.
  pollfd entries[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
  std::string* targets[2] = {&finished.out, &finished.err};
  int open = 2;
  while (open > 0) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || ::poll(entries, 2, static_cast<int>(left)) < 0) {
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (entries[i].fd < 0 || entries[i].revents == 0) {
        continue;
      }
      char chunk[4096];
      const ssize_t got = ::read(entries[i].fd, chunk, sizeof chunk);
      if (got > 0) {
        targets[i]->append(chunk, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        // poll skips entries with a negative descriptor, so a finished pipe no longer wakes the
        // loop.
        entries[i].fd = -1;
        --open;
      }
    }
  }
}

}  // namespace

std::string ProgramPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    return name;
  }
  // The extra folders come last, so PATH wins. An unset PATH leaves an empty first entry, which
  // the loop skips.
  std::string folders = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  folders += ":/usr/sbin:/sbin";
  std::stringstream list(folders);
  for (std::string folder; std::getline(list, folder, ':');) {
    const fs::path candidate = fs::path(folder) / name;
    if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate.string();
    }
  }
  // Not found: execv does not search PATH, so it takes the bare name relative to the current
  // folder, and the child exits with 127 if that fails.
  return name;
}

Finished RunProgram(const std::vector<std::string>& arguments, milliseconds timeout) {
  Finished finished;
  int out[2];
  int err[2];
  // Close-on-exec keeps the pipe's own descriptors out of executed programs; dup2 clears the flag
  // on the copies that become standard output and error.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    return finished;
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return finished;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    Exec(arguments);
  }
  ::close(out[1]);
  ::close(err[1]);
  // The parent's write ends are closed by now, or Drain would see no end of file. Time spent
  // reading counts against the wait in Reap.
  const Clock::time_point deadline = Clock::now() + timeout;
  if (pid > 0) {
    Drain(out[0], err[0], finished, deadline);
    std::tie(finished.status, finished.timedOut) = Reap(pid, deadline);
  }
  ::close(out[0]);
  ::close(err[0]);
  return finished;
}

std::string Describe(const std::vector<std::string>& arguments, const Finished& finished) {
  std::string text;
  for (const std::string& argument : arguments) {
    text += argument + " ";
  }
  text += "-> status " + std::to_string(finished.status);
  if (finished.timedOut) {
    text += " (timed out)";
  }
  return text + "\nstdout:\n" + finished.out + "\nstderr:\n" + finished.err;
}

BackgroundProcess::~BackgroundProcess() { Stop(SIGKILL, milliseconds(5000)); }

bool BackgroundProcess::Start(const std::vector<std::string>& arguments) {
  exitStatus_ = -1;
  outputFile_ = folder_ / (fs::path(arguments[0]).filename().string() + ".out");
  const int output = ::open(outputFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (output < 0) {
    return false;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(output, STDOUT_FILENO);
    ::dup2(output, STDERR_FILENO);
    Exec(arguments);
  }
  ::close(output);
  return pid_ > 0;
}

bool BackgroundProcess::WaitForOutput(std::string_view text, milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (output().find(text) != std::string::npos) {
      return true;
    }
    if (!running()) {
      // The child may have written the text between the look above and its end, so the file is
      // read once more.
      return output().find(text) != std::string::npos;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  return false;
}

int BackgroundProcess::Stop(int signal, milliseconds timeout) {
  // running() also reaps a child that has already ended, so the signal goes out only while pid_
  // still belongs to this child.
  if (running()) {
    ::kill(pid_, signal);
    exitStatus_ = Reap(pid_, Clock::now() + timeout).first;
    pid_ = -1;
  }
  return exitStatus_;
}

bool BackgroundProcess::running() {
  int status = 0;
  // The pid_ > 0 test matters: waitpid with -1 would wait for any child and could take the status
  // of another one.
  if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
    exitStatus_ = ExitStatus(status);
    pid_ = -1;
  }
  return pid_ > 0;
}

std::string BackgroundProcess::output() const {
  std::ifstream file(outputFile_);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace quorin::interop
