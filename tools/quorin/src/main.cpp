// quorin: a command-line tool over libquorin's public C API, for developers of the DRM agent and
// the other clients of the key-control service.
#include <CLI/CLI.hpp>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string_view>

#include "errors.h"
#include "file_stream.h"
#include "quorin_version.h"
#include "service_check.h"
#include "status.h"
#include "subcommand_registry.h"

namespace quorin_tool {
namespace {

constexpr const char* kFooter =
    R"(The subcommands talk to the service through libquorin (all but log and
whitelist, which read local files); those that need a session open their own
and close it. --service and --timeout choose the service and how long a call
waits for it. Byte-string arguments are hex digits or @FILE. Results are text
for people, or one JSON object with --json, also for failures and mistakes.

Failures name the library's status and its origin: "library failure" for
libquorin's own -1 (io-error), -2 (no-memory), -3 (bad-argument), "service
failure" for a status word of the service (unknown-session, unknown-key, ...).

Exit status: 0 success, 1 failure (a status, a file, a self-test, a service
that cannot be reached), 2 bad usage, 128+N ended by signal N (SIGINT,
SIGTERM and SIGHUP first remove an unfinished output file).

Examples:
  quorin ping
  quorin --help                  this text; quorin SUBCOMMAND --help for each
  QUORIN_SERVICE=unix:/tmp/q.sock quorin device-ids --json
  quorin aes-encrypt --key @key.bin --iv 000102030405060708090a0b0c0d0e0f -i in -o out
)";

void PrintFailure(bool json, const std::string& message, const Value& details) {
  if (json) {
    std::cout << ToJson({{"ok", false}, {"error", WithFirst("message", message, details)}})
              << std::endl;
  } else {
    std::cerr << "quorin: " << message << std::endl;
  }
}

void PrintReport(bool json, Report& report) {
  if (json) {
    std::cout << ToJson(WithFirst("ok", !report.failed, report.fields)) << '\n';
  } else if (!report.written) {
    std::cout << report.text.value_or(ToText(report.fields));
  }
  FlushStandardOutput();
}

Value StatusDetails(const StatusError& error) {
  StatusDescription description = DescribeStatus(error.status());
  return {{"operation", error.operation()},
          {"status", error.status()},
          {"origin", OriginName(description.origin)},
          {"name", description.name}};
}

// The transport's own default when neither --timeout nor QUORIN_SERVICE_TIMEOUT_MS says more.
constexpr std::chrono::milliseconds kDefaultTimeout{30000};

std::chrono::milliseconds TimeoutOfRun(const CommonOptions& options) {
  if (options.timeoutSeconds > 0) {
    return std::chrono::milliseconds{std::llround(options.timeoutSeconds * 1000)};
  }
  const char* variable = std::getenv("QUORIN_SERVICE_TIMEOUT_MS");
  long long ms = variable != nullptr ? std::atoll(variable) : 0;
  return ms > 0 ? std::chrono::milliseconds{ms} : kDefaultTimeout;
}

// The library reports a service that cannot be reached as one of its own failures (-1 when no
// status came back, -2 when no buffer was had); only then is it worth asking why.
bool MayBeUnreachable(const StatusError& error) {
  return error.status() == -1 || error.status() == -2;
}

Report RunWithService(const Action& action, const CommonOptions& options) {
  std::string address = ServiceAddressOfRun(options.service);
  std::chrono::milliseconds timeout = TimeoutOfRun(options);
  CheckServiceAddress(address, options.service, timeout);
  if (!options.service.empty()) {
    setenv("QUORIN_SERVICE", options.service.c_str(), 1);
  }
  setenv("QUORIN_SERVICE_TIMEOUT_MS", std::to_string(timeout.count()).c_str(), 1);
  try {
    return action(options);
  } catch (const StatusError& e) {
    std::optional<std::string> why =
        MayBeUnreachable(e) ? WhyUnreachable(address, timeout) : std::nullopt;
    if (why) {
      throw UnreachableError(*why, address);
    }
    throw;
  } catch (const NoAnswerError&) {
    if (std::optional<std::string> why = WhyUnreachable(address, timeout)) {
      throw UnreachableError(*why, address);
    }
    throw;
  }
}

int Run(const Subcommand& subcommand, const CommonOptions& options) {
  try {
    Report report = subcommand.usesService ? RunWithService(subcommand.action, options)
                                           : subcommand.action(options);
    PrintReport(options.json, report);
    return report.failed ? kExitFailure : kExitSuccess;
  } catch (const StatusError& e) {
    PrintFailure(options.json, e.what(), StatusDetails(e));
  } catch (const UsageError& e) {
    PrintFailure(options.json, e.what(), {{"usage", true}});
    return kExitUsage;
  } catch (const UnreachableError& e) {
    PrintFailure(options.json, e.what(), {{"address", e.address()}});
  } catch (const ToolError& e) {
    PrintFailure(options.json, e.what(), {});
  }
  return kExitFailure;
}

// --json is a subcommand's option, but a command line that does not parse has no subcommand yet:
// the word alone asks for JSON.
bool AsksForJson(int argc, char** argv) {
  for (int i = 1; i < argc && std::string_view(argv[i]) != "--"; ++i) {
    if (std::string_view(argv[i]) == "--json") {
      return true;
    }
  }
  return false;
}

int ParseFailure(const CLI::App& app, const CLI::ParseError& error, bool json) {
  if (error.get_exit_code() == 0 || !json) {
    return app.exit(error) == 0 ? kExitSuccess : kExitUsage;
  }
  PrintFailure(true, error.what(), {{"usage", true}});
  return kExitUsage;
}

}  // namespace
}  // namespace quorin_tool

int main(int argc, char** argv) {
  using namespace quorin_tool;
  CLI::App app{"quorin - inspect and drive the key-control service through libquorin", "quorin"};
  app.footer(kFooter);
  app.set_version_flag("--version", std::string("quorin ") + QUORIN_VERSION);
  // At most one; none is caught below, so that an unknown word is named as such by the parser.
  app.require_subcommand(0, 1);
  Registry registry(app);
  AddServiceCommands(registry);
  AddAgentCommands(registry);
  AddKeyCommands(registry);
  AddMarlinCommands(registry);
  AddLogCommand(registry);
  bool json = AsksForJson(argc, argv);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return ParseFailure(app, e, json);
  }
  const Subcommand* chosen = registry.Chosen();
  if (chosen == nullptr) {
    if (json) {
      PrintFailure(true, "a subcommand is required", {{"usage", true}});
    } else {
      std::cerr << "quorin: a subcommand is required\nRun with --help for more information.\n";
    }
    return kExitUsage;
  }
  return Run(*chosen, registry.common());
}
