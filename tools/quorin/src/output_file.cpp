#include "output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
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

std::string DescribeOwner(uid_t uid) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::array<char, 1024> text{};
  std::string number = "uid " + std::to_string(uid);
  if (getpwuid_r(uid, &entry, text.data(), text.size(), &found) == 0 && found != nullptr) {
    return "user " + std::string(found->pw_name) + " (" + number + ")";
  }
  return number;
}

// In a sticky folder that others may write to (/tmp), the kernel follows no link and opens for
// writing no file that belongs neither to the opener nor to the folder's owner
// (protected_symlinks, protected_regular): a name planted there must neither redirect nor receive
// what the caller writes. The tool follows links itself and replaces files by rename, where the
// kernel's rules do not apply, so it applies them itself. what: "follow" or "replace".
void RefuseForeignEntry(const std::string& given, const std::string& entry,
                        const struct stat& status, const char* what) {
  if (status.st_uid == geteuid()) {
    return;
  }
  std::string folder = FolderOf(entry);
  struct stat folderStatus {};
  if (stat(folder.empty() ? "." : folder.c_str(), &folderStatus) != 0) {
    return;
  }
  bool shared =
      (folderStatus.st_mode & S_ISVTX) != 0 && (folderStatus.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (!shared || status.st_uid == folderStatus.st_uid) {
    return;
  }
  std::string subject = S_ISLNK(status.st_mode) ? "the link" : "it";
  if (entry != given) {
    subject = (S_ISLNK(status.st_mode) ? "the link " : "") + entry;
  }
  std::string shownFolder =
      folder.empty() ? "." : folder.substr(0, std::max<size_t>(folder.size() - 1, 1));
  throw ToolError(std::string("refusing to ") + what + " " + given + ": " + subject +
                  " belongs to " + DescribeOwner(status.st_uid) + ", in the sticky folder " +
                  shownFolder +
                  " that others write to, and neither to this user nor to the folder's owner");
}

// The file that path names once its symbolic links are followed (one that need not exist), and
// what lstat says of it.
struct Destination {
  std::string path;
  std::optional<struct stat> status;  // none when nothing is there
};

Destination FollowLinks(const std::string& path) {
  constexpr int kMaxLinks = 40;  // as the kernel's own bound
  std::string current = path;
  for (int links = 0; links < kMaxLinks; ++links) {
    struct stat status {};
    if (lstat(current.c_str(), &status) != 0) {
      return {current, std::nullopt};
    }
    if (!S_ISLNK(status.st_mode)) {
      RefuseForeignEntry(path, current, status, "replace");
      return {current, status};
    }
    RefuseForeignEntry(path, current, status, "follow");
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

// A replaced file of the caller's keeps its mode and group; any other file, and a new one, gets
// what the umask leaves, owned by the caller, as any file that a program creates. Taking over
// another user's mode (0666, say) or owner would hand that user the output.
FinalAttributes AttributesFor(const std::optional<struct stat>& old) {
  if (!old || old->st_uid != geteuid()) {
    return {CreationMode(), std::nullopt};
  }
  return {old->st_mode & 07777,
          old->st_gid != getegid() ? std::optional<gid_t>(old->st_gid) : std::nullopt};
}

}  // namespace

Output::Output(std::string path) : path_(std::move(path)) {
  if (!IsStandardOutput()) {
    Open();
  }
}

void Output::Open() {
  Destination destination = FollowLinks(path_);
  struct stat status {};
  bool exists = stat(path_.c_str(), &status) == 0;
  if (exists && S_ISDIR(status.st_mode)) {
    throw UsageError(path_ + " is a folder; a file is needed");
  }
  if (exists && !S_ISREG(status.st_mode)) {
    OpenInPlace();
  } else {
    target_ = destination.path;
    // Root may write anything; for others this refuses what a shell redirection refuses.
    if (destination.status && faccessat(AT_FDCWD, target_.c_str(), W_OK, AT_EACCESS) != 0) {
      throw ToolError("cannot write " + DescribeErrno(path_, errno));
    }
    replacesFile_ = destination.status.has_value();
    final_ = AttributesFor(destination.status);
    OpenTemporary();
  }
  stream_ = std::make_unique<std::ostream>(buffer_.get());
  stream_->exceptions(std::ios::badbit);
}

// Opened by the path given, so that the kernel follows what only it can (/dev/stdout on a pipe
// names no file).
void Output::OpenInPlace() {
  int fd = open(path_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    throw ToolError("cannot open " + DescribeErrno(path_, errno));
  }
  buffer_ = std::make_unique<FileStreamBuffer>(fd, path_, true);
}

// mkostemp creates the file 0600: no one else can read the output while it is written.
void Output::OpenTemporary() {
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
  buffer_ = std::make_unique<FileStreamBuffer>(fd, path_, true);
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
  int fd = buffer_->fd();
  if (fsync(fd) != 0) {
    throw ToolError("cannot write " + DescribeErrno(path_, errno));
  }
  // The group first: a change of owner clears the set-ID bits of the mode.
  if (final_.group) {
    [[maybe_unused]] int ignored = fchown(fd, static_cast<uid_t>(-1), *final_.group);
  }
  if (fchmod(fd, final_.mode) != 0) {
    throw ToolError("cannot write " + DescribeErrno(path_, errno));
  }
  SignalsHeld held;
  MoveIntoPlace();
  removalArmed = 0;
  stream_.reset();
  buffer_.reset();
}

// Where nothing was, nothing is replaced: a name that someone put there meanwhile stays theirs.
void Output::MoveIntoPlace() {
  if (replacesFile_) {
    if (rename(temporaryPath_.c_str(), target_.c_str()) != 0) {
      throw ToolError("cannot replace " + DescribeErrno(path_, errno));
    }
    return;
  }
  if (renameat2(AT_FDCWD, temporaryPath_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) ==
      0) {
    return;
  }
  if (errno == EEXIST) {
    throw ToolError("cannot write " + path_ +
                    ": a file appeared there while the output was written");
  }
  // A file system (or an emulator) without RENAME_NOREPLACE.
  if ((errno != EINVAL && errno != ENOSYS) ||
      rename(temporaryPath_.c_str(), target_.c_str()) != 0) {
    throw ToolError("cannot write " + DescribeErrno(path_, errno));
  }
}

void WriteOutput(const std::string& path, ByteView bytes) {
  Output output(path);
  output.stream().write(reinterpret_cast<const char*>(bytes.data()),
                        static_cast<std::streamsize>(bytes.size()));
  output.Commit();
}

}  // namespace quorin_tool
