/*
 * Gives a test its own properties: writes them to a uniquely named temporary file, then points
 * QUORIN_PROPERTIES at it, and undoes both on destruction.
 */
#include "properties_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace quorin::test {

PropertiesFile::PropertiesFile(const std::string& contents) {
  std::string pattern = ::testing::TempDir() + "quorin-properties-XXXXXX";
  // mkstemp fills in the name inside pattern.
  const int fd = mkstemp(pattern.data());
  EXPECT_GE(fd, 0);
  close(fd);
  path_ = pattern;
  Rewrite(contents);
  setenv("QUORIN_PROPERTIES", path_.c_str(), 1);
}

PropertiesFile::~PropertiesFile() {
  unsetenv("QUORIN_PROPERTIES");
  std::remove(path_.c_str());
}

void PropertiesFile::Rewrite(const std::string& contents) const {
  std::ofstream(path_, std::ios::trunc) << contents;
}

}  // namespace quorin::test
