#include "output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "errors.h"

namespace quorin_tool {

namespace {

// The temporary file that a signal must not leave behind. The handler can use only what is
// safe in a signal handler: a fixed buffer, a flag, unlink and raise.
char pendingRemoval[PATH_MAX];
volatile sig_atomic_t removalArmed = 0;
constexpr int kCleanedUpSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void RemoveTemporaryAndEnd(int signal) {
  if (removalArmed != 0) {
    unlink(pendingRemoval);
  }
  // SA_RESETHAND restored the default action: once this handler returns, the signal ends the
  // process as it would have without the tool's help, and the shell sees 128 + signal.
  raise(signal);
}

// A signal that was ignored when the tool started (nohup) stays ignored.
void InstallHandlersOnce() {
  static bool installed = false;
  if (std::exchange(installed, true)) {
    return;
  }
  for (int signal : kCleanedUpSignals) {
    struct sigaction previous {};
    if (sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) {
      continue;
    }
    struct sigaction action {};
    action.sa_handler = RemoveTemporaryAndEnd;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
  }
}

// Blocks the cleaned-up signals for its lifetime, so that the handler never sees a half-written
// name.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t held;
    sigemptyset(&held);
    for (int signal : kCleanedUpSignals) {
      sigaddset(&held, signal);
    }
    sigprocmask(SIG_BLOCK, &held, &previous_);
  }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;
  ~SignalsHeld() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }

 private:
  sigset_t previous_;
};

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The file that path names once its symbolic links are followed (one that need not exist).
std::string FollowLinks(const std::string& path) {
  constexpr int kMaxLinks = 40;  // as the kernel's own bound
  std::string current = path;
  for (int links = 0; links < kMaxLinks; ++links) {
    struct stat status {};
    if (lstat(current.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
      return current;
    }
    std::vector<char> target(PATH_MAX);
    ssize_t length = readlink(current.c_str(), target.data(), target.size());
    if (length < 0 || static_cast<size_t>(length) >= target.size()) {
      throw ToolError("cannot follow " + DescribeErrno(path, length < 0 ? errno : ENAMETOOLONG));
    }
    std::string next(target.data(), static_cast<size_t>(length));
    current = next.starts_with('/') ? next : FolderOf(current) + next;
  }
  throw ToolError("cannot follow " + DescribeErrno(path, ELOOP));
}

mode_t CreationMode() {
  mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

// A replaced file keeps what the old one had; a new one gets what the umask leaves, as any file a
// program creates. Only root may give a file away: for others the owner stays the caller.
void TakeOverAttributes(int fd, const struct stat* old) {
  if (old == nullptr) {
    fchmod(fd, CreationMode());
    return;
  }
  if (old->st_uid != geteuid() || old->st_gid != getegid()) {
    [[maybe_unused]] int ignored = fchown(fd, old->st_uid, old->st_gid);
  }
  fchmod(fd, old->st_mode & 07777);
}

}  // namespace

Output::Output(std::string path) : path_(std::move(path)) {
  if (!IsStandardOutput()) {
    Open();
  }
}

void Output::Open() {
  struct stat status {};
  bool exists = stat(path_.c_str(), &status) == 0;
  if (exists && S_ISDIR(status.st_mode)) {
    throw UsageError(path_ + " is a folder; a file is needed");
  }
  // Opened by the path given, so that the kernel follows what only it can (/dev/stdout on a
  // pipe names no file).
  if (exists && !S_ISREG(status.st_mode)) {
    int fd = open(path_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
      throw ToolError("cannot open " + DescribeErrno(path_, errno));
    }
    buffer_ = std::make_unique<FileStreamBuffer>(fd, path_, true);
  } else {
    target_ = FollowLinks(path_);
    std::string pattern = target_ + ".XXXXXX";
    if (pattern.size() >= sizeof pendingRemoval) {
      throw ToolError("cannot write " + DescribeErrno(path_, ENAMETOOLONG));
    }
    InstallHandlersOnce();
    SignalsHeld held;
    int fd = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
      throw ToolError("cannot write " + DescribeErrno(path_, errno));
    }
    temporaryPath_ = pattern;
    std::memcpy(pendingRemoval, pattern.c_str(), pattern.size() + 1);
    removalArmed = 1;
    TakeOverAttributes(fd, exists ? &status : nullptr);
    buffer_ = std::make_unique<FileStreamBuffer>(fd, path_, true);
  }
  stream_ = std::make_unique<std::ostream>(buffer_.get());
  stream_->exceptions(std::ios::badbit);
}

Output::~Output() {
  if (temporaryPath_.empty() || committed_) {
    return;
  }
  SignalsHeld held;
  stream_.reset();
  buffer_.reset();
  unlink(temporaryPath_.c_str());
  removalArmed = 0;
}

std::ostream& Output::stream() { return IsStandardOutput() ? CheckedStandardOutput() : *stream_; }

void Output::Commit() {
  stream().flush();
  if (!temporaryPath_.empty()) {
    ReplaceTarget();
  }
  committed_ = true;
}

void Output::ReplaceTarget() {
  if (fsync(buffer_->fd()) != 0) {
    throw ToolError("cannot write " + DescribeErrno(path_, errno));
  }
  SignalsHeld held;
  if (rename(temporaryPath_.c_str(), target_.c_str()) != 0) {
    throw ToolError("cannot replace " + DescribeErrno(path_, errno));
  }
  removalArmed = 0;
  stream_.reset();
  buffer_.reset();
}

void WriteOutput(const std::string& path, ByteView bytes) {
  Output output(path);
  output.stream().write(reinterpret_cast<const char*>(bytes.data()),
                        static_cast<std::streamsize>(bytes.size()));
  output.Commit();
}

}  // namespace quorin_tool
