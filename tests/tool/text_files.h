// Whole files as text, for the tool's inputs and outputs.
#ifndef QUORIN_TESTS_TOOL_TEXT_FILES_H_
#define QUORIN_TESTS_TOOL_TEXT_FILES_H_

#include <fstream>
#include <iterator>
#include <string>

namespace quorin_tool::test {

inline std::string ReadText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

inline void WriteText(const std::string& path, const std::string& text,
                      std::ios::openmode mode = std::ios::trunc) {
  std::ofstream(path, std::ios::binary | mode) << text;
}

}  // namespace quorin_tool::test

#endif  // QUORIN_TESTS_TOOL_TEXT_FILES_H_
