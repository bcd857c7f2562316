// The library's debug log, read where the library writes it.
#include "commands/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "errors.h"
#include "file_stream.h"
#include "log_tail.h"
#include "subcommand_registry.h"

namespace quorin_tool {

namespace {

constexpr const char* kLogVariable = "QUORIN_LOG_FILE";

struct LogOptions {
  std::string file;  // empty: where the library of this run logs
  size_t lines = 20;
  bool follow = false;
};

// Where a library on this host logs: QUORIN_LOG_FILE when set, else the path built in. The
// library ignores the variable in set-user-ID programs, and so does this.
std::string LibraryLogFile() {
  const char* chosen = secure_getenv(kLogVariable);
  return chosen != nullptr && *chosen != '\0' ? chosen : QUORIN_TOOL_LOG_FILE;
}

// What a user can do about a log that is not there: the library creates the file, but only in
// a folder that exists.
std::string HowToGetALog(const std::string& path, int error) {
  if (error != ENOENT) {
    return "";
  }
  std::string folder = FolderOf(path);
  std::string variable = std::string(kLogVariable);
  struct stat status {};
  if (stat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
    return "; nothing has been logged there yet (the library writes a line on each failure; " +
           variable + " may have sent it elsewhere)";
  }
  return "; the library logs only into a folder that exists: create " + folder +
         " (writable by the programs that use libquorin), or set " + variable +
         " to a file in an existing folder, for those programs and for quorin log";
}

LogTail ReadLog(const std::string& file, size_t lines) {
  try {
    return ReadLastLines(file, lines);
  } catch (const LogOpenError& e) {
    throw ToolError(e.what() + HowToGetALog(file, e.error()));
  }
}

Report Log(LogOptions options) {
  if (options.file.empty()) {
    options.file = LibraryLogFile();
  }
  LogTail tail = ReadLog(options.file, options.lines);
  if (!options.follow) {
    Value lines = tail.lines;
    std::string text;
    for (const std::string& line : tail.lines) {
      text += EscapeControlBytes(line) + "\n";
    }
    return {.fields = {{"file", options.file}, {"lines", std::move(lines)}},
            .text = std::move(text)};
  }
  for (const std::string& line : tail.lines) {
    std::cout << EscapeControlBytes(line) << '\n';
  }
  std::cout.flush();
  // Runs until the user interrupts it, as tail -f does.
  LogFollower follower(options.file, tail.end);
  follower.Run(
      [](std::string_view text) {
        std::cout << EscapeControlBytes(text);
        std::cout.flush();
      },
      [] { return static_cast<bool>(std::cout); }, StandardOutputDescriptor());
  return {.written = true};
}

}  // namespace

void AddLogCommand(Registry& registry) {
  auto options = registry.Values<LogOptions>();
  CLI::App* command = registry.Add(
      "log", "Print the newest lines of libquorin's debug log",
      "  quorin log                       the last 20 lines\n"
      "  quorin log -n 100 --file /tmp/velmora_log.txt\n"
      "  quorin log --follow              and keep printing what is appended (Ctrl-C ends)\n",
      [options](const CommonOptions&) { return Log(*options); }, ServiceUse::kLocal);
  command
      ->add_option(
          "--file", options->file,
          std::string("The log file; default: $") + kLogVariable + ", else " + QUORIN_TOOL_LOG_FILE)
      ->type_name("FILE");
  command
      ->add_option("-n,--lines", options->lines, "How many lines (0 or more)")
      // An unsigned option would take -5 as a huge count.
      ->check(CLI::Validator(
          [](const std::string& value) {
            return value.starts_with('-') ? "a count of 0 or more is needed, not " + value
                                          : std::string();
          },
          ""))
      ->check(NumberCheck(NumberKind::kWhole))
      ->type_name("N")
      ->capture_default_str();
  CLI::Option* follow =
      command->add_flag("-f,--follow", options->follow, "Keep printing what is appended");
  follow->excludes(command->get_option("--json"));
}

}  // namespace quorin_tool
