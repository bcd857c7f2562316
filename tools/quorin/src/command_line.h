// The command line of quorin: its subcommands and the options common to them all, and how one
// command line (the program's own, or a line of quorin run) is checked, parsed and run, its
// result or its failure shown as text or as JSON.
#ifndef QUORIN_TOOLS_QUORIN_COMMAND_LINE_H_
#define QUORIN_TOOLS_QUORIN_COMMAND_LINE_H_

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "json.h"
#include "subcommand_registry.h"

namespace quorin_tool {

class CommandLine {
 public:
  CommandLine();
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;

  // Parse parses args (without the program's name) and gives the subcommand chosen, or nullptr.
  // Throws UsageError for a word where a subcommand belongs that names none (also with --help),
  // and CLI::ParseError for what CLI11 finds.
  const Subcommand* Parse(const std::vector<std::string>& args);
  const CommonOptions& common() const { return registry_.common(); }
  CLI::App& app() { return app_; }

 private:
  CLI::App app_;
  Registry registry_;
};

// What a failure shows: its exit status, its message and, for --json, its details.
struct Failure {
  int exitStatus;
  std::string message;
  Value details;
};

// CurrentFailure describes the exception being handled; only within a catch block.
Failure CurrentFailure();

void PrintFailure(bool json, const Failure& failure);
void PrintReport(bool json, Report& report);

// RunSubcommand runs subcommand with options; when it talks to the service, a failure that the
// transport can explain is named for what it was (no service, a refused peer, no answer, ...).
Report RunSubcommand(const Subcommand& subcommand, const CommonOptions& options);

// RunCommandLine is the whole of quorin: parse, run, show, and give the exit status.
int RunCommandLine(int argc, char** argv);

}  // namespace quorin_tool

#endif  // QUORIN_TOOLS_QUORIN_COMMAND_LINE_H_
