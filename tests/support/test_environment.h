// Environment variables set for one test, and temporary folders.
#ifndef QUORIN_TESTS_SUPPORT_TEST_ENVIRONMENT_H_
#define QUORIN_TESTS_SUPPORT_TEST_ENVIRONMENT_H_

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace quorin::test {

// Sets (or, with nullopt, removes) an environment variable for its lifetime.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      old_ = old;
    }
    Apply(value);
  }
  ~ScopedEnv() { Apply(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void Apply(const std::optional<std::string>& value) {
    if (value) {
      setenv(name_, value->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

// A fresh folder under the system's temporary folder, removed with everything in it by the
// process that made it: a forked child that exits (a death test) leaves it to its parent. Short,
// so that socket paths fit.
class TempDir {
 public:
  TempDir() : owner_(getpid()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorin-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp " + pattern);
    }
    path_ = pattern;
  }
  ~TempDir() {
    if (getpid() != owner_) {
      return;
    }
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  pid_t owner_;
  std::filesystem::path path_;
};

}  // namespace quorin::test

#endif  // QUORIN_TESTS_SUPPORT_TEST_ENVIRONMENT_H_
