// quorin: a command-line tool over libquorin's public C API, for developers of the DRM agent and
// the other clients of the key-control service.
#include <CLI/CLI.hpp>
#include <cstdlib>
#include <iostream>

#include "command.h"
#include "errors.h"
#include "status.h"

namespace quorin_tool {
namespace {

constexpr const char* kFooter =
    R"(Every subcommand talks to the service through libquorin; those that need a
session open their own and close it. Byte-string arguments are hex digits or
@FILE. Results are text for people, or one JSON object with --json.

Failures name the library's status and its origin: "library failure" for
libquorin's own -1 (io-error), -2 (no-memory), -3 (bad-argument), "service
failure" for a status word of the service (unknown-session, unknown-key, ...).

Exit status: 0 success, 1 failure (a status, a file, a self-test), 2 bad usage.

Examples:
  quorin ping
  quorin --help                  this text; quorin SUBCOMMAND --help for each
  QUORIN_SERVICE=unix:/tmp/q.sock quorin device-ids --json
  quorin aes-encrypt --key @key.bin --iv 000102030405060708090a0b0c0d0e0f -i in -o out
)";

void PrintFailure(bool json, const std::string& message, Value::Object details) {
  if (json) {
    details.insert(details.begin(), {"message", message});
    std::cout << Value(Value::Object{{"ok", false}, {"error", std::move(details)}}).ToJson()
              << std::endl;
  } else {
    std::cerr << "quorin: " << message << std::endl;
  }
}

void PrintReport(bool json, Report& report) {
  if (json) {
    report.fields.insert(report.fields.begin(), {"ok", !report.failed});
    std::cout << Value(std::move(report.fields)).ToJson() << std::endl;
  } else if (!report.written) {
    std::cout << report.text.value_or(Value(std::move(report.fields)).ToText()) << std::flush;
  }
}

Value::Object StatusDetails(const StatusError& error) {
  StatusDescription description = DescribeStatus(error.status());
  return {{"operation", error.operation()},
          {"status", error.status()},
          {"origin", OriginName(description.origin)},
          {"name", description.name}};
}

int Run(const Action& action, const CommonOptions& options) {
  if (!options.service.empty()) {
    setenv("QUORIN_SERVICE", options.service.c_str(), 1);
  }
  try {
    Report report = action(options);
    PrintReport(options.json, report);
    return report.failed ? kExitFailure : kExitSuccess;
  } catch (const StatusError& e) {
    PrintFailure(options.json, e.what(), StatusDetails(e));
  } catch (const UsageError& e) {
    PrintFailure(options.json, e.what(), {{"usage", true}});
    return kExitUsage;
  } catch (const ToolError& e) {
    PrintFailure(options.json, e.what(), {});
  }
  return kExitFailure;
}

}  // namespace
}  // namespace quorin_tool

int main(int argc, char** argv) {
  using namespace quorin_tool;
  CLI::App app{"quorin - inspect and drive the key-control service through libquorin", "quorin"};
  app.footer(kFooter);
  // At most one; none is caught below, so that an unknown word is named as such by the parser.
  app.require_subcommand(0, 1);
  Registry registry(app);
  AddServiceCommands(registry);
  AddAgentCommands(registry);
  AddKeyCommands(registry);
  AddMarlinCommands(registry);
  AddLogCommand(registry);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? kExitSuccess : kExitUsage;
  }
  const Action* chosen = registry.Chosen();
  if (chosen == nullptr) {
    std::cerr << "quorin: a subcommand is required\nRun with --help for more information.\n";
    return kExitUsage;
  }
  return Run(*chosen, registry.common());
}
