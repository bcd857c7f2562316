#include "log_capture.h"

#include <stdlib.h>

#include <fstream>
#include <regex>

namespace quorin_test {

LogCapture::LogCapture() {
  // A log chosen in the developer's environment would take the lines that the tests read.
  unsetenv("QUORIN_LOG_FILE");
  std::ofstream(QUORIN_TEST_LOG_FILE, std::ios::trunc);
}

std::vector<std::string> LogCapture::RawLines() const {
  std::vector<std::string> lines;
  std::ifstream in(QUORIN_TEST_LOG_FILE);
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

}  // namespace quorin_test
