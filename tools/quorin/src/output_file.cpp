#include "output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/random.h>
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
#include "output_path.h"

namespace quorin_tool {

namespace {

// The temporary files that a signal or exit() must not leave behind. The handlers can use only
// what is safe in a signal handler: fixed slots, flags and unlinkat.
struct PendingRemoval {
  volatile sig_atomic_t armed;
  int folder;
  char name[NAME_MAX + 1];
};
constexpr size_t kMaxPendingRemovals = 16;
PendingRemoval pendingRemovals[kMaxPendingRemovals];
constexpr int kCleanedUpSignals[] = {SIGINT, SIGTERM, SIGHUP};

void RemovePending() {
  for (PendingRemoval& pending : pendingRemovals) {
    if (pending.armed != 0) {
      unlinkat(pending.folder, pending.name, 0);
      pending.armed = 0;
    }
  }
}

extern "C" void RemoveTemporaryAndEnd(int signal) {
  RemovePending();
  // SA_RESETHAND restored the default action: once this handler returns, the signal ends the
  // process as it would have without the tool's help, and the shell sees 128 + signal.
  raise(signal);
}

extern "C" void RemoveTemporaryAtExit() { RemovePending(); }

// A signal that was ignored when the tool started (nohup) stays ignored.
void InstallHandlersOnce() {
  static bool installed = false;
  if (std::exchange(installed, true)) {
    return;
  }
  std::atexit(RemoveTemporaryAtExit);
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
// slot.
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

// With the signals held.
int ArmRemoval(int folder, const std::string& name) {
  for (size_t slot = 0; slot < kMaxPendingRemovals; ++slot) {
    PendingRemoval& pending = pendingRemovals[slot];
    if (pending.armed == 0) {
      pending.folder = folder;
      std::memcpy(pending.name, name.c_str(), name.size() + 1);
      pending.armed = 1;
      return static_cast<int>(slot);
    }
  }
  return -1;
}

// A name of its own beside name, created 0600 (no one else can read the output while it is
// written) and never through a link.
int CreateTemporary(int folder, const std::string& name, std::string& temporaryName) {
  constexpr int kAttempts = 100;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::array<uint8_t, 6> random{};
    if (getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) {
      return -1;
    }
    static constexpr char kLetters[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    temporaryName = name + ".";
    for (uint8_t byte : random) {
      temporaryName += kLetters[byte % (sizeof kLetters - 1)];
    }
    int fd = openat(folder, temporaryName.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) {
      return fd;
    }
  }
  errno = EEXIST;
  return -1;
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
  OutputPlace place = LocateOutput(path_);
  struct stat status {};
  bool exists = stat(path_.c_str(), &status) == 0;
  if (exists && S_ISDIR(status.st_mode)) {
    throw UsageError(path_ + " is a folder; a file is needed");
  }
  if (exists && !S_ISREG(status.st_mode)) {
    OpenInPlace();
  } else {
    if (!place.found) {
      throw ToolError("cannot write " + DescribeErrno(path_, place.error));
    }
    folder_ = OpenFolder(path_, place);
    name_ = place.name;
    // Root may write anything; for others this refuses what a shell redirection refuses.
    if (place.status && faccessat(folder_, name_.c_str(), W_OK, AT_EACCESS) != 0) {
      throw ToolError("cannot write " + DescribeErrno(path_, errno));
    }
    replacesFile_ = place.status.has_value();
    final_ = AttributesFor(place.status);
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

void Output::OpenTemporary() {
  if (name_.size() + 8 > NAME_MAX) {
    throw ToolError("cannot write " + DescribeErrno(path_, ENAMETOOLONG));
  }
  InstallHandlersOnce();
  SignalsHeld held;
  std::string temporaryName;
  int fd = CreateTemporary(folder_, name_, temporaryName);
  if (fd < 0) {
    throw ToolError("cannot write " + DescribeErrno(path_, errno));
  }
  removalSlot_ = ArmRemoval(folder_, temporaryName);
  temporaryName_ = temporaryName;
  buffer_ = std::make_unique<FileStreamBuffer>(fd, path_, true);
  if (removalSlot_ < 0) {
    throw ToolError("cannot write " + path_ + ": more than " + std::to_string(kMaxPendingRemovals) +
                    " outputs at once");
  }
}

void Output::Discard() {
  SignalsHeld held;
  stream_.reset();
  buffer_.reset();
  if (!temporaryName_.empty()) {
    unlinkat(folder_, temporaryName_.c_str(), 0);
  }
  if (removalSlot_ >= 0) {
    pendingRemovals[removalSlot_].armed = 0;
  }
}

Output::~Output() {
  if (!committed_) {
    Discard();
  }
  if (folder_ >= 0) {
    close(folder_);
  }
}

std::ostream& Output::stream() { return IsStandardOutput() ? CheckedStandardOutput() : *stream_; }

void Output::Commit() {
  stream().flush();
  if (!temporaryName_.empty()) {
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
  pendingRemovals[removalSlot_].armed = 0;
  stream_.reset();
  buffer_.reset();
}

// Where nothing was, nothing is replaced: a name that someone put there meanwhile stays theirs.
void Output::MoveIntoPlace() {
  const char* from = temporaryName_.c_str();
  const char* to = name_.c_str();
  if (replacesFile_) {
    if (renameat(folder_, from, folder_, to) != 0) {
      throw ToolError("cannot replace " + DescribeErrno(path_, errno));
    }
    return;
  }
  if (renameat2(folder_, from, folder_, to, RENAME_NOREPLACE) == 0) {
    return;
  }
  if (errno == EEXIST) {
    throw ToolError("cannot write " + path_ +
                    ": a file appeared there while the output was written");
  }
  // A file system (or an emulator) without RENAME_NOREPLACE.
  if ((errno != EINVAL && errno != ENOSYS) || renameat(folder_, from, folder_, to) != 0) {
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
