// Reading the newest lines of the debug log and following it as it grows.
#include "log_tail.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "errors.h"
#include "test_environment.h"
#include "text_files.h"

namespace {

using quorin::test::TempDir;
using quorin_tool::test::WriteText;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(LastLinesTest, GivesTheNewestLinesOldestFirst) {
  TempDir directory;
  std::string path = directory.File("log.txt");
  struct Case {
    std::string content;
    size_t count;
    std::vector<std::string> lines;
  };
  // A final line feed ends the last line rather than starting an empty one, and text after the
  // last line feed counts as a line, so both "a\nb\nc\n" and "a\nb\nc" with count 2 give b and c.
  // An empty line in the middle does count: "a\n\nc\n" gives "" and c.
  const Case cases[] = {
      {"", 5, {}},
      {"a\nb\nc\n", 2, {"b", "c"}},
      {"a\nb\nc\n", 10, {"a", "b", "c"}},
      {"a\nb\nc", 2, {"b", "c"}},
      {"a\n\nc\n", 2, {"", "c"}},
      {"a\nb\n", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    WriteText(path, c.content);
    quorin_tool::LogTail tail = quorin_tool::ReadLastLines(path, c.count);
    EXPECT_EQ(tail.lines, c.lines);
    // The end offset is the full size in bytes even when count is 0 and no line is returned.
    EXPECT_EQ(tail.end, c.content.size());
  }
}

TEST(LastLinesTest, ReadsBackAcrossManyStepsOfALongLog) {
  TempDir directory;
  std::string path = directory.File("log.txt");
  std::string content;
  for (int i = 0; i < 20000; ++i) {
    content +=
        "12:00:00.000: libquorin/quorin/src/quorin_api.cpp(10) : line " + std::to_string(i) + "\n";
  }
  // The numbered lines come to about 1.3 MB; then follow one line of 150000 bytes and a last line
  // with no line feed.
  content += std::string(150000, 'x') + "\nlast";
  WriteText(path, content);
  EXPECT_THAT(quorin_tool::ReadLastLines(path, 3).lines,
              ElementsAre(::testing::EndsWith("line 19999"), std::string(150000, 'x'), "last"));
  // 20000 numbered lines plus the two added ones make 20002, so this request has to reach the
  // first byte of the file.
  EXPECT_EQ(quorin_tool::ReadLastLines(path, 20002).lines.size(), 20002u);
}

// Anyone may write the log: one endless line costs a bounded read and shows its end.
TEST(LastLinesTest, AnEndlessLineIsReadBackOnlyInPartAndShownCut) {
  TempDir directory;
  std::string path = directory.File("log.txt");
  constexpr size_t kMiB = size_t{1} << 20;
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> lines;
  };
  // A line longer than 1 MiB keeps its last 1 MiB behind a "[cut] " mark. In the first case that
  // is kMiB - 3 x's plus the three bytes of "end"; in the second, "last" stays whole and takes one
  // of the two places, so "a" is not returned.
  const Case cases[] = {
      {"no line feed at all",
       std::string(20 * kMiB, 'x') + "end",
       {"[cut] " + std::string(kMiB - 3, 'x') + "end"}},
      {"a line longer than shown, then one",
       "a\n" + std::string(2 * kMiB, 'y') + "\nlast\n",
       {"[cut] " + std::string(kMiB, 'y'), "last"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteText(path, c.content);
    quorin_tool::LogTail tail = quorin_tool::ReadLastLines(path, 2);
    // Comparing inside EXPECT_TRUE keeps a failure from printing strings of a megabyte; only the
    // line count is shown.
    EXPECT_TRUE(tail.lines == c.lines) << tail.lines.size() << " lines";
    EXPECT_EQ(tail.end, c.content.size());
  }
}

TEST(EscapeTest, ControlBytesOfALogLineCannotDriveTheTerminal) {
  struct Case {
    std::string text;
    std::string shown;
  };
  // Tab, line feed and well-formed UTF-8 pass unchanged, while other control bytes and malformed
  // sequences become \x and two hex digits. A backslash is doubled so that a literal \x1b in the
  // log differs from an escaped byte. The literals are split after \x9b because a hex escape would
  // otherwise take in the following 2.
  const Case cases[] = {
      {"plain text: 12:00 quorin_api.cpp(10)", "plain text: 12:00 quorin_api.cpp(10)"},
      {"tab\tand\nline feed", "tab\tand\nline feed"},
      {"\x1b]0;title\x07\x1b[2J", "\\x1b]0;title\\x07\\x1b[2J"},
      {"cr\rdel\x7f", "cr\\x0ddel\\x7f"},
      {"back\\slash", "back\\\\slash"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91"},
      // C1 CSI, as a byte of its own and as UTF-8; a cut sequence; an over-long form.
      {"\x9b"
       "2J \xc2\x9b"
       "2J",
       "\\x9b"
       "2J \\xc2\\x9b"
       "2J"},
      {"cut \xe2\x82", "cut \\xe2\\x82"},
      {"\xc0\xaf", "\\xc0\\xaf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(quorin_tool::EscapeControlBytes(c.text), c.shown);
  }
}

// Unlike LogFollower, which waits for a log that does not exist yet, reading the last lines
// throws.
TEST(LastLinesTest, AMissingLogIsAToolError) {
  EXPECT_THROW(quorin_tool::ReadLastLines("/nonexistent-quorin/log.txt", 1),
               quorin_tool::ToolError);
}

TEST(LogFollowerTest, HandsOnWhatIsAppendedAndStartsOverWhenTheLogIsEmptied) {
  TempDir directory;
  std::string path = directory.File("log.txt");
  WriteText(path, "old\n");
  // The start offset 4 is the length of "old\n", so the first poll finds nothing new and returns
  // false.
  quorin_tool::LogFollower follower(path, 4);
  std::string seen;
  auto sink = [&](std::string_view text) { seen += text; };
  EXPECT_FALSE(follower.Poll(sink));
  WriteText(path, "new 1\n", std::ios::app);
  WriteText(path, "new 2\n", std::ios::app);
  EXPECT_TRUE(follower.Poll(sink));
  EXPECT_EQ(seen, "new 1\nnew 2\n");
  // Emptied and written again, shorter than what had been read (a longer rewrite between two
  // polls cannot be told from growth).
  WriteText(path, "cut\n");
  // The follower has read 16 bytes and the file now holds 4, so it reads again from offset 0.
  EXPECT_TRUE(follower.Poll(sink));
  EXPECT_EQ(seen, "new 1\nnew 2\ncut\n");
}

TEST(LogFollowerTest, WaitsForAMissingLogAndReadsAReplacedOneFromItsStart) {
  TempDir directory;
  std::string path = directory.File("log.txt");
  quorin_tool::LogFollower follower(path, 0);
  std::string seen;
  auto sink = [&](std::string_view text) { seen += text; };
  EXPECT_FALSE(follower.Poll(sink));
  WriteText(path, "created\n");
  EXPECT_TRUE(follower.Poll(sink));
  std::string replacement = directory.File("log.new");
  WriteText(replacement, "a longer replacement line\n");
  // The new file has 26 bytes against the 8 already read, so by size alone it would pass for
  // growth and lose its first 8 bytes. The follower has to notice that the path now names another
  // file.
  std::filesystem::rename(replacement, path);
  EXPECT_TRUE(follower.Poll(sink));
  EXPECT_EQ(seen, "created\na longer replacement line\n");
}

// Run sleeps until inotify tells of a change: a log that is created, grows or is replaced is read
// without polling, and the run ends when its output is gone.
TEST(LogFollowerTest, RunWakesForEachChangeAndEndsWithItsOutput) {
  TempDir directory;
  std::string path = directory.File("log.txt");
  quorin_tool::LogFollower follower(path, 0);
  // Guards seen, which the running thread appends to while the test thread compares it.
  std::mutex mutex;
  std::string seen;
  int output[2];
  ASSERT_EQ(pipe(output), 0);
  std::thread running([&] {
    // Run gets the pipe's write end only to notice that its reader is gone; the log text goes to
    // the sink.
    follower.Run(
        [&](std::string_view text) {
          std::lock_guard<std::mutex> lock(mutex);
          seen += text;
        },
        [] { return true; }, output[1]);
  });
  // Waits for the whole text gathered so far, and fails after 10 seconds instead of hanging. The
  // lock is released before each sleep so that the sink can append.
  auto waitFor = [&](const std::string& expected) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (seen == expected || std::chrono::steady_clock::now() > deadline) {
          EXPECT_EQ(seen, expected);
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  WriteText(path, "created\n");
  waitFor("created\n");
  WriteText(path, "grown\n", std::ios::app);
  // Each step waits for its text before the next change; a rename made too early could replace the
  // log before "grown" was read.
  waitFor("created\ngrown\n");
  std::string replacement = directory.File("log.new");
  WriteText(replacement, "a longer replacement line\n");
  std::filesystem::rename(replacement, path);
  waitFor("created\ngrown\na longer replacement line\n");
  // Closing the read end is what ends Run. The write end stays open until the thread has been
  // joined, since Run is still using that descriptor.
  close(output[0]);
  running.join();
  close(output[1]);
}

}  // namespace
