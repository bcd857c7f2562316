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
#include <vector>

#include "errors.h"
#include "file_stream.h"

namespace quorin_tool {

namespace {

constexpr size_t kReadBackStep = size_t{64} << 10;
// A log that anyone may write to can hold one endless line: what is read back, and each line
// shown, is bounded.
constexpr uint64_t kMaxReadBack = uint64_t{4} << 20;
constexpr size_t kMaxLineBytes = size_t{1} << 20;
constexpr const char* kCutMark = "[cut] ";
// A log that grew a lot between two polls is handed on in runs of this size.
constexpr uint64_t kFollowStep = uint64_t{1} << 20;

size_t CountLineFeeds(std::string_view text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The chunks, read from the end backwards, in the file's order.
std::string Joined(const std::vector<std::string>& backwards) {
  std::string text;
  for (auto chunk = backwards.rbegin(); chunk != backwards.rend(); ++chunk) {
    text += *chunk;
  }
  return text;
}

// A line longer than kMaxLineBytes keeps its end, after kCutMark; so does the oldest line when
// the read back stopped inside it.
void CutLongLines(std::vector<std::string>& lines, bool firstIsPartial) {
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string& line = lines[i];
    if (line.size() > kMaxLineBytes) {
      line.erase(0, line.size() - kMaxLineBytes);
    } else if (i != 0 || !firstIsPartial) {
      continue;
    }
    line.insert(0, kCutMark);
  }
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

// The length of the UTF-8 sequence at text[at] of a printable character (not a C1 control), or 0.
size_t PrintableSequence(std::string_view text, size_t at) {
  auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  uint8_t lead = byte(at);
  size_t length = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  if (length == 0 || at + length > text.size()) {
    return 0;
  }
  uint32_t point = lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) {
      return 0;
    }
    point = (point << 6) | (byte(at + i) & 0x3F);
  }
  constexpr uint32_t kSmallest[] = {0, 0, 0xA0, 0x800, 0x10000};
  bool valid =
      point >= kSmallest[length] && point <= 0x10FFFF && (point < 0xD800 || point > 0xDFFF);
  return valid ? length : 0;
}

}  // namespace

std::string EscapeControlBytes(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string shown;
  shown.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    auto byte = static_cast<uint8_t>(text[at]);
    size_t sequence = byte >= 0x80 ? PrintableSequence(text, at) : 0;
    if (sequence != 0) {
      shown.append(text.substr(at, sequence));
      at += sequence;
      continue;
    }
    if (byte == '\\') {
      shown += "\\\\";
    } else if ((byte < 0x20 && byte != '\t' && byte != '\n') || byte >= 0x7F) {
      shown += {'\\', 'x', kDigits[byte >> 4], kDigits[byte & 15]};
    } else {
      shown += static_cast<char>(byte);
    }
    ++at;
  }
  return shown;
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

LogOpenError::LogOpenError(const std::string& path, int error)
    : ToolError("cannot open the log " + DescribeErrno(path, error)), error_(error) {}

namespace {

// The last count lines of the size bytes of fd, read backwards in steps: count lines are complete
// once count line feeds precede the last of them (not counting one that ends the file).
std::vector<std::string> ReadBackLines(const std::string& path, int fd, uint64_t size,
                                       size_t count) {
  std::vector<std::string> backwards;
  uint64_t start = size;
  size_t feeds = 0;
  bool endsWithFeed = false;
  while (start > 0 && feeds < count + (endsWithFeed ? 1 : 0) && size - start < kMaxReadBack) {
    size_t step = static_cast<size_t>(std::min<uint64_t>(kReadBackStep, start));
    start -= step;
    std::string chunk(step, '\0');
    ssize_t got = pread(fd, chunk.data(), step, static_cast<off_t>(start));
    if (got < 0) {
      throw ToolError("cannot read the log " + DescribeErrno(path, errno));
    }
    // A log cut short meanwhile reads as what is left of it.
    chunk.resize(static_cast<size_t>(got));
    endsWithFeed = endsWithFeed || (backwards.empty() && !chunk.empty() && chunk.back() == '\n');
    feeds += CountLineFeeds(chunk);
    backwards.push_back(std::move(chunk));
  }
  std::vector<std::string> lines = SplitLines(Joined(backwards));
  size_t keep = std::min(count, lines.size());
  bool firstIsPartial = start > 0 && keep == lines.size();
  lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(keep));
  CutLongLines(lines, firstIsPartial);
  return lines;
}

}  // namespace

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
  tail.lines = ReadBackLines(path, fd, tail.end, count);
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
