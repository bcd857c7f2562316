#include "subcommand_registry.h"

#include "errors.h"
#include "output_file.h"

namespace quorin_tool {

CLI::App* Registry::Add(const std::string& name, const std::string& description,
                        const std::string& examples, Action action, ServiceUse use) {
  CLI::App* command = app_.add_subcommand(name, description);
  command->footer("Examples:\n" + examples);
  command->add_flag("--json", common_.json, "Print the result as one JSON object, for scripts");
  bool usesService = use == ServiceUse::kUsesService;
  if (usesService) {
    command
        ->add_option("--service", common_.service,
                     "Where the service listens (unix:PATH, tcp:HOST:PORT, rpcbind[:HOST]); "
                     "default: $QUORIN_SERVICE, else the user's default socket")
        ->type_name("ADDRESS");
    command
        ->add_option("--timeout", common_.timeoutSeconds,
                     "How long each call waits for the service's reply; default: "
                     "$QUORIN_SERVICE_TIMEOUT_MS, else 30 s")
        ->check(CLI::Range(0.001, 2147483.0))
        ->type_name("SECONDS");
  }
  subcommands_.emplace(command, Subcommand{std::move(action), usesService});
  return command;
}

const Subcommand* Registry::Chosen() const {
  for (const CLI::App* command : app_.get_subcommands()) {
    auto found = subcommands_.find(command);
    if (found != subcommands_.end()) {
      return &found->second;
    }
  }
  return nullptr;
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
  if (output.empty()) {
    fields[key] = shown;
    return {.fields = std::move(fields), .text = shown.ends_with('\n') ? shown : shown + "\n"};
  }
  if (output == "-" && common.json) {
    throw UsageError("--json and --output - would both write to standard output");
  }
  WriteOutput(output, data);
  fields["bytes"] = data.size();
  fields["output"] = output;
  return {.fields = std::move(fields), .written = output == "-"};
}

std::string DerOutput(const CommonOptions& common, const std::string& format,
                      const std::string& output) {
  // With --json the DER goes into the JSON object, as hex.
  return output.empty() && format == "der" && !common.json ? "-" : output;
}

}  // namespace quorin_tool
