// quorin run FILE: subcommands, one a line as typed after quorin, run in order in one session, so
// that a key that one line sets up under a name serves the later lines.
#include "commands/run.h"

#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "command_line.h"
#include "errors.h"
#include "file_stream.h"
#include "library.h"
#include "subcommand_registry.h"

namespace quorin_tool {

namespace {

// More than anyone writes by hand; what /dev/zero or a runaway generator gives is refused.
constexpr size_t kMaxRunFileBytes = 1 << 20;

struct Line {
  int number;
  std::vector<std::string> words;
};

[[noreturn]] void LineUsageError(int number, const std::string& message) {
  throw UsageError("line " + std::to_string(number) + ": " + message);
}

// The text of a quoted word from after its opening quote; at ends after the closing one. Within
// double quotes a backslash keeps the next character, as in the shell; single quotes keep all.
std::string Quoted(std::string_view text, size_t& at, char quote, int number) {
  std::string word;
  while (at < text.size() && text[at] != quote) {
    if (quote == '"' && text[at] == '\\' && at + 1 < text.size()) {
      ++at;
    }
    word.push_back(text[at++]);
  }
  if (at == text.size()) {
    LineUsageError(number, std::string("a ") + quote + " quote is not closed");
  }
  ++at;
  return word;
}

// The words of a line as a shell splits them, without expanding anything: blanks separate them,
// quotes and a backslash keep blanks in them, and # at the start of a word begins a comment.
std::vector<std::string> SplitWords(std::string_view text, int number) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  for (size_t at = 0; at < text.size();) {
    char c = text[at];
    if (c == ' ' || c == '\t' || c == '\r') {
      if (inWord) {
        words.push_back(std::move(word));
        word.clear();
      }
      inWord = false;
      ++at;
      continue;
    }
    if (c == '#' && !inWord) {
      break;
    }
    inWord = true;
    ++at;
    if (c == '\'' || c == '"') {
      word += Quoted(text, at, c, number);
    } else if (c == '\\' && at < text.size()) {
      word.push_back(text[at++]);
    } else {
      word.push_back(c);
    }
  }
  if (inWord) {
    words.push_back(std::move(word));
  }
  return words;
}

std::vector<Line> ReadLines(const std::string& file) {
  InputFile input(file);
  std::vector<Line> lines;
  std::string text;
  size_t total = 0;
  for (int number = 1; std::getline(input.stream(), text); ++number) {
    total += text.size() + 1;
    if (total > kMaxRunFileBytes) {
      throw UsageError(file + " holds more than " + std::to_string(kMaxRunFileBytes) +
                       " bytes; a run file is lines of subcommands");
    }
    std::vector<std::string> words = SplitWords(text, number);
    if (!words.empty()) {
      lines.push_back({number, std::move(words)});
    }
  }
  return lines;
}

// Parses a line into commandLine and gives its subcommand; every mistake names the line.
const Subcommand& ParseLine(CommandLine& commandLine, const Line& line) {
  const Subcommand* chosen = nullptr;
  try {
    chosen = commandLine.Parse(line.words);
  } catch (const CLI::ParseError& e) {
    LineUsageError(line.number,
                   e.get_exit_code() == 0 ? "--help and --version have no place here" : e.what());
  } catch (const UsageError& e) {
    LineUsageError(line.number, e.what());
  }
  if (chosen == nullptr) {
    LineUsageError(line.number, "a subcommand is needed");
  }
  if (line.words.front() == "run" || commandLine.app().got_subcommand("run")) {
    LineUsageError(line.number, "run does not run inside a run");
  }
  const CommonOptions& given = commandLine.common();
  if (!given.service.empty() || given.timeoutSeconds > 0) {
    LineUsageError(line.number, "--service and --timeout go before run, for the whole run");
  }
  return *chosen;
}

// A line's options: its own, with the service, the session and the output of the run.
CommonOptions LineOptions(const CommonOptions& line, const CommonOptions& run,
                          SharedSession& session, bool readsStandardInput) {
  CommonOptions options = run;
  options.json = run.json || line.json;
  options.verbosity = line.verbosity != 0 ? line.verbosity : run.verbosity;
  options.session = &session;
  options.standardInputTaken = readsStandardInput;
  return options;
}

void RunLine(CommandLine& commandLine, const Line& line, const CommonOptions& run,
             SharedSession& session, bool readsStandardInput) {
  const Subcommand& subcommand = ParseLine(commandLine, line);
  CommonOptions options = LineOptions(commandLine.common(), run, session, readsStandardInput);
  try {
    Report report = RunSubcommand(subcommand, options);
    PrintReport(options.json, report);
    if (report.failed) {
      throw ToolError("the subcommand found a failure");
    }
  } catch (...) {
    Failure failure = CurrentFailure();
    throw LineError(line.number, failure.exitStatus,
                    "line " + std::to_string(line.number) + ": " + failure.message,
                    ToJson(failure.details));
  }
}

Report Run(const CommonOptions& common, const std::string& file) {
  if (common.session != nullptr) {
    throw UsageError("run does not run inside a run");
  }
  std::vector<Line> lines = ReadLines(file);
  // One parser for all the lines: building it costs more than most lines' work.
  CommandLine commandLine;
  // Every line is checked before the first one runs, so that a mistake on the last line does not
  // leave the first ones done.
  for (const Line& line : lines) {
    ParseLine(commandLine, line);
  }
  SharedSession session;
  for (const Line& line : lines) {
    RunLine(commandLine, line, common, session, file == "-");
  }
  session.Close();
  return {.fields = {{"lines", lines.size()}}, .written = true};
}

}  // namespace

void AddRunCommand(Registry& registry) {
  auto file = registry.Values<std::string>();
  CLI::App* command = registry.Add(
      "run",
      "Run the subcommands of FILE, one a line as typed after quorin, in order and in one "
      "session",
      "  quorin run steps.txt\n"
      "  quorin --service unix:/tmp/q.sock run - <<'EOF'\n"
      "  # one AES key, set up once under a name, for two files\n"
      "  aes-encrypt --key-name k --key @key.bin --iv @iv1.bin -i a.txt -o a.enc\n"
      "  aes-encrypt --key-name k --iv @iv2.bin -i b.txt -o b.enc\n"
      "  EOF\n",
      [file](const CommonOptions& common) { return Run(common, *file); }, ServiceUse::kLocal);
  command->add_option("FILE", *file, "The file of subcommands ('-': standard input)")->required();
  command->footer(command->get_footer() +
                  "\n'#' starts a comment; quotes and backslashes work as in the shell, with\n"
                  "nothing expanded. Every line is checked before the first one runs; the run\n"
                  "stops at the first line that fails, naming it. A key set up under --key-name\n"
                  "(or --kek-name, or imported) stays for the later lines, where naming it\n"
                  "is enough. --service and --timeout go before run and hold for every line.\n");
}

}  // namespace quorin_tool
