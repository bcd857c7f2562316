// The debug log: the form of one line, and how lines reach the file.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "log_capture.h"
#include "log_line.h"
#include "other_user.h"
#include "quorin_log.h"
#include "test_environment.h"

namespace quorin::test {
namespace {

// The library's writer takes a va_list and a stream, so this passes its own arguments on and lets
// an in-memory stream collect the line. No file or clock is involved, which lets the tests compare
// whole lines exactly.
std::string FormatLine(const std::tm& local, long microseconds, const char* file, int line,
                       const char* format, ...) {
  char* text = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  std::va_list args;
  va_start(args, format);
  quorin::WriteLogLine(out, local, microseconds, file, line, format, args);
  va_end(args);
  // Closing the stream flushes it and settles text and size, so the copy must come after this line
  // and before the buffer is freed.
  std::fclose(out);
  std::string result(text, size);
  std::free(text);
  return result;
}

// The date fields stay zero, since the expected lines show only the time of day.
std::tm At(int hour, int minute, int second) {
  std::tm local{};
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  return local;
}

// The source name and the number 7 are fixed here, and the pattern in
// FirstCallCreatesTheFileAndLaterCallsAppend expects both. There is no status to hand back, so
// tests judge the call by what is on disk.
void Append(const std::string& path, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  quorin::AppendLogLine(path.c_str(), "src/a.cpp", 7, format, args);
  va_end(args);
}

// A file that cannot be opened reads as an empty string, so an empty result alone does not prove
// that the file exists.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(LogLine, MillisecondsAreTruncatedMicroseconds) {
  const struct {
    long microseconds;
    // 999 must give 000, where rounding would give 001. 999999 must stay 999, since rounding it up
    // would need a fourth digit.
    const char* field;
  } cases[] = {{0, "000"}, {999, "000"}, {5000, "005"}, {999999, "999"}, {123456, "123"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.microseconds);
    EXPECT_EQ(
        FormatLine(At(9, 5, 7), c.microseconds, "libquorin/x.cpp", 12, "%s(%d) error",
                   "quorin_Call", 12),
        std::string("09:05:07.") + c.field + ": libquorin/x.cpp(12) : quorin_Call(12) error\n");
  }
}

TEST(LogLine, HourIsTwentyFourHourForm) {
  EXPECT_EQ(FormatLine(At(23, 59, 59), 0, "f", -1, "%s", "m"), "23:59:59.000: f(-1) : m\n");
  EXPECT_EQ(FormatLine(At(0, 0, 0), 0, "f", 0, "%s", "m"), "00:00:00.000: f(0) : m\n");
}

TEST(LogLine, EmptyMessageStillWritesPrefixAndLineFeed) {
  EXPECT_EQ(FormatLine(At(1, 2, 3), 4000, "f.c", 5, "%s", ""), "01:02:03.004: f.c(5) : \n");
}

TEST(LogLine, LineFeedsInTheMessageAreNotEscaped) {
  EXPECT_EQ(FormatLine(At(1, 2, 3), 0, "f.c", 5, "a\nb%d", 1), "01:02:03.000: f.c(5) : a\nb1\n");
}

TEST(LogLine, OtherMessageFormatsOfTheLibrary) {
  EXPECT_EQ(FormatLine(At(1, 2, 3), 0, "f.c", 5, "%s(%d) end %d", "op", 5, -1),
            "01:02:03.000: f.c(5) : op(5) end -1\n");
  EXPECT_EQ(FormatLine(At(1, 2, 3), 0, "f.c", 5, "%s(%d) error %d", "op", 5, 0),
            "01:02:03.000: f.c(5) : op(5) error 0\n");
}

class LogFile : public ::testing::Test {
 protected:
  // The process id in the name keeps test processes that run at the same time apart. Removing the
  // folder first clears what an interrupted run with the same id may have left.
  void SetUp() override {
    folder_ =
        std::filesystem::temp_directory_path() / ("quorin-log-test-" + std::to_string(getpid()));
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directory(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::filesystem::path folder_;
};

TEST_F(LogFile, MissingFolderIsSilentAndCreatesNothing) {
  const auto path = folder_ / "absent" / "velmora_log.txt";
  Append(path.string(), "%s", "lost");
  // Testing the parent folder rather than the file also catches an append that creates the missing
  // folder and then fails.
  EXPECT_FALSE(std::filesystem::exists(folder_ / "absent"));
}

// Root writes through any permission, so as root the append runs as an unprivileged user.
TEST_F(LogFile, UnwritableFileIsSilent) {
  const auto path = folder_ / "log.txt";
  std::ofstream(path).close();
  // The owner keeps read permission, so the file can still be read back at the end of the test.
  chmod(path.c_str(), 0400);
  auto append = [&] {
    Append(path.string(), "%s", "lost");
    return 0;
  };
  if (quorin::test::CanSwitchUser()) {
    ASSERT_EQ(quorin::test::RunAsUser(quorin::test::kNobodyUid, append), 0);
  } else {
    append();
  }
  EXPECT_EQ(ReadFile(path.string()), "");
}

// Only a regular file is appended to. Each case would otherwise block the caller (a FIFO) or write
// where the file does not say (a link); each must leave the call quick and silent.
TEST_F(LogFile, AnythingButARegularFileIsSkipped) {
  const std::string target = (folder_ / "target.txt").string();
  const std::string path = (folder_ / "velmora_log.txt").string();
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  int reader = -1;
  const std::vector<Case> cases = {
      {"symbolic link to a file",
       [&] {
         std::ofstream(target).close();
         std::filesystem::create_symlink(target, path);
       }},
      {"dangling symbolic link", [&] { std::filesystem::create_symlink(target, path); }},
      {"FIFO without a reader", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }},
      {"FIFO with a reader",
       [&] {
         ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
         // Without O_NONBLOCK, opening a FIFO for reading would wait for a writer. The flag also
         // keeps the later read from waiting.
         reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
         ASSERT_GE(reader, 0);
       }},
      {"folder", [&] { std::filesystem::create_directory(path); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one path, and creating a link, FIFO or folder fails when the name is taken,
    // so each case starts from an empty folder.
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directory(folder_);
    // A failed ASSERT inside make returns from that lambda only. The loop still goes on to the
    // append and the checks.
    c.make();
    Append(path, "%s", "lost");
    EXPECT_FALSE(std::filesystem::exists(target) && !ReadFile(target).empty());
    // symlink_status looks at the link itself. Following it would report the regular target in the
    // first case and fail the test wrongly.
    EXPECT_FALSE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)));
    if (reader >= 0) {
      char byte = 0;
      // Zero means end of file. A stray byte would give 1, and a writer still holding the FIFO
      // open would give -1.
      EXPECT_EQ(read(reader, &byte, 1), 0);  // nothing came, and no writer is left
      close(reader);
      reader = -1;
    }
  }
}

TEST_F(LogFile, FirstCallCreatesTheFileAndLaterCallsAppend) {
  const std::string path = (folder_ / "log.txt").string();
  Append(path, "%s", "one");
  Append(path, "%s %d", "two", 2);
  const std::string text = ReadFile(path);
  // The pattern must match the whole text, so a truncated first line or any extra output fails.
  // Seconds may begin with 6 to allow for a leap second.
  EXPECT_THAT(text,
              ::testing::MatchesRegex(
                  "[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9]{3}: src/a\\.cpp\\(7\\) : one\n"
                  "[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9]{3}: src/a\\.cpp\\(7\\) : two 2\n"));
}

TEST_F(LogFile, HourFollowsTheLocalTimeZone) {
  const char* previous = std::getenv("TZ");
  // The value is copied because setenv may invalidate the pointer from getenv. The pointer is
  // later only compared with null, to tell an unset variable from an empty one.
  const std::string saved = previous != nullptr ? previous : "";
  setenv("TZ", "XYZ-5", 1);  // five hours east of UTC
  tzset();
  const std::string path = (folder_ / "log.txt").string();
  const std::time_t before = std::time(nullptr);
  Append(path, "%s", "tz");
  const std::time_t after = std::time(nullptr);
  // The zone is restored before the file is examined, because stoi throws on an empty file and
  // would otherwise leave the changed zone to later tests.
  previous != nullptr ? setenv("TZ", saved.c_str(), 1) : unsetenv("TZ");
  tzset();

  const int logged = std::stoi(ReadFile(path).substr(0, 2));
  auto eastHour = [](std::time_t t) {
    std::tm utc{};
    gmtime_r(&t, &utc);
    // The remainder carries the hour past midnight: 22 UTC gives 27, which becomes 3.
    return (utc.tm_hour + 5) % 24;
  };
  // The hour may turn while the line is written, so the hour on either side of the append is
  // accepted.
  EXPECT_TRUE(logged == eastHour(before) || logged == eastHour(after)) << logged;
}

// On a host the environment may choose the log file of a run.
TEST_F(LogFile, EnvironmentChoosesTheLogFile) {
#ifdef __ANDROID__
  GTEST_SKIP() << "a device build logs to the file it was built with";
#endif
  const std::string path = (folder_ / "chosen.txt").string();
  LogCapture log;
  {
    // The inner block limits the setting to this one call. The capture outside it must then stay
    // empty, which shows that the line went to the chosen file instead of the usual one.
    const ScopedEnv chosen("QUORIN_LOG_FILE", path);
    quorin_Err("caller.c", 42, "%s(%d) error", "caller", 42);
  }
  EXPECT_THAT(ReadFile(path), ::testing::EndsWith(": caller.c(42) : caller(42) error\n"));
  EXPECT_THAT(log.Lines(), ::testing::IsEmpty());
}

// The exported functions write to the library's own log file.
TEST(LogExports, ErrAndLogWriteTheSameLine) {
  LogCapture log;
  quorin_Err("caller.c", 42, "%s(%d) error", "caller", 42);
  quorin_Log("caller.c", 42, "%s(%d) error", "caller", 42);
  EXPECT_THAT(log.Lines(), ::testing::ElementsAre("caller.c(42) : caller(42) error",
                                                  "caller.c(42) : caller(42) error"));
}

}  // namespace
}  // namespace quorin::test
