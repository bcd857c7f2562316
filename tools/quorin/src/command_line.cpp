#include "command_line.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

#include "commands/agent.h"
#include "commands/keys.h"
#include "commands/log.h"
#include "commands/marlin.h"
#include "commands/run.h"
#include "commands/service.h"
#include "commands/wrapped_keys.h"
#include "errors.h"
#include "file_stream.h"
#include "library.h"
#include "quorin_types.h"
#include "quorin_version.h"
#include "service_check.h"
#include "status.h"

namespace quorin_tool {

namespace {

constexpr const char* kFooter =
    R"(The subcommands talk to the service through libquorin (all but log and
whitelist, which read local files); each opens a session of its own and closes
it, except under quorin run, whose lines share one. --service, --timeout,
--json, -v and -q go before the subcommand or after it. Byte-string
arguments are hex digits or @FILE. Results are text for people, or one JSON
object with --json, also for failures and mistakes.

Failures name what happened: no service listening, a service of another user
refused, no answer in time, a connection broken off, a request larger than the
service takes; else the library's status and its origin: "library failure"
for libquorin's own -1 (io-error), -2 (allocation-failed: a heap block, or
the service gave no buffer, as when it cannot be reached), -3 (bad-argument),
"service failure" for a status word of the service (unknown-session,
unknown-key, ...). A session close that fails once the work is done is a
warning: the results stand.

Standard output holds only the tool's results; the library's own diagnostic
lines go to standard error with -v, and nowhere without it.

Exit status: 0 success, 1 failure (a status, a file, a self-test, a service
that cannot be reached), 2 bad usage, 128+N ended by signal N (SIGINT,
SIGTERM and SIGHUP first remove an unfinished output file).

Examples:
  quorin ping
  quorin --help                  this text; quorin SUBCOMMAND --help for each
  quorin --service unix:/tmp/q.sock device-ids --json
  quorin aes-encrypt --key @key.bin --iv 000102030405060708090a0b0c0d0e0f -i in -o out
  quorin run steps.txt           the subcommands of steps.txt in one session
)";

// The options of the tool itself that take a value: the word after them is no subcommand.
bool TakesValue(std::string_view option) { return option == "--service" || option == "--timeout"; }

// CLI11 shows the tool's help for "quorin WORD --help" whatever WORD is, and exits 0.
void RequireKnownSubcommand(const std::vector<std::string>& args, const Registry& registry) {
  // Only the first word that is neither an option nor an option's value is checked. In "--timeout
  // 5 ping" the 5 is stepped over; without that it would be refused as an unknown subcommand. The
  // form "--timeout=5" is a single word and needs no extra step.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "--") {
      return;
    }
    if (word.starts_with('-')) {
      i += TakesValue(word) ? 1 : 0;
      continue;
    }
    if (!registry.Has(word)) {
      throw UsageError("'" + word + "' is not a subcommand; quorin --help lists them");
    }
    return;
  }
}

// The transport's own default when neither --timeout nor QUORIN_SERVICE_TIMEOUT_MS says more.
constexpr std::chrono::milliseconds kDefaultTimeout{30000};

std::chrono::milliseconds TimeoutOfRun(const CommonOptions& options) {
  if (options.timeoutSeconds > 0) {
    // The option is in seconds and may have a fraction: 1.5 becomes 1500 ms.
    return std::chrono::milliseconds{std::llround(options.timeoutSeconds * 1000)};
  }
  // The host platform tells of a malformed value itself, and then uses its default.
  const char* variable = std::getenv("QUORIN_SERVICE_TIMEOUT_MS");
  char* end = nullptr;
  long long ms = variable != nullptr ? std::strtoll(variable, &end, 10) : 0;
  // The whole value has to be a number: "500" is taken, while "500ms" stops at the m and falls
  // back to the default, as does a value without digits. With the variable unset, the first test
  // keeps end, still null, from being read.
  bool wellFormed = variable != nullptr && end != variable && *end == '\0';
  return wellFormed && ms > 0 ? std::chrono::milliseconds{ms} : kDefaultTimeout;
}

