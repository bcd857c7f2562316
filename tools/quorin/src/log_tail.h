// Reading the library's debug log: its newest lines, and what is appended to it afterwards.
#ifndef QUORIN_TOOLS_QUORIN_LOG_TAIL_H_
#define QUORIN_TOOLS_QUORIN_LOG_TAIL_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h"

namespace quorin_tool {

// FolderOf gives the folder that path names a file in: "." for a bare name.
std::string FolderOf(const std::string& path);

// EscapeControlBytes gives text as a terminal may show it: control bytes (but tab and line
// feed), DEL, C1 controls and bytes that are no UTF-8 become \xHH, and a backslash \\, so that
// what another user wrote into the log can neither retitle, clear nor drive the terminal.
std::string EscapeControlBytes(std::string_view text);

struct LogTail {
  std::vector<std::string> lines;  // without their line feeds, oldest first
  uint64_t end = 0;                // the file's size when read: where following goes on
};

// The log file cannot be opened; error is the errno value.
class LogOpenError : public ToolError {
 public:
  LogOpenError(const std::string& path, int error);
  int error() const { return error_; }

 private:
  int error_;
};

// ReadLastLines returns the last count lines of the file. Reads backwards, so a long log costs
// only what is shown, and at most 4 MiB: a line longer than 1 MiB, or the oldest line when the
// read stopped inside it, keeps its end after "[cut] ". Throws LogOpenError when the file cannot be
// opened, UsageError when it is not a regular file (a folder, say), ToolError when it cannot be
// read.
LogTail ReadLastLines(const std::string& path, size_t count);

// Follows a file as it grows from offset on, handing each new run of bytes to sink. A file that
// is emptied, shortened or replaced (a new inode) is read again from its start; a missing file is
// waited for.
class LogFollower {
 public:
  LogFollower(std::string path, uint64_t offset);
  // Reads what was appended since the last call; returns false when nothing was.
  bool Poll(const std::function<void(std::string_view)>& sink);
  // Polls whenever inotify tells of a change to the file or to its folder, until keepGoing() says
  // no after a poll or output (a descriptor, -1 for none) is gone: a pipe whose reader closed it.
  // Throws ToolError when the file cannot be watched.
  void Run(const std::function<void(std::string_view)>& sink,
           const std::function<bool()>& keepGoing, int output);

 private:
  std::string path_;
  uint64_t offset_;
  uint64_t inode_ = 0;
};

}  // namespace quorin_tool

#endif  // QUORIN_TOOLS_QUORIN_LOG_TAIL_H_
