// The library's debug log, read where the library writes it.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "command.h"
#include "log_tail.h"

namespace quorin_tool {

namespace {

struct LogOptions {
  std::string file = QUORIN_TOOL_LOG_FILE;
  size_t lines = 20;
  bool follow = false;
};

constexpr auto kFollowInterval = std::chrono::milliseconds(200);

Report Log(const LogOptions& options) {
  LogTail tail = ReadLastLines(options.file, options.lines);
  if (!options.follow) {
    Value::Array lines(tail.lines.begin(), tail.lines.end());
    std::string text;
    for (const std::string& line : tail.lines) {
      text += line + "\n";
    }
    return {.fields = {{"file", options.file}, {"lines", std::move(lines)}},
            .text = std::move(text)};
  }
  for (const std::string& line : tail.lines) {
    std::cout << line << '\n';
  }
  std::cout.flush();
  // Runs until the user interrupts it, as tail -f does.
  LogFollower follower(options.file, tail.end);
  follower.Run(
      [](std::string_view text) {
        std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
        std::cout.flush();
      },
      [] { return static_cast<bool>(std::cout); }, kFollowInterval);
  return {.written = true};
}

}  // namespace

void AddLogCommand(Registry& registry) {
  auto options = std::make_shared<LogOptions>();
  CLI::App* command = registry.Add(
      "log", "Print the newest lines of libquorin's debug log",
      "  quorin log                       the last 20 lines\n"
      "  quorin log -n 100 --file /tmp/velmora_log.txt\n"
      "  quorin log --follow              and keep printing what is appended (Ctrl-C ends)\n",
      [options](const CommonOptions&) { return Log(*options); });
  command->add_option("--file", options->file, "The log file")
      ->type_name("FILE")
      ->capture_default_str();
  command->add_option("-n,--lines", options->lines, "How many lines")
      ->type_name("N")
      ->capture_default_str();
  CLI::Option* follow =
      command->add_flag("-f,--follow", options->follow, "Keep printing what is appended");
  follow->excludes(command->get_option("--json"));
}

}  // namespace quorin_tool
