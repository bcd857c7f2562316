// Output files appear complete or not at all.
#include "output_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "errors.h"
#include "temporary_directory.h"

namespace {

using quorin_tool_test::ReadText;
using quorin_tool_test::TemporaryDirectory;
using quorin_tool_test::WriteText;

size_t EntriesIn(const std::filesystem::path& directory) {
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory)) {
    ++entries;
  }
  return entries;
}

TEST(OutputTest, CommitPutsTheWholeFileInPlaceWithTheUmaskModes) {
  TemporaryDirectory directory;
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
  TemporaryDirectory directory;
  std::string path = directory.File("out.bin");
  WriteText(path, "old");
  {
    quorin_tool::Output output(path);
    output.stream() << "half of the new";
  }
  EXPECT_EQ(ReadText(path), "old");
  EXPECT_EQ(EntriesIn(directory.path()), 1u);
}

TEST(OutputTest, AFolderThatIsNotThereIsAToolError) {
  EXPECT_THROW(quorin_tool::WriteOutput("/nonexistent-quorin/out.bin", quorin_tool::Bytes{1}),
               quorin_tool::ToolError);
}

}  // namespace
