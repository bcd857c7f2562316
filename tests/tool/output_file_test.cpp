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
#include "other_user.h"
#include "test_environment.h"
#include "text_files.h"

namespace {

using quorin::test::kOtherUid;
using quorin::test::RunAsUser;
using quorin::test::TempDir;
using quorin_tool::test::ReadText;
using quorin_tool::test::WriteText;

// Writes through Output and WriteOutput to real files, links, FIFOs and devices, then looks at the
// folder for content, mode, owner and leftover temporary files. Output takes bytes through
// stream() and puts them at the path on Commit(); WriteOutput does the same in one call and throws
// ToolError or UsageError when it cannot. Tests that need a second user run code through RunAsUser
// and are skipped where the user cannot be switched. The umask belongs to the whole process, so a
// test that sets it also puts it back.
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
  // The umask is fixed so that the expected mode does not depend on the shell that started the
  // tests: 0666 without the bits of 022 is 0644.
  mode_t previous = umask(022);
  {
    // The inner scope ends the Output before the folder is looked at, so a temporary file that
    // outlived its object would be counted.
    quorin_tool::Output output(path);
    output.stream() << "first ";
    EXPECT_FALSE(std::filesystem::exists(path)) << "nothing in place before the commit";
    output.stream() << "second";
    output.Commit();
  }
  umask(previous);
  EXPECT_EQ(ReadText(path), "first second");
  EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms(0644));
  // out.bin alone makes one entry; a temporary file left beside it would make two.
  EXPECT_EQ(EntriesIn(directory.path()), 1u);
}

TEST(OutputTest, WithoutCommitTheOldFileStaysAndNoTemporaryIsLeft) {
  TempDir directory;
  std::string path = directory.File("out.bin");
  WriteText(path, "old");
  {
    // Leaving the scope without Commit() is the way a failed run ends: the destructor has to drop
    // the half-written bytes and must not touch the old file.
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
    // The whole text is compared, so the error has to carry the path as the caller gave it, not
    // the name of a temporary file beside it.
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
  // prepare builds the destination, path is what WriteOutput is given and check looks at the
  // result. The lambdas refer to the path strings above, which outlive the table.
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
         // The link text is relative, so it resolves against the folder that holds the link and
         // lands on target there.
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
         // Set by chmod after the file exists, since the mode at creation depends on the umask. A
         // new file under a usual umask would be wider than 0600, so a mode that was not carried
         // over shows.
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
    // The cases share names, and create_symlink throws if its link is already there, so each case
    // starts from an empty folder. remove() deletes a link itself, not what it points to.
    for (const auto& entry : std::filesystem::directory_iterator(directory.path())) {
      std::filesystem::remove(entry.path());
    }
    c.prepare();
    std::string readBack;
    std::thread reader;
    // Opening a FIFO for writing blocks until someone opens it for reading, so the reader needs
    // its own thread, started before the write.
    if (c.path == fifo) {
      reader = std::thread([&] { readBack = ReadText(fifo); });
    }
    quorin_tool::WriteOutput(c.path,
                             quorin_tool::Bytes{'n', 'e', 'w', ' ', 'b', 'y', 't', 'e', 's'});
    // ReadText returns once the writing end is closed. The join has to come before readBack is
    // read, because the other thread fills it.
    if (reader.joinable()) {
      reader.join();
      EXPECT_EQ(readBack, "new bytes");
    }
    c.check();
    for (const auto& entry : std::filesystem::directory_iterator(directory.path())) {
      // None of the names that the cases create has a dot, so a dot can only come from a temporary
      // file such as target.XXXXXX.
      EXPECT_THAT(entry.path().filename().string(), ::testing::Not(::testing::HasSubstr(".")))
          << "no temporary file is left";
    }
  }
}

// Does not follow a link: for a link at path the mode is that of the link itself.
std::filesystem::perms PermissionsOf(const std::string& path) {
  return std::filesystem::symlink_status(path).permissions();
}

// The files named NAME.XXXXXX in directory, as the output of NAME is written.
std::vector<std::string> TemporaryFilesOf(const std::filesystem::path& directory,
                                          const std::string& name) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    // The dot keeps the output itself out of the list: out.bin does not match, out.bin.XXXXXX
    // does.
    if (entry.path().filename().string().starts_with(name + ".")) {
      found.push_back(entry.path().string());
    }
  }
  return found;
}

