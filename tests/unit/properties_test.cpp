// The host's system properties: build.prop-style lines, the last definition winning, values cut to
// Android's limit so that host and device agree.
#include <cutils/properties.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "properties_file.h"

namespace quorin::test {
namespace {

// Drives property_get through Get, which turns the C call's buffer and return value into a Got
// that the tests can compare. The tests supply their text through a PropertiesFile, except the one
// about unreadable files, which points QUORIN_PROPERTIES at awkward paths itself. Text and length
// are checked separately because the call reports them separately.
struct Got {
  std::string value;
  int length;
};

Got Get(const char* key, const char* defaultValue = nullptr) {
  // The 16 spare bytes and the 'x' fill make a missing terminator or a value running past the
  // limit show up as wrong text, and strnlen keeps the scan inside the array.
  char value[PROPERTY_VALUE_MAX + 16];
  std::memset(value, 'x', sizeof value);
  const int length = property_get(key, value, defaultValue);
  return {std::string(value, strnlen(value, sizeof value)), length};
}

TEST(Properties, ReadsBuildPropLines) {
  // A key ends at the first '=', so ro.equals yields "a=b". The orphan line must not become the
  // value of the empty key, which is looked up below.
  PropertiesFile file(
      "# a comment\n"
      "ro.a=1\n"
      "\n"
      "   \n"
      "ro.spaced =  two words  \n"
      "  ro.equals=a=b\n"
      "ro.a=2\n"
      "a line without a key\n"
      "#ro.commented=yes\n"
      "ro.empty=\n"
      "ro.crlf=dos\r\n"
      "=orphan\n"
      "ro.last=no newline");
  struct Case {
    const char* key;
    const char* value;
  };
  const Case cases[] = {
      {"ro.a", "2"},
      {"ro.spaced", "two words"},
      {"ro.equals", "a=b"},
      {"ro.commented", ""},
      {"#ro.commented", ""},
      {"ro.empty", ""},
      {"ro.crlf", "dos"},
      {"", ""},
      {"ro.last", "no newline"},
      {"ro.missing", ""},
      {"a line without a key", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const Got got = Get(c.key);
    EXPECT_EQ(got.value, c.value);
    EXPECT_EQ(got.length, static_cast<int>(std::strlen(c.value)));
  }
}

TEST(Properties, DefaultStandsInForAbsentOrEmptyValues) {
  PropertiesFile file("ro.set=value\nro.empty=\n");
  EXPECT_EQ(Get("ro.set", "fallback").value, "value");
  for (const char* key : {"ro.absent", "ro.empty"}) {
    SCOPED_TRACE(key);
    const Got got = Get(key, "fallback");
    EXPECT_EQ(got.value, "fallback");
    EXPECT_EQ(got.length, 8);
  }
}

TEST(Properties, ValuesAreCutToTheDeviceLimit) {
  // The length of 100 has to exceed PROPERTY_VALUE_MAX - 1, or nothing would be cut.
  const std::string longValue(100, 'v');
  PropertiesFile file("ro.long=" + longValue + "\n");
  const std::string cut(PROPERTY_VALUE_MAX - 1, 'v');
  EXPECT_EQ(Get("ro.long").value, cut);
  EXPECT_EQ(Get("ro.long").length, PROPERTY_VALUE_MAX - 1);
  // A default longer than the limit is cut just like a value from the file.
  EXPECT_EQ(Get("ro.absent", longValue.c_str()).value, cut);
}

// A FIFO or a device in the file's place would hold the call without bound (or fill memory with
// one endless line): only a regular file is read.
TEST(Properties, NoReadableFileMeansNoProperties) {
  unsetenv("QUORIN_PROPERTIES");
  EXPECT_EQ(Get("ro.a").length, 0);
  EXPECT_EQ(Get("ro.a").value, "");
  // The process id keeps parallel runs apart, since mkfifo fails on a name that exists.
  const std::string fifo =
      ::testing::TempDir() + "quorin-properties-fifo-" + std::to_string(getpid());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {::testing::TempDir() + "quorin-no-such-file", std::string("/"),
                                  fifo, std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    setenv("QUORIN_PROPERTIES", path.c_str(), 1);
    EXPECT_EQ(Get("ro.a").length, 0);
    EXPECT_EQ(Get("ro.a", "d").value, "d");
  }
  unsetenv("QUORIN_PROPERTIES");
  std::remove(fifo.c_str());
}

TEST(Properties, EveryCallReadsTheFileAfresh) {
  PropertiesFile file("ro.a=before\n");
  // This first read matters: a cache filled here would still answer "before" after the rewrite.
  EXPECT_EQ(Get("ro.a").value, "before");
  file.Rewrite("ro.a=after\n");
  EXPECT_EQ(Get("ro.a").value, "after");
}

}  // namespace
}  // namespace quorin::test
