// Every system call that the host transport makes, failed in turn with the errors the kernel
// really gives (strace's fault injection), for flows of the tool and of the library against a
// private quorind. What each run must show:
//  - EINTR is invisible: the same output, exit 0;
//  - any other error is invisible too, or the run exits non-zero with a message that names the
//    real cause (never a service's status), and leaves no output file behind;
//  - no command runs more often than in the run without a fault (quorind --verbose);
//  - nothing crashes, and each run ends within 5 s.
// The flows run side by side, each with its own quorind, so that the sweep takes about a minute.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quorind_fixture.h"
#include "service_test_support.h"
#include "test_environment.h"
#include "text_files.h"
#include "tool_runner.h"

namespace quorin::test {
namespace {

using quorin_tool::test::ReadText;
using quorin_tool::test::ToolResult;
using quorin_tool::test::ToolRunner;
using quorin_tool::test::WriteText;
using std::chrono::steady_clock;

constexpr auto kRunBound = std::chrono::seconds(5);

// The system calls of the host transport in an ordinary flow over AF_UNIX, with the errors each
// really fails with.
const std::map<std::string, std::vector<std::string>>& Faults() {
  static const std::map<std::string, std::vector<std::string>> faults = {
      {"socket", {"EMFILE", "ENOBUFS"}},
      {"connect", {"EINTR", "ECONNREFUSED", "EAGAIN", "EACCES"}},
      {"setsockopt", {"ENOMEM"}},
      {"getsockopt", {"ENOBUFS"}},
      {"sendmsg", {"EINTR", "EAGAIN", "ENOBUFS", "EPIPE", "ECONNRESET"}},
      {"recvfrom", {"EINTR", "EAGAIN", "ECONNRESET"}},
  };
  return faults;
}

// One flow: a program and its arguments, what of its output is compared, and the file it writes
// (none when empty).
struct Flow {
  std::string name;
  std::string program;
  std::vector<std::string> arguments;
  std::string output;
  // What a failure of the program must say: the real cause, never a service status.
  std::regex failureMessage;
};

// A message of the tool that names what happened to the connection or the call.
const std::regex& ToolCauses() {
  static const std::regex causes(
      "quorin: .*(broke|reset|refused|nothing listens|descriptor|did not answer|could not be "
      "reached|cannot connect|cannot reach|does not serve|no reply|Cannot allocate memory|No "
      "buffer "
      "space|Too many open files|Resource temporarily unavailable|Broken pipe|Connection "
      "reset|re-opened|"
      "restarted)");
  return causes;
}

// The library's example reports a failed call with the status the library gave.
const std::regex& ExampleFailure() {
  static const std::regex failure("failed with status -[0-9]+");
  return failure;
}

// What changes from run to run whatever happens: session numbers.
std::string Normalised(const std::string& text) {
  static const std::regex session("0x[0-9a-f]{8}");
  return std::regex_replace(text, session, "0x........");
}

// How often each command ran, from quorind's --verbose lines.
std::map<std::string, int> CommandCounts(const std::string& log) {
  static const std::regex line("command ([0-9]+) ");
  std::map<std::string, int> counts;
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
    ++counts[(*it)[1].str()];
  }
  return counts;
}

class FlowSweep {
 public:
  FlowSweep(Flow flow, const std::string& strace)
      : flow_(std::move(flow)), strace_(strace), quorind_(QuorindOptionsForSweep()) {}

  // The findings: one line per broken rule.
  std::vector<std::string> Run() {
    if (!quorind_.Start()) {
      return {flow_.name + ": quorind did not start: " + quorind_.error()};
    }
    Baseline();
    if (!findings_.empty()) {
      return findings_;
    }
    for (const auto& [call, count] : CallCounts()) {
      for (const std::string& error : Faults().at(call)) {
        for (int when = 1; when <= count; ++when) {
          Faulted(call, error, when);
        }
      }
    }
    std::printf("%s: %d runs with a fault, %zu findings\n", flow_.name.c_str(), runs_,
                findings_.size());
    return findings_;
  }

 private:
  static quorind::test::QuorindOptions QuorindOptionsForSweep() {
    quorind::test::QuorindOptions options;
    options.stateTemplate = quorind::test::SharedStateFolder();
    options.arguments = {"--verbose"};
    options.captureStderr = true;
    return options;
  }

  ToolRunner Runner(const std::string& program) const {
    return ToolRunner(program, {{"QUORIN_SERVICE", quorind_.serviceAddress()}});
  }

  // Under strace: LeakSanitizer, in a sanitizer build, needs to trace the process itself.
  ToolRunner TracedRunner() const {
    const char* asan = std::getenv("ASAN_OPTIONS");
    return ToolRunner(
        strace_, {{"QUORIN_SERVICE", quorind_.serviceAddress()},
                  {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":detect_leaks=0"}});
  }