// Another user could open a file of mode 0666 while it fills; the output is private until whole.
TEST(OutputTest, TheTemporaryFileIsPrivateUntilItIsComplete) {
  TempDir directory;
  std::string path = directory.File("out.bin");
  WriteText(path, "old");
  // 0666 differs from the 0600 expected while the file fills, so the test can tell the private
  // mode from the one restored at the commit.
  chmod(path.c_str(), 0666);
  quorin_tool::Output output(path);
  output.stream() << "new";
  // Flushed so that the bytes leave the stream's buffer and the temporary file is looked at while
  // it already holds content.
  output.stream().flush();
  std::vector<std::string> temporary = TemporaryFilesOf(directory.path(), "out.bin");
  ASSERT_EQ(temporary.size(), 1u);
  EXPECT_EQ(PermissionsOf(temporary[0]), std::filesystem::perms(0600));
  output.Commit();
  EXPECT_EQ(PermissionsOf(path), std::filesystem::perms(0666)) << "the caller's own file's mode";
  EXPECT_EQ(ReadText(path), "new");
}

// Uses lstat, so that the owner of a planted link is seen and not that of the file it points to.
struct stat StatusOf(const std::string& path) {
  struct stat status {};
  lstat(path.c_str(), &status);
  return status;
}

// What another user (kOtherUid) leaves at -o gets nothing of the caller's output and loses
// nothing of its own: in any folder that such a user may write, sticky or not, its links and
// files on the path are refused; where only the caller may write, its file is replaced by one of
// the caller's, with the caller's umask.
TEST(OutputTest, AnotherUsersNamesGetNothingOfTheOutput) {
  if (!quorin::test::CanSwitchUser()) {
    GTEST_SKIP() << "needs root, to plant files as another user";
  }
  TempDir directory;
  // Others may pass through this folder to the ones inside it, but may not write in it.
  chmod(directory.path().c_str(), 0755);
  const std::string shared = directory.File("shared");
  const std::string open = directory.File("open");
  const std::string theirs = directory.File("theirs");
  const std::string mine = directory.File("mine");
  const std::string closed = directory.File("closed");
  // chmod sets the modes exactly, where create_directory would lose the bits of the umask. shared
  // is sticky as /tmp is, open is not, and closed lets in its owner alone.
  for (const auto& [folder, mode] :
       {std::pair{shared, 01777}, {open, 0777}, {theirs, 0755}, {mine, 0755}, {closed, 0700}}) {
    std::filesystem::create_directory(folder);
    chmod(folder.c_str(), static_cast<mode_t>(mode));
  }
  ASSERT_EQ(chown(theirs.c_str(), kOtherUid, kOtherUid), 0);
  const std::string secret = closed + "/secret";
  struct Case {
    const char* name;
    std::function<void()> plant;  // run as the other user
    std::string path;
    std::string refusal;  // the start of the error, or empty when the output is written
    std::string folder;   // the folder named in the refusal
    std::function<void()> check;
  };
  // These helpers return closures that hold copies of their strings, because the table runs them
  // later, when temporaries such as shared + "/out" are gone.
  auto emptyWritableFile = [](const std::string& path) {
    return [path] {
      WriteText(path, "");
      chmod(path.c_str(), 0666);
    };
  };
  auto link = [](const std::string& target, const std::string& path) {
    return [target, path] { std::filesystem::create_symlink(target, path); };
  };
  // The owner is read from the link itself, but ReadText follows links: for a planted link to
  // secret the content compared is that of secret.
  auto untouched = [&](const std::string& path, const std::string& content) {
    return [&, path, content] {
      EXPECT_EQ(StatusOf(path).st_uid, kOtherUid);
      EXPECT_EQ(ReadText(path), content);
      EXPECT_EQ(ReadText(secret), "root's own");
    };
  };
  auto nothingAt = [](const std::string& path) {
    return [path] { EXPECT_FALSE(std::filesystem::exists(path)); };
  };
  const Case cases[] = {
      {"an empty 0666 file in a sticky folder", emptyWritableFile(shared + "/out"), shared + "/out",
       "refusing to replace ", shared, untouched(shared + "/out", "")},
      {"a link to a root-only file, in a sticky folder", link(secret, shared + "/link"),
       shared + "/link", "refusing to follow ", shared, untouched(shared + "/link", "root's own")},
      {"a dangling link into a root-only folder, in a sticky folder",
       link(closed + "/new", shared + "/dangling"), shared + "/dangling", "refusing to follow ",
       shared, nothingAt(closed + "/new")},
      {"a 0666 file in an open folder that is not sticky", emptyWritableFile(open + "/out"),
       open + "/out", "refusing to replace ", open, untouched(open + "/out", "")},
      {"a link to a root-only file, in an open folder", link(secret, open + "/link"),
       open + "/link", "refusing to follow ", open, untouched(open + "/link", "root's own")},
      {"a dangling link in the other user's own folder",
       link(closed + "/new", theirs + "/dangling"), theirs + "/dangling", "refusing to follow ",
       theirs, nothingAt(closed + "/new")},
      {"a link in place of a folder on the path", link(closed, open + "/folder"),
       open + "/folder/secret", "refusing to follow ", open,
       [&] { EXPECT_EQ(ReadText(secret), "root's own"); }},
      {"a 0666 file in a folder that only the caller writes",
       [&] {
         // Planted as root for the other user: it cannot write there.
       },
       mine + "/out", "", "",
       [&] {
         struct stat status = StatusOf(mine + "/out");
         EXPECT_EQ(status.st_uid, geteuid()) << "the caller's file, not the other user's";
         // 07777 drops the file type and keeps the mode bits; 0666 under the umask 022 gives 0644.
         EXPECT_EQ(status.st_mode & 07777, 0644u) << "the caller's umask, not the old 0666";
         EXPECT_EQ(ReadText(mine + "/out"), "the caller's output");
       }},
  };
  WriteText(mine + "/out", "");
  chmod((mine + "/out").c_str(), 0666);
  // The change of owner is what makes this case: a file of the caller's own would keep its 0666,
  // as the test above shows.
  ASSERT_EQ(chown((mine + "/out").c_str(), kOtherUid, kOtherUid), 0);
  mode_t previousMask = umask(022);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for each case, so that damage done in one case does not show up as a failure of
    // the next.
    WriteText(secret, "root's own");
    ASSERT_EQ(RunAsUser(kOtherUid,
                        [&] {
                          c.plant();
                          return 0;
                        }),
              0);
    try {
      quorin_tool::WriteOutput(
          c.path, quorin_tool::Bytes{'t', 'h', 'e', ' ', 'c', 'a', 'l', 'l', 'e', 'r', '\'', 's',
                                     ' ', 'o', 'u', 't', 'p', 'u', 't'});
      EXPECT_TRUE(c.refusal.empty()) << "written";
    } catch (const quorin_tool::ToolError& e) {
      ASSERT_FALSE(c.refusal.empty()) << e.what();
      // The message starts with the whole path given even when the link stands in the middle of
      // it: for open/folder/secret the folder named is open, which holds the link.
      EXPECT_THAT(e.what(), ::testing::StartsWith(c.refusal + c.path));
      EXPECT_THAT(e.what(), ::testing::HasSubstr("belongs to uid 12345, in " + c.folder +
                                                 ", which a user other than this one or root "
                                                 "may write"));
    }
    c.check();
    for (const std::string& folder : {shared, open, theirs, mine}) {
      for (const char* name : {"out", "link", "dangling"}) {
        EXPECT_THAT(TemporaryFilesOf(folder, name), ::testing::IsEmpty());
      }
    }
  }
  umask(previousMask);
}

