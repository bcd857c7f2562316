#include "log_capture.h"

#include <stdlib.h>

#include <fstream>
#include <regex>

#include "test_environment.h"

namespace quorin::test {

namespace {

#ifdef __ANDROID__
// A device build of the library reads no environment: the test program's build names the file.
const std::string& ProcessLogFile() {
  static const std::string path = QUORIN_LOG_FILE;
  return path;
}
#else
// Each test process logs to a file of its own, removed when the process ends, so that test
// processes can run side by side.
const std::string& ProcessLogFile() {
  static const TempDir folder;
  static const std::string path = folder.File("quorin.log");
  return path;
}
#endif

}  // namespace

LogCapture::LogCapture() {
  // This also takes the place of a log chosen in the developer's environment.
  setenv("QUORIN_LOG_FILE", ProcessLogFile().c_str(), 1);
  std::ofstream(ProcessLogFile(), std::ios::trunc);
}

std::vector<std::string> LogCapture::RawLines() const {
  std::vector<std::string> lines;
  std::ifstream in(ProcessLogFile());
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> LogCapture::Lines() const {
  std::vector<std::string> lines = RawLines();
  for (std::string& line : lines) {
    // "HH:MM:SS.mmm: " is 14 characters.
    line = line.size() >= 14 ? line.substr(14) : line;
  }
  return lines;
}

std::string WithoutLineNumbers(const std::string& line) {
  static const std::regex kStep(R"(^(\S+)\((\d+)\) : (\S+)\(\2\) (error|end)(.*)$)");
  std::smatch match;
  if (!std::regex_match(line, match, kStep)) {
    return line;
  }
  return match[1].str() + " : " + match[3].str() + " " + match[4].str() + match[5].str();
}

std::vector<std::string> LogSteps(const LogCapture& log) {
  std::vector<std::string> steps;
  for (const std::string& line : log.Lines()) {
    steps.push_back(WithoutLineNumbers(line));
  }
  return steps;
}

}  // namespace quorin::test
