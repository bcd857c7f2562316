// Output files appear complete or not at all.
#include "output_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "errors.h"
#include "test_environment.h"
#include "text_files.h"

namespace {

using quorin::test::TempDir;
using quorin_tool::test::ReadText;
using quorin_tool::test::WriteText;

size_t EntriesIn(const std::filesystem::path& directory) {
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory)) {
    ++entries;
  }
  return entries;
}

TEST(OutputTest, CommitPutsTheWholeFileInPlaceWithTheUmaskModes) {
  TempDir directory;
  std::string path = directory.File("out.bin");
  mode_t previous = umask(022);
  {
    quorin_tool::Output output(path);
    output.stream() << "first ";
    EXPECT_FALSE(std::filesystem::exists(path)) << "nothing in place before the commit";
    output.stream() << "second";
    output.Commit();
  }
  umask(previous);
  EXPECT_EQ(ReadText(path), "first second");
  EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms(0644));
  EXPECT_EQ(EntriesIn(directory.path()), 1u);
}

TEST(OutputTest, WithoutCommitTheOldFileStaysAndNoTemporaryIsLeft) {
  TempDir directory;
  std::string path = directory.File("out.bin");
  WriteText(path, "old");
  {
    quorin_tool::Output output(path);
    output.stream() << "half of the new";
  }
  EXPECT_EQ(ReadText(path), "old");
  EXPECT_EQ(EntriesIn(directory.path()), 1u);
}

TEST(OutputTest, AFolderThatIsNotThereIsAToolErrorNamingThePathGiven) {
  try {
    quorin_tool::WriteOutput("/nonexistent-quorin/out.bin", quorin_tool::Bytes{1});
    ADD_FAILURE() << "written";
  } catch (const quorin_tool::ToolError& e) {
    EXPECT_STREQ(e.what(), "cannot write /nonexistent-quorin/out.bin: No such file or directory");
  }
}

// What each kind of destination becomes, and what an existing one keeps.
TEST(OutputTest, EachKindOfDestinationIsWrittenAsAShellUserExpects) {
  TempDir directory;
  const std::string target = directory.File("target");
  const std::string link = directory.File("link");
  const std::string fifo = directory.File("fifo");
  const std::string privateFile = directory.File("private");
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string path;
    std::function<void()> check;
  };
  const Case cases[] = {
      {"a symbolic link is followed and its target replaced",
       [&] {
         WriteText(target, "old");
         std::filesystem::create_symlink("target", link);
       },
       link,
       [&] {
         EXPECT_TRUE(std::filesystem::is_symlink(link));
         EXPECT_EQ(ReadText(target), "new bytes");
       }},
      {"a dangling link creates its target",
       [&] { std::filesystem::create_symlink("target", link); }, link,
       [&] { EXPECT_EQ(ReadText(target), "new bytes"); }},
      {"a 0600 file stays 0600",
       [&] {
         WriteText(privateFile, "old");
         chmod(privateFile.c_str(), 0600);
       },
       privateFile,
       [&] {
         EXPECT_EQ(std::filesystem::status(privateFile).permissions(),
                   std::filesystem::perms(0600));
         EXPECT_EQ(ReadText(privateFile), "new bytes");
       }},
      {"a FIFO is written, not replaced", [&] { ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0); }, fifo,
       [&] { EXPECT_EQ(std::filesystem::status(fifo).type(), std::filesystem::file_type::fifo); }},
      {"/dev/null stays a device", [] {}, "/dev/null",
       [] {
         EXPECT_EQ(std::filesystem::status("/dev/null").type(),
                   std::filesystem::file_type::character);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : std::filesystem::directory_iterator(directory.path())) {
      std::filesystem::remove(entry.path());
    }
    c.prepare();
    std::string readBack;
    std::thread reader;
    if (c.path == fifo) {
      reader = std::thread([&] { readBack = ReadText(fifo); });
    }
    quorin_tool::WriteOutput(c.path,
                             quorin_tool::Bytes{'n', 'e', 'w', ' ', 'b', 'y', 't', 'e', 's'});
    if (reader.joinable()) {
      reader.join();
      EXPECT_EQ(readBack, "new bytes");
    }
    c.check();
    for (const auto& entry : std::filesystem::directory_iterator(directory.path())) {
      EXPECT_THAT(entry.path().filename().string(), ::testing::Not(::testing::HasSubstr(".")))
          << "no temporary file is left";
    }
  }
}

TEST(OutputTest, FoldersAndFullDevicesFailWithTheirReason) {
  TempDir directory;
  EXPECT_THROW(quorin_tool::WriteOutput(directory.path().string(), quorin_tool::Bytes{1}),
               quorin_tool::UsageError);
  try {
    quorin_tool::WriteOutput("/dev/full", quorin_tool::Bytes{1});
    ADD_FAILURE() << "written";
  } catch (const quorin_tool::ToolError& e) {
    EXPECT_STREQ(e.what(), "cannot write /dev/full: No space left on device");
  }
}

}  // namespace