// The service of the process: its address checked once, before the first call of the first
// subcommand that needs it, and handed to the library through its variables.
const std::string& PrepareService(const CommonOptions& options) {
  // Under quorin run several subcommands pass through here in one process. The first success
  // settles the address, and later calls return it without looking at their options.
  static std::optional<std::string> prepared;
  if (prepared) {
    return *prepared;
  }
  std::string address = ServiceAddressOfRun(options.service);
  std::chrono::milliseconds timeout = TimeoutOfRun(options);
  // Comes before the setenv calls and before prepared is set, so an address that fails with an
  // exception leaves nothing behind and is checked again on the next call.
  CheckServiceAddress(address, options.service, timeout);
  // Without --service the variable keeps whatever the environment already gave it.
  if (!options.service.empty()) {
    setenv("QUORIN_SERVICE", options.service.c_str(), 1);
  }
  // Set even when the default applies, so that the library waits as long as the check above did.
  setenv("QUORIN_SERVICE_TIMEOUT_MS", std::to_string(timeout.count()).c_str(), 1);
  prepared = address;
  return *prepared;
}

// A failure of the library is named for what the transport saw, when it saw one.
[[noreturn]] void NameFailure(const StatusError& failure, const std::string& address) {
  int32_t status = failure.status();
  if (status == QUORIN_ERR_IO || status == QUORIN_ERR_NOMEM) {
    if (std::optional<std::string> why = TransportFailure(address)) {
      throw UnreachableError(*why, address);
    }
  }
  if (status == QUORIN_ERR_IO || status == QUORIN_ERR_ARG) {
    throw failure;
  }
  throw StatusError(failure, ExplainStatus(failure, address));
}

Value StatusDetails(const StatusError& error) {
  StatusDescription description = DescribeStatus(error.status());
  return {{"operation", error.operation()},
          {"status", error.status()},
          {"origin", OriginName(description.origin)},
          {"name", description.name}};
}

Failure ParseFailure(const CLI::ParseError& error) {
  return {kExitUsage, error.what(), {{"usage", true}}};
}

// --json is an option, but a command line that does not parse has none yet: the word alone asks
// for JSON.
bool AsksForJson(const std::vector<std::string>& args) {
  for (const std::string& word : args) {
    // Words after "--" are plain arguments, so a --json among them does not ask for JSON.
    if (word == "--") {
      break;
    }
    if (word == "--json") {
      return true;
    }
  }
  return false;
}

bool failuresAsJson = false;
bool endedByTheTool = false;

// The library ends the process itself when a reply cannot be finished: the run is then told
// as failed, and why, in the form it asked for. The tool itself ends only by returning from
// RunCommandLine.
void TellWhyTheLibraryEndedTheProcess() {
  const char* operation = LastOperation();
  if (endedByTheTool || operation == nullptr) {
    return;
  }
  std::string address = ServiceAddressOfRun("");
  std::string why = TransportFailure(address).value_or("its FATAL line, shown with -v, says why");
  PrintFailure(failuresAsJson,
               {kExitFailure,
                std::string("the library ended the process during ") + operation + ": " + why,
                {{"operation", operation}, {"address", address}}});
}

// Warnings go with the report: into its JSON object, or onto standard error.
void ShowWarnings(bool json, Report& report) {
  std::vector<std::string> warnings = TakeWarnings();
  if (warnings.empty()) {
    return;
  }
  if (json) {
    report.fields["warnings"] = warnings;
    return;
  }
  for (const std::string& warning : warnings) {
    std::cerr << "quorin: warning: " << warning << std::endl;
  }
}

int ShowParseFailure(CLI::App& app, const CLI::ParseError& error, bool json) {
  // CLI11 also reports --help and --version as a ParseError, with exit code 0. Those are printed
  // as text even with --json and end in success, while its various error codes are all reduced to
  // the usage status.
  if (error.get_exit_code() == 0 || !json) {
    return app.exit(error) == 0 ? kExitSuccess : kExitUsage;
  }
  PrintFailure(true, ParseFailure(error));
  return kExitUsage;
}

}  // namespace

// The registry keeps a reference to app_, so app_ has to live at least as long as the registry
// does.
CommandLine::CommandLine()
    : app_("quorin - inspect and drive the key-control service through libquorin", "quorin"),
      registry_(app_) {
  app_.footer(kFooter);
  app_.set_version_flag("--version", std::string("quorin ") + QUORIN_VERSION);
  // At most one; none is caught below, so that an unknown word is named as such by the parser.
  app_.require_subcommand(0, 1);
  registry_.AddCommonOptions(&app_, true);
  AddServiceCommands(registry_);
  AddAgentCommands(registry_);
  AddKeyCommands(registry_);
  AddWrappedKeyCommands(registry_);
  AddMarlinCommands(registry_);
  AddLogCommand(registry_);
  AddRunCommand(registry_);
}

