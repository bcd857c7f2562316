#include "log_tail.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <memory>
#include <utility>

#include "errors.h"
#include "file_stream.h"

namespace quorin_tool {

namespace {

constexpr size_t kReadBackStep = size_t{64} << 10;
// A log that grew a lot between two polls is handed on in runs of this size.
constexpr uint64_t kFollowStep = uint64_t{1} << 20;

// Line feeds that end a line of text, not counting one that ends the text itself.
size_t CountLineBreaks(std::string_view text) {
  size_t breaks = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  return !text.empty() && text.back() == '\n' ? breaks - 1 : breaks;
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return lines;
}

struct FdCloser {
  void operator()(const int* fd) const { close(*fd); }
};

// What inotify tells of a file: changes to the file itself (which may lie elsewhere, behind a
// link) and, in its folder, the file's creation or replacement. Any event is reason enough to
// look again: the look is one stat.
class ChangeWatch {
 public:
  explicit ChangeWatch(std::string path) : path_(std::move(path)) {
    fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    std::string folder = FolderOf(path_);
    if (fd_ < 0 || inotify_add_watch(fd_, folder.c_str(), kFolderEvents) < 0) {
      int error = errno;
      if (fd_ >= 0) {
        close(fd_);
      }
      throw ToolError("cannot watch " + DescribeErrno(folder, error));
    }
  }
  ChangeWatch(const ChangeWatch&) = delete;
  ChangeWatch& operator=(const ChangeWatch&) = delete;
  ~ChangeWatch() { close(fd_); }

  // A file that is not there yet is found through its folder's watch.
  void WatchFile() { inotify_add_watch(fd_, path_.c_str(), kFileEvents); }

  // Waits for events and takes them all; false when output is gone instead.
  bool Wait(int output) {
    pollfd waited[2] = {{fd_, POLLIN, 0}, {output, 0, 0}};
    while (poll(waited, output >= 0 ? 2 : 1, -1) < 0) {
      if (errno != EINTR) {
        throw ToolError("cannot watch " + DescribeErrno(path_, errno));
      }
    }
    if ((waited[1].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      return false;
    }
    alignas(inotify_event) char events[4096];
    while (read(fd_, events, sizeof events) > 0) {
    }
    return true;
  }

 private:
  static constexpr uint32_t kFolderEvents =
      IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB;
  static constexpr uint32_t kFileEvents = IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

  std::string path_;
  int fd_ = -1;
};

}  // namespace

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

LogOpenError::LogOpenError(const std::string& path, int error)
    : ToolError("cannot open the log " + DescribeErrno(path, error)), error_(error) {}

LogTail ReadLastLines(const std::string& path, size_t count) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    throw LogOpenError(path, errno);
  }
  const std::unique_ptr<int, FdCloser> closer(&fd);
  struct stat status {};
  if (fstat(fd, &status) != 0) {
    throw ToolError("cannot read the log " + DescribeErrno(path, errno));
  }
  // Only a regular file can be read from its end, and only one is what the library writes.
  if (!S_ISREG(status.st_mode)) {
    throw UsageError(path + (S_ISDIR(status.st_mode) ? " is a folder" : " is not a regular file") +
                     "; the log is a file");
  }
  LogTail tail;
  tail.end = static_cast<uint64_t>(status.st_size);
  std::string text;
  uint64_t start = tail.end;
  // count lines are complete once count line breaks precede the last of them.
  while (start > 0 && CountLineBreaks(text) < count) {
    size_t step = static_cast<size_t>(std::min<uint64_t>(kReadBackStep, start));
    start -= step;
    std::string chunk(step, '\0');
    ssize_t got = pread(fd, chunk.data(), step, static_cast<off_t>(start));
    if (got < 0) {
      throw ToolError("cannot read the log " + DescribeErrno(path, errno));
    }
    // A log cut short meanwhile reads as what is left of it.
    chunk.resize(static_cast<size_t>(got));
    text.insert(0, chunk);
  }
  std::vector<std::string> lines = SplitLines(text);
  size_t keep = std::min(count, lines.size());
  tail.lines.assign(std::make_move_iterator(lines.end() - static_cast<std::ptrdiff_t>(keep)),
                    std::make_move_iterator(lines.end()));
  return tail;
}

LogFollower::LogFollower(std::string path, uint64_t offset)
    : path_(std::move(path)), offset_(offset) {
  struct stat status {};
  if (stat(path_.c_str(), &status) == 0) {
    inode_ = status.st_ino;
  }
}

bool LogFollower::Poll(const std::function<void(std::string_view)>& sink) {
  struct stat status {};
  if (stat(path_.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return false;
  }
  auto size = static_cast<uint64_t>(status.st_size);
  if (status.st_ino != inode_ || size < offset_) {
    inode_ = status.st_ino;
    offset_ = 0;
  }
  if (size == offset_) {
    return false;
  }
  std::ifstream file(path_, std::ios::binary);
  file.seekg(static_cast<std::streamoff>(offset_));
  std::string chunk(static_cast<size_t>(std::min(size - offset_, kFollowStep)), '\0');
  file.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  chunk.resize(static_cast<size_t>(file.gcount()));
  offset_ += chunk.size();
  if (!chunk.empty()) {
    sink(chunk);
  }
  return !chunk.empty();
}

void LogFollower::Run(const std::function<void(std::string_view)>& sink,
                      const std::function<bool()>& keepGoing, int output) {
  ChangeWatch watch(path_);
  for (;;) {
    // The file is watched anew each time: after a replacement, the watch of the old one is gone.
    watch.WatchFile();
    while (Poll(sink)) {
      if (!keepGoing()) {
        return;
      }
    }
    if (!keepGoing() || !watch.Wait(output)) {
      return;
    }
  }
}

}  // namespace quorin_tool
