/*
 * Registers subcommands with CLI11 and gives them their shared options, all bound to the one
 * common_ object. Add records each command with its action, the parser then fills common_, and
 * Chosen finds the record of the command that was parsed. The free functions below build options
 * and number checks, and DataReport turns a result into a report, writing the output file on the
 * way.
 */
#include "subcommand_registry.h"

#include <algorithm>

#include "errors.h"
#include "output_file.h"

namespace quorin_tool {

Registry::Registry(CLI::App& app) : app_(app) {
  // Clears the values of an earlier parse, so that one app can parse several command lines. The
  // callbacks capture this, so the registry must outlive any parsing by the app.
  app_.preparse_callback([this](size_t) {
    // Assigned in place: the options hold references to the fields of common_, which must stay
    // where they are.
    common_ = {};
    for (const std::function<void()>& reset : resets_) {
      reset();
    }
  });
}

CLI::App* Registry::Add(const std::string& name, const std::string& description,
                        const std::string& examples, Action action, ServiceUse use) {
  CLI::App* command = app_.add_subcommand(name, description);
  command->footer("Examples:\n" + examples);
  bool usesService = use == ServiceUse::kUsesService;
  AddCommonOptions(command, usesService);
  subcommands_.emplace(command, Subcommand{std::move(action), usesService});
  return command;
}

void Registry::AddCommonOptions(CLI::App* app, bool service) {
  app->add_flag("--json", common_.json, "Print the result as one JSON object, for scripts");
  CLI::Option* verbose = app->add_flag_callback(
      "-v,--verbose", [this] { common_.verbosity = 1; },
      "Also tell each library operation, its status and its time, on standard error");
  CLI::Option* quiet = app->add_flag_callback(
      "-q,--quiet", [this] { common_.verbosity = -1; },
      "Tell nothing but the result or the failure: no library diagnostics, no progress bar");
  // Both options set the same field, so giving both is made an error rather than letting one win.
  verbose->excludes(quiet);
  if (!service) {
    return;
  }
  app->add_option("--service", common_.service,
                  "Where the service listens (unix:PATH, tcp:HOST:PORT, rpcbind[:HOST]); "
                  "default: $QUORIN_SERVICE, else the user's default socket")
      ->type_name("ADDRESS");
  // Both checks must pass: the first refuses forms such as "1e3" or "-1", the second bounds the
  // value from 1 ms to 2147483000 ms.
  app->add_option("--timeout", common_.timeoutSeconds,
                  "How long each call waits for the service's reply; default: "
                  "$QUORIN_SERVICE_TIMEOUT_MS, else 30 s")
      ->check(NumberCheck(NumberKind::kDecimal))
      ->check(CLI::Range(0.001, 2147483.0))
      ->type_name("SECONDS");
}

bool Registry::Has(const std::string& name) const {
  for (const auto& [command, subcommand] : subcommands_) {
    if (command->get_name() == name) {
      return true;
    }
  }
  return false;
}

const Subcommand* Registry::Chosen() const {
  // Without arguments, get_subcommands gives the commands that were parsed, not all that are
  // registered.
  for (const CLI::App* command : app_.get_subcommands()) {
    auto found = subcommands_.find(command);
    if (found != subcommands_.end()) {
      return &found->second;
    }
  }
  return nullptr;
}

CLI::Validator NumberCheck(NumberKind kind) {
  return CLI::Validator(
      [kind](const std::string& value) {
        bool whole = kind == NumberKind::kWhole;
        const char* allowed = whole ? "0123456789" : "0123456789.";
        // An empty string from the validator means accepted. As a decimal, "1.5" and ".5" pass,
        // while "." has no digit and "1.2.3" has two points; as a whole number "1.5" fails too.
        bool digits = !value.empty() && value.find_first_not_of(allowed) == std::string::npos &&
                      value.find_first_of("0123456789") != std::string::npos &&
                      std::count(value.begin(), value.end(), '.') <= 1;
        return digits ? std::string()
                      : "'" + value + "' is not a number" +
                            (whole ? " (a whole number, in decimal)" : " (in decimal)");
      },
      "");
}

CLI::Option* AddBytesOption(CLI::App* app, const std::string& name, std::string& value,
                            const std::string& description) {
  return app->add_option(name, value, description + " (hex digits, or @FILE for its bytes)")
      ->type_name("HEX|@FILE");
}

CLI::Option* AddOutputOption(CLI::App* app, std::string& path, const std::string& what) {
  return app->add_option("-o,--output", path, "Write " + what + " to FILE ('-': standard output)")
      ->type_name("FILE");
}

Report DataReport(const CommonOptions& common, const std::string& output, const std::string& key,
                  const Bytes& data, const std::string& shown, Value fields) {
  // Without an output the shown form goes into both the JSON field and the text, which gets a line
  // feed unless it already ends in one, as PEM does.
  if (output.empty()) {
    fields[key] = shown;
    return {.fields = std::move(fields), .text = shown.ends_with('\n') ? shown : shown + "\n"};
  }
  // Checked before WriteOutput, so that nothing has been written when the combination is refused.
  if (output == "-" && common.json) {
    throw UsageError("--json and --output - would both write to standard output");
  }
  WriteOutput(output, data);
  fields["bytes"] = data.size();
  fields["output"] = output;
  // Set only when the data itself went to standard output, not when it went to a file.
  return {.fields = std::move(fields), .written = output == "-"};
}

// DER without an output option or --json goes raw to standard output, as "-". PEM in the same case
// keeps the empty output, so DataReport shows it as text; an explicit output is returned
// unchanged.
std::string DerOutput(const CommonOptions& common, const std::string& format,
                      const std::string& output) {
  // With --json the DER goes into the JSON object, as hex.
  return output.empty() && format == "der" && !common.json ? "-" : output;
}

}  // namespace quorin_tool