  std::vector<std::string> StraceArguments(const std::vector<std::string>& options) const {
    std::vector<std::string> arguments = {"-f", "-qq"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.push_back("--");
    arguments.push_back(flow_.program);
    arguments.insert(arguments.end(), flow_.arguments.begin(), flow_.arguments.end());
    return arguments;
  }

  // The commands quorind ran since the last look.
  std::map<std::string, int> NewCommands() {
    const std::string log = quorind_.stderrText();
    const std::string fresh = log.substr(std::min(logSeen_, log.size()));
    logSeen_ = log.size();
    return CommandCounts(fresh);
  }

  void Baseline() {
    if (!flow_.output.empty()) {
      std::filesystem::remove(flow_.output);
    }
    const ToolResult result = Runner(flow_.program).Run(flow_.arguments);
    if (result.exitStatus != 0) {
      findings_.push_back(flow_.name + ": fails without a fault: " + result.err + result.out);
      return;
    }
    out_ = Normalised(result.out);
    written_ = flow_.output.empty() ? "" : ReadText(flow_.output);
    commands_ = NewCommands();
  }

  // How often the flow makes each system call of the transport.
  std::map<std::string, int> CallCounts() {
    TempDir folder;
    const std::string trace = folder.File("trace");
    std::string calls;
    for (const auto& [call, errors] : Faults()) {
      calls += (calls.empty() ? "" : ",") + call;
    }
    TracedRunner().Run(StraceArguments({"-o", trace, "-e", "trace=" + calls}));
    NewCommands();
    std::map<std::string, int> counts;
    std::istringstream lines(ReadText(trace));
    static const std::regex entry("^(?:[0-9]+ +)?([a-z]+)\\(");
    std::smatch match;
    for (std::string line; std::getline(lines, line);) {
      if (std::regex_search(line, match, entry) && Faults().count(match[1].str()) > 0) {
        ++counts[match[1].str()];
      }
    }
    return counts;
  }

  void Faulted(const std::string& call, const std::string& error, int when) {
    const std::string fault = call + ":error=" + error + ":when=" + std::to_string(when);
    if (!flow_.output.empty()) {
      std::filesystem::remove(flow_.output);
    }
    ++runs_;
    const auto start = steady_clock::now();
    const ToolResult result = TracedRunner().Run(
        StraceArguments({"-o", "/dev/null", "-e", "trace=" + call, "-e", "inject=" + fault}), "",
        std::chrono::seconds(10));
    const auto took = steady_clock::now() - start;
    if (result.exitStatus != 0) {
      // A failed run may end before quorind has told the last command it ran.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::string what = flow_.name + " with " + fault + ": ";
    if (took > kRunBound) {
      findings_.push_back(what + "took longer than 5 s");
    }
    for (const auto& [command, count] : NewCommands()) {
      if (count > commands_[command]) {
        findings_.push_back(what + "command " + command + " ran " + std::to_string(count) +
                            " times, " + std::to_string(commands_[command]) + " without a fault");
      }
    }
    if (result.exitStatus == 0) {
      if (Normalised(result.out) != out_) {
        findings_.push_back(what + "exit 0 with other output: " + result.out);
      }
      if (!flow_.output.empty() && ReadText(flow_.output) != written_) {
        findings_.push_back(what + "exit 0 with another " + flow_.output);
      }
      return;
    }
    if (result.exitStatus >= 128) {
      findings_.push_back(what + "ended by signal " + std::to_string(result.exitStatus - 128));
    }
    if (error == "EINTR") {
      findings_.push_back(what + "an interrupted call was seen: exit " +
                          std::to_string(result.exitStatus) + ": " + result.err);
    }
    if (!std::regex_search(result.err + result.out, flow_.failureMessage)) {
      findings_.push_back(what + "exit " + std::to_string(result.exitStatus) +
                          " without naming the cause: " + result.err + result.out);
    }
    if (!flow_.output.empty()) {
      // Neither the output nor a temporary file beside it, whose name starts with the output's.
      const std::filesystem::path output(flow_.output);
      for (const auto& entry : std::filesystem::directory_iterator(output.parent_path())) {
        if (entry.path().filename().string().starts_with(output.filename().string())) {
          findings_.push_back(what + "exit " + std::to_string(result.exitStatus) + " left " +
                              entry.path().string() + " behind");
        }
      }
    }
  }

  Flow flow_;
  std::string strace_;
  quorind::test::QuorindProcess quorind_;
  size_t logSeen_ = 0;
  std::string out_;
  std::string written_;
  std::map<std::string, int> commands_;
  std::vector<std::string> findings_;
  int runs_ = 0;
};

TEST(SyscallSweep, EveryTransportCallFailedInTurnIsRecoveredOrToldForWhatItIs) {
  const std::string strace = QUORIN_STRACE;
  if (strace.empty()) {
    GTEST_SKIP() << "strace is not installed";
  }
  TempDir folder;
  const std::string plain = folder.File("plain.bin");
  std::string bytes(3072, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<char>(i * 7 + 3);
  }
  WriteText(plain, bytes);
  const std::string key = "000102030405060708090a0b0c0d0e0f";
  const std::string iv = "0f0e0d0c0b0a09080706050403020100";
  const std::string script = folder.File("steps.txt");
  WriteText(script, "ping\ndevice-ids\naes-encrypt --key " + key + " --iv " + iv + " -i " + plain +
                        " -o " + folder.File("run.enc") + "\n");
  const std::vector<Flow> flows = {
      {"aes-encrypt",
       QUORIN_TOOL_UNDER_TEST,
       {"aes-encrypt", "--key", key, "--iv", iv, "-i", plain, "-o", folder.File("aes.enc")},
       folder.File("aes.enc"),
       ToolCauses()},
      {"device-ids", QUORIN_TOOL_UNDER_TEST, {"device-ids"}, "", ToolCauses()},
      {"run", QUORIN_TOOL_UNDER_TEST, {"run", script}, folder.File("run.enc"), ToolCauses()},
      {"drm_agent example", QUORIN_DRM_AGENT, {}, "", ExampleFailure()},
  };
  std::vector<std::future<std::vector<std::string>>> sweeps;
  for (const Flow& flow : flows) {
    sweeps.push_back(
        std::async(std::launch::async, [flow, strace] { return FlowSweep(flow, strace).Run(); }));
  }
  for (auto& sweep : sweeps) {
    for (const std::string& finding : sweep.get()) {
      ADD_FAILURE() << finding;
    }
  }
}

}  // namespace
}  // namespace quorin::test
