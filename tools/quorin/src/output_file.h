// Output files of the tool. A regular file, or one that does not exist yet, is written under a
// temporary name in its own folder and renamed into place once complete, so that a failed or
// interrupted run (a service error in the middle of a long decryption, Ctrl-C) leaves neither a
// partial file nor a changed old one. The temporary file is 0600 until it is complete; then it
// takes the old file's mode and group when the old file belongs to the caller, else the mode that
// the umask leaves. A file that the caller may not write is not replaced, as a shell redirection
// would refuse it. Symbolic links are followed, and the file they name is replaced so; but in a
// folder that a user other than the caller or root may write (sticky or not: /tmp, a folder of
// another user, a 0777 one), a link or a file of such a user, anywhere on the path, is refused,
// naming the path and its owner: that user could otherwise aim the output at a file of the
// caller's, or receive it. The folder is held open once checked, so that no link put in place of
// one of its folders afterwards redirects the output. Anything else but a folder (a terminal, a
// FIFO, /dev/null) is written in place, as a shell redirection would, and cannot be taken back.
// A temporary file is removed also when the process ends by SIGINT, SIGTERM or SIGHUP, or by
// exit() (the library ends the process on some failures).
#ifndef QUORIN_TOOLS_QUORIN_OUTPUT_FILE_H_
#define QUORIN_TOOLS_QUORIN_OUTPUT_FILE_H_

#include <sys/types.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "bytes.h"
#include "file_stream.h"

namespace quorin_tool {

// What a complete output file gets before it takes its place.
struct FinalAttributes {
  mode_t mode;
  std::optional<gid_t> group;  // none: the caller's
};

// An output given on the command line: a path, or "-" for standard output.
class Output {
 public:
  explicit Output(std::string path);
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  // Removes the temporary file unless Commit() ran.
  ~Output();

  bool IsStandardOutput() const { return path_ == "-"; }
  const std::string& path() const { return path_; }
  std::ostream& stream();
  // Hands everything to the system and moves a temporary file into place. Throws ToolError,
  // naming the path that the user gave, when that fails.
  void Commit();

 private:
  void Open();
  void OpenInPlace();
  void OpenTemporary();
  void ReplaceTarget();
  void MoveIntoPlace();
  void Discard();

  std::string path_;
  int folder_ = -1;            // the folder of the file that path_ names, held open
  std::string name_;           // that file's name in folder_
  std::string temporaryName_;  // in folder_; empty when written in place
  int removalSlot_ = -1;       // where a signal or exit finds the temporary file
  bool replacesFile_ = false;  // a file was there when the output was opened
  FinalAttributes final_{};
  std::unique_ptr<FileStreamBuffer> buffer_;
  std::unique_ptr<std::ostream> stream_;
  bool committed_ = false;
};

// WriteOutput writes bytes to path ("-" for standard output) through an Output.
void WriteOutput(const std::string& path, ByteView bytes);

}  // namespace quorin_tool

#endif  // QUORIN_TOOLS_QUORIN_OUTPUT_FILE_H_
