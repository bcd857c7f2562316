// quorind: the key-control service emulator.
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "device_state.h"
#include "options.h"
#include "rpc_server.h"
#include "self_test.h"
#include "service.h"
#include "socket_activation.h"

namespace {

std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

quorind::Environment ReadEnvironment() {
  quorind::Environment environment{Variable("XDG_RUNTIME_DIR"),
                                   Variable("XDG_DATA_HOME"),
                                   Variable("HOME"),
                                   ::geteuid(),
                                   Variable("XDG_CONFIG_HOME"),
                                   false};
  if (environment.home.empty()) {
    if (const passwd* entry = ::getpwuid(environment.uid); entry != nullptr) {
      environment.home = entry->pw_dir;
    }
  }
  return environment;
}

// The stop signals are taken through a descriptor by the serving loop; a peer that goes away
// while it is answered must not end the process.
void PrepareSignals() {
  const sigset_t stopSignals = quorind::StopSignals();
  sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

// The budget holds eight of the largest buffers, so that the default quarter of it lets one
// connection run the largest request with its response.
quorind::ServiceLimits LimitsFor(const quorind::Options& options) {
  quorind::ServiceLimits limits;
  limits.buffers.maxBuffer = options.maxBuffer;
  limits.buffers.totalBudget =
      std::max<uint64_t>(8 * uint64_t{options.maxBuffer}, limits.buffers.totalBudget);
  limits.buffers.connectionSharePercent = options.connectionSharePercent;
  limits.buffers.uidSharePercent = options.uidSharePercent;
  limits.sessions.maxSessionsPerUid = options.maxSessionsPerUid;
  return limits;
}

// quorind may open as many descriptors as its hard limit allows: the soft one is raised to it.
rlim_t DescriptorLimit() {
  rlimit descriptors{};
  if (::getrlimit(RLIMIT_NOFILE, &descriptors) != 0) {
    return 1024;
  }
  if (descriptors.rlim_cur < descriptors.rlim_max) {
    rlimit raised{descriptors.rlim_max, descriptors.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      return raised.rlim_cur;
    }
  }
  return descriptors.rlim_cur;
}

// Unless named, the connections served at once are what the descriptors allow, less 64 for the
// listeners and files and those of the refused connections held at once; one user may have a
// quarter of them, at most 256.
void ResolveConnectionCaps(quorind::Options& options) {
  const rlim_t limit = DescriptorLimit();
  constexpr rlim_t kReserved = 64 + quorind::kRefusalsHeld;
  if (options.maxConnections == 0) {
    options.maxConnections = static_cast<uint32_t>(
        std::clamp<rlim_t>(limit > 2 * kReserved ? limit - kReserved : limit / 2, 1, 1u << 20));
  }
  if (options.maxConnectionsPerUid == 0) {
    options.maxConnectionsPerUid = std::clamp<uint32_t>(options.maxConnections / 4, 1, 256);
  }
}

// The device state, told: its warnings, whether it is new, or why it cannot be had.
quorind::OpenedState OpenState(const quorind::Options& options) {
  quorind::OpenedState opened = quorind::OpenDeviceState(options.stateFolder);
  if (!opened.state) {
    std::fprintf(stderr, "quorind: %s\n", opened.error.c_str());
    return opened;
  }
  for (const std::string& warning : opened.warnings) {
    std::fprintf(stderr, "quorind: %s\n", warning.c_str());
  }
  if (opened.created) {
    std::fprintf(stderr, "quorind: created a new device identity in %s\n",
                 options.stateFolder.c_str());
  }
  return opened;
}

// The known-answer tests of command 0, run once at start; each failure is told.
std::vector<quorind::SelfTestResult> SelfTests() {
  std::vector<quorind::SelfTestResult> selfTests = quorind::RunSelfTests();
  for (const quorind::SelfTestResult& result : selfTests) {
    if (!result.passed) {
      std::fprintf(stderr, "quorind: self-test %s failed\n", result.name.c_str());
    }
  }
  return selfTests;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  const std::vector<int> activated = quorind::TakeActivatedSockets();
  quorind::Environment environment = ReadEnvironment();
  environment.socketsHandedOver = !activated.empty();
  quorind::ParsedOptions parsed = quorind::ParseOptions(arguments, environment);
  if (parsed.help || parsed.version) {
    std::fputs(parsed.help ? quorind::kHelp : quorind::kVersionLine, stdout);
    return 0;
  }
  if (!parsed.options) {
    std::fprintf(stderr, "quorind: %s\n%s", parsed.error.c_str(), quorind::kTryHelp);
    return 2;
  }
  quorind::Options& options = *parsed.options;
  ResolveConnectionCaps(options);
  PrepareSignals();

  quorind::OpenedState opened = OpenState(options);
  if (!opened.state) {
    return 1;
  }
  std::vector<quorind::SelfTestResult> selfTests = SelfTests();

  const quorind::ServiceLimits limits = LimitsFor(options);
  quorind::Service service(*opened.state, std::move(selfTests), limits);
  // Refusals by a user's share are told always (once a minute per user and resource), every
  // refusal with --verbose.
  service.LogRefusalsTo(
      [](const std::string& line) { std::fprintf(stderr, "quorind: %s\n", line.c_str()); },
      options.verbose);
  quorind::RpcServer server(options, service, limits);
  if (std::string error = server.Start(activated); !error.empty()) {
    std::fprintf(stderr, "quorind: %s\n", error.c_str());
    return 1;
  }
  quorind::NotifyServiceManager("READY=1");
  const int status = server.Run();
  quorind::NotifyServiceManager("STOPPING=1");
  return status;
}
