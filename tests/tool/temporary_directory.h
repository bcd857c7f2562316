// A private temporary directory for one test, removed with everything in it.
#ifndef QUORIN_TESTS_TOOL_TEMPORARY_DIRECTORY_H_
#define QUORIN_TESTS_TOOL_TEMPORARY_DIRECTORY_H_

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace quorin_tool_test {

// Makes a uniquely named folder on construction and deletes it with its contents on destruction,
// so a test can leave files behind. Copying is deleted because two owners would remove the same
// folder. The free functions read and write whole files in binary mode, so bytes pass unchanged.
class TemporaryDirectory {
 public:
  TemporaryDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorin-tool-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X in place, so path_ is taken from pattern only
    // afterwards.
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp");
    }
    path_ = pattern;
  }
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  ~TemporaryDirectory() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  const std::filesystem::path& path() const { return path_; }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline std::string ReadText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

inline void WriteText(const std::string& path, const std::string& text,
                      std::ios::openmode mode = std::ios::trunc) {
  std::ofstream(path, std::ios::binary | mode) << text;
}

}  // namespace quorin_tool_test

#endif  // QUORIN_TESTS_TOOL_TEMPORARY_DIRECTORY_H_
