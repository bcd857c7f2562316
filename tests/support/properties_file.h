// System properties of a test's own.
#ifndef QUORIN_TESTS_SUPPORT_PROPERTIES_FILE_H_
#define QUORIN_TESTS_SUPPORT_PROPERTIES_FILE_H_

#include <string>

namespace quorin::test {

// A temporary properties file, named by QUORIN_PROPERTIES while the object lives.
class PropertiesFile {
 public:
  explicit PropertiesFile(const std::string& contents);
  ~PropertiesFile();
  PropertiesFile(const PropertiesFile&) = delete;
  PropertiesFile& operator=(const PropertiesFile&) = delete;

  void Rewrite(const std::string& contents) const;

 private:
  std::string path_;
};

}  // namespace quorin::test

#endif  // QUORIN_TESTS_SUPPORT_PROPERTIES_FILE_H_