// Root may write anything; for another user a read-only file of its own stays, as a shell
// redirection leaves it.
TEST(OutputTest, AFileThatTheCallerMayNotWriteIsNotReplaced) {
  if (!quorin::test::CanSwitchUser()) {
    GTEST_SKIP() << "needs root, to run as an unprivileged user";
  }
  TempDir directory;
  chmod(directory.path().c_str(), 0755);
  const std::string folder = directory.File("own");
  std::filesystem::create_directory(folder);
  // The other user owns the folder and could rename a new file into place there, so a refusal can
  // only come from the mode of the file itself.
  ASSERT_EQ(chown(folder.c_str(), kOtherUid, kOtherUid), 0);
  const std::string path = folder + "/read-only";
  // The verdict comes back as an int, the result of RunAsUser, and is checked outside. A distinct
  // value for each outcome shows in the failure text what went wrong.
  enum Outcome { kRefused = 0, kReplaced, kOtherError, kChanged };
  int outcome = RunAsUser(kOtherUid, [&] {
    WriteText(path, "old");
    chmod(path.c_str(), 0444);
    try {
      quorin_tool::WriteOutput(path, quorin_tool::Bytes{'n', 'e', 'w'});
      return static_cast<int>(kReplaced);
    } catch (const quorin_tool::ToolError& e) {
      if (std::string(e.what()) != "cannot write " + path + ": Permission denied") {
        return static_cast<int>(kOtherError);
      }
    }
    // The expected error alone is not enough: this tells a refusal that left the old content from
    // one that came after a change.
    return static_cast<int>(ReadText(path) == "old" ? kRefused : kChanged);
  });
  EXPECT_EQ(outcome, kRefused);
}

TEST(OutputTest, FoldersAndFullDevicesFailWithTheirReason) {
  TempDir directory;
  // A folder as destination is a mistake of the user and has its own type; the tool ends with 2
  // for it, not 1.
  EXPECT_THROW(quorin_tool::WriteOutput(directory.path().string(), quorin_tool::Bytes{1}),
               quorin_tool::UsageError);
  try {
    // Every write to /dev/full fails with ENOSPC. A single byte may sit in a buffer until it is
    // flushed, so the error has to be noticed there too.
    quorin_tool::WriteOutput("/dev/full", quorin_tool::Bytes{1});
    ADD_FAILURE() << "written";
  } catch (const quorin_tool::ToolError& e) {
    EXPECT_STREQ(e.what(), "cannot write /dev/full: No space left on device");
  }
}

}  // namespace
