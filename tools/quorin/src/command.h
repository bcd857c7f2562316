// How a subcommand is declared and what it hands back for output.
#ifndef QUORIN_TOOLS_QUORIN_COMMAND_H_
#define QUORIN_TOOLS_QUORIN_COMMAND_H_

#include <CLI/CLI.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "bytes.h"
#include "json.h"

namespace quorin_tool {

// What a subcommand found, shown by main as JSON (--json) or as text.
struct Report {
  Value::Object fields{};
  // Shown to people instead of the fields, when the fields read poorly as text.
  std::optional<std::string> text{};
  // The result already went to standard output (data of aes-decrypt, say): nothing more to show.
  bool written = false;
  // A command that ran but found a failure (a self-test that did not pass) exits with 1.
  bool failed = false;
};

// The options that every subcommand takes.
struct CommonOptions {
  bool json = false;
  std::string service;
};

using Action = std::function<Report(const CommonOptions&)>;

class Registry {
 public:
  explicit Registry(CLI::App& app) : app_(app) {}

  // Add declares a subcommand with its one-line description, the examples shown at the end of
  // its --help, and what it does. The caller adds its own options to the returned app.
  CLI::App* Add(const std::string& name, const std::string& description,
                const std::string& examples, Action action);

  const CommonOptions& common() const { return common_; }
  // The action of the subcommand that the command line chose, if any.
  const Action* Chosen() const;

 private:
  CLI::App& app_;
  CommonOptions common_;
  std::map<const CLI::App*, Action> actions_;
};

// Byte-string options, read as hex or @FILE once parsed.
CLI::Option* AddBytesOption(CLI::App* app, const std::string& name, std::string& value,
                            const std::string& description);

// Where the binary results of a subcommand go: "-o FILE", or shown in the report.
CLI::Option* AddOutputOption(CLI::App* app, std::string& path, const std::string& what);

// DataReport writes a binary result to output when one was named ("-" is standard output, which
// then cannot carry JSON as well); otherwise it shows the result as shown (PEM text, or hex), to
// people as it is and to scripts under key.
Report DataReport(const CommonOptions& common, const std::string& output, const std::string& key,
                  const Bytes& data, const std::string& shown, Value::Object fields);

void AddServiceCommands(Registry& registry);
void AddAgentCommands(Registry& registry);
void AddKeyCommands(Registry& registry);
void AddMarlinCommands(Registry& registry);
void AddLogCommand(Registry& registry);

}  // namespace quorin_tool

#endif  // QUORIN_TOOLS_QUORIN_COMMAND_H_