const Subcommand* CommandLine::Parse(const std::vector<std::string>& args) {
  // Has to run before the parser, which would answer a --help after an unknown word with success.
  RequireKnownSubcommand(args, registry_);
  // CLI11 takes the words last first.
  app_.parse(std::vector<std::string>(args.rbegin(), args.rend()));
  // Null when the line holds options only, since the parser accepts zero subcommands; the caller
  // has to handle it.
  return registry_.Chosen();
}

// Call it only from within a catch block: the bare throw raises the current exception again, and
// without one it ends the process. The std::exception handler has to stay last, because
// std::bad_alloc and the CLI11 errors derive from it and would lose their own treatment.
Failure CurrentFailure() {
  try {
    throw;
  } catch (const LineError& e) {
    // The details arrive as JSON text and get the line number added. The exit status is the one
    // carried by the error, so a mistake in a line can still be told from a failure.
    Value details = Value::parse(e.details());
    details["line"] = e.line();
    return {e.exitStatus(), e.what(), std::move(details)};
  } catch (const StatusError& e) {
    return {kExitFailure, e.what(), StatusDetails(e)};
  } catch (const UsageError& e) {
    return {kExitUsage, e.what(), {{"usage", true}}};
  } catch (const CLI::ParseError& e) {
    return ParseFailure(e);
  } catch (const UnreachableError& e) {
    return {kExitFailure, e.what(), {{"address", e.address()}}};
  } catch (const std::bad_alloc&) {
    return {kExitFailure, "out of memory", Value::object()};
  } catch (const std::exception& e) {
    return {kExitFailure, e.what(), Value::object()};
  }
}

// With --json a failure goes to standard output, where a script already reads its results; as text
// it goes to standard error.
void PrintFailure(bool json, const Failure& failure) {
  if (json) {
    std::cout << ToJson({{"ok", false},
                         {"error", WithFirst("message", failure.message, failure.details)}})
              << std::endl;
  } else {
    std::cerr << "quorin: " << failure.message << std::endl;
  }
}

void PrintReport(bool json, Report& report) {
  ShowWarnings(json, report);
  if (json) {
    std::cout << ToJson(WithFirst("ok", !report.failed, report.fields)) << '\n';
  } else if (!report.written) {
    std::cout << report.text.value_or(ToText(report.fields));
  }
  FlushStandardOutput();
}

Report RunSubcommand(const Subcommand& subcommand, const CommonOptions& options) {
  SetVerbosity(options.verbosity);
  // These subcommands return before any address is checked, so they work with no service running.
  if (!subcommand.usesService) {
    return subcommand.action(options);
  }
  const std::string& address = PrepareService(options);
  // Drops what an earlier subcommand of the same process left, or NameFailure could blame this
  // one's error on an old broken connection.
  ForgetTransportFailure();
  try {
    return subcommand.action(options);
  } catch (const StatusError& e) {
    NameFailure(e, address);
  } catch (const NoAnswerError&) {
    // When the transport knows why no answer came, that reason replaces the general error;
    // otherwise the original exception goes on.
    if (std::optional<std::string> why = TransportFailure(address)) {
      throw UnreachableError(*why, address);
    }
    throw;
  }
}

namespace {

// Parse, run, show, and give the exit status.
int RunWholeCommandLine(int argc, char** argv) {
  SetAsideStandardOutput();
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  bool json = AsksForJson(args);
  failuresAsJson = json;
  std::atexit(TellWhyTheLibraryEndedTheProcess);
  CommandLine commandLine;
  const Subcommand* chosen = nullptr;
  try {
    chosen = commandLine.Parse(args);
  } catch (const CLI::ParseError& e) {
    return ShowParseFailure(commandLine.app(), e, json);
  } catch (const UsageError& e) {
    PrintFailure(json, {kExitUsage, e.what(), {{"usage", true}}});
    return kExitUsage;
  }
  if (chosen == nullptr) {
    if (json) {
      PrintFailure(true, {kExitUsage, "a subcommand is required", {{"usage", true}}});
    } else {
      std::cerr << "quorin: a subcommand is required\nRun with --help for more information.\n";
    }
    return kExitUsage;
  }
  const CommonOptions& options = commandLine.common();
  failuresAsJson = options.json;
  try {
    Report report = RunSubcommand(*chosen, options);
    PrintReport(options.json, report);
    return report.failed ? kExitFailure : kExitSuccess;
  } catch (...) {
    Failure failure = CurrentFailure();
    PrintFailure(options.json, failure);
    return failure.exitStatus;
  }
}

}  // namespace

int RunCommandLine(int argc, char** argv) {
  int status = RunWholeCommandLine(argc, argv);
  endedByTheTool = true;
  return status;
}

}  // namespace quorin_tool
