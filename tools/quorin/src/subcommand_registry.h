// How a subcommand is declared and what it hands back for output.
#ifndef QUORIN_TOOLS_QUORIN_SUBCOMMAND_REGISTRY_H_
#define QUORIN_TOOLS_QUORIN_SUBCOMMAND_REGISTRY_H_

#include <CLI/CLI.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bytes.h"
#include "json.h"

namespace quorin_tool {

// What a subcommand found, shown by main as JSON (--json) or as text.
struct Report {
  Value fields = Value::object();
  // Shown to people instead of the fields, when the fields read poorly as text.
  std::optional<std::string> text{};
  // The result already went to standard output (data of aes-decrypt, say): nothing more to show.
  bool written = false;
  // A command that ran but found a failure (a self-test that did not pass) exits with 1.
  bool failed = false;
};

class SharedSession;

// The options that every subcommand takes (--service and --timeout only those that talk to the
// service), and what quorin run shares between its lines.
struct CommonOptions {
  bool json = false;
  std::string service;
  double timeoutSeconds = 0;  // 0: not given
  int verbosity = 0;          // -q: -1, -v: 1
  // Within quorin run: the run's session, and whether standard input holds the run's lines.
  SharedSession* session = nullptr;
  bool standardInputTaken = false;
};

using Action = std::function<Report(const CommonOptions&)>;

// What a subcommand does, and whether it talks to the service (the log and the whitelist do not).
struct Subcommand {
  Action action;
  bool usesService = true;
};

enum class ServiceUse { kUsesService, kLocal };

// The subcommands of one command line. One registry parses every line of quorin run in turn, so
// each parse starts from the options as declared: what a line gave does not stay for the next.
class Registry {
 public:
  explicit Registry(CLI::App& app);

  // Add declares a subcommand with its one-line description, the examples shown at the end of
  // its --help, and what it does. The caller adds its own options to the returned app.
  CLI::App* Add(const std::string& name, const std::string& description,
                const std::string& examples, Action action,
                ServiceUse use = ServiceUse::kUsesService);

  // AddCommonOptions adds --json, -v and -q, and with service --service and --timeout, to app:
  // to every subcommand, and to the tool itself, before the subcommand.
  void AddCommonOptions(CLI::App* app, bool service);

  // Values gives the storage of a subcommand's options. What it holds when the first parse
  // starts (the defaults set after this call included) is what every later parse starts from.
  template <typename T>
  std::shared_ptr<T> Values() {
    auto values = std::make_shared<T>();
    resets_.emplace_back([values, declared = std::optional<T>()]() mutable {
      if (declared) {
        *values = *declared;
      } else {
        declared = *values;
      }
    });
    return values;
  }

  const CommonOptions& common() const { return common_; }
  // The subcommand that the command line chose, if any.
  const Subcommand* Chosen() const;
  bool Has(const std::string& name) const;

 private:
  CLI::App& app_;
  CommonOptions common_;
  std::map<const CLI::App*, Subcommand> subcommands_;
  std::vector<std::function<void()>> resets_;
};

// What a numeric option takes: a decimal number that CLI11 would otherwise call out of range.
enum class NumberKind { kWhole, kDecimal };
CLI::Validator NumberCheck(NumberKind kind);

// Byte-string options, read as hex or @FILE once parsed.
CLI::Option* AddBytesOption(CLI::App* app, const std::string& name, std::string& value,
                            const std::string& description);

// Where the binary results of a subcommand go: "-o FILE", or shown in the report.
CLI::Option* AddOutputOption(CLI::App* app, std::string& path, const std::string& what);

// DataReport writes a binary result to output when one was named ("-" is standard output, which
// then cannot carry JSON as well); otherwise it shows the result as shown (PEM text, or hex), to
// people as it is and to scripts under key.
Report DataReport(const CommonOptions& common, const std::string& output, const std::string& key,
                  const Bytes& data, const std::string& shown, Value fields);

// DerOutput is where a certificate or key in format goes: output when one was named, else
// standard output for DER (binary, as openssl writes it), else nowhere (shown in the report).
std::string DerOutput(const CommonOptions& common, const std::string& format,
                      const std::string& output);

}  // namespace quorin_tool

#endif  // QUORIN_TOOLS_QUORIN_SUBCOMMAND_REGISTRY_H_
