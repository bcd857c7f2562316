#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

namespace quorind {

namespace {

// What marks the temporary file of an atomic write, between the file's name and a random part.
constexpr char kTemporaryMarker[] = ".tmp-";

std::string Octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string Describe(const std::string& what, const std::filesystem::path& path) {
  return what + " " + path.string() + ": " + std::strerror(errno);
}

// A descriptor closed when it goes out of scope.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  int get() const { return fd_; }
  // Closes now, so that a failing close can be reported.
  bool Close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

bool WriteAll(int fd, ByteView contents) {
  while (!contents.empty()) {
    const ssize_t written = ::write(fd, contents.data(), contents.size());
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return false;
    }
    contents = contents.subspan(static_cast<size_t>(written));
  }
  return true;
}

std::string SyncFolder(const std::filesystem::path& folder) {
  Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0) {
    return Describe("cannot sync", folder);
  }
  return {};
}

}  // namespace

std::string MakePrivateDirectories(const std::filesystem::path& folder) {
  std::filesystem::path partial;
  for (const std::filesystem::path& part : folder) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return Describe("cannot create", partial);
    }
  }
  struct stat status {};
  if (::stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    return "not a folder: " + folder.string();
  }
  return {};
}

std::string CheckPrivateFolder(const std::filesystem::path& folder) {
  struct stat status {};
  if (::stat(folder.c_str(), &status) != 0) {
    return errno == ENOENT ? "" : Describe("cannot examine", folder);
  }
  if (!S_ISDIR(status.st_mode)) {
    return "not a folder: " + folder.string();
  }
  if (status.st_uid != ::geteuid()) {
    return folder.string() + " belongs to uid " + std::to_string(status.st_uid) +
           ", not to this user (uid " + std::to_string(::geteuid()) + ")";
  }
  if ((status.st_mode & 0077) != 0) {
    return folder.string() + " is open to other users (mode " + Octal(status.st_mode) +
           "); close it with chmod 700";
  }
  return {};
}

std::string WriteFileAtomically(const std::filesystem::path& file, ByteView contents) {
  std::string pattern = file.string() + kTemporaryMarker + "XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  Descriptor fd(::mkostemp(name.data(), O_CLOEXEC));
  if (fd.get() < 0) {
    return Describe("cannot create", pattern);
  }
  const std::filesystem::path temporary(name.data());
  const bool written = ::fchmod(fd.get(), 0600) == 0 && WriteAll(fd.get(), contents) &&
                       ::fsync(fd.get()) == 0 && fd.Close();
  if (!written || ::rename(temporary.c_str(), file.c_str()) != 0) {
    std::string error = Describe("cannot write", file);
    ::unlink(temporary.c_str());
    return error;
  }
  return SyncFolder(file.parent_path().empty() ? "." : file.parent_path());
}

std::vector<std::filesystem::path> RemoveLeftoverTemporaries(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> removed;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    const size_t marker = name.rfind(kTemporaryMarker);
    // mkostemp puts six characters after the marker.
    if (marker != std::string::npos && marker > 0 &&
        name.size() == marker + std::strlen(kTemporaryMarker) + 6 && !entry.is_directory(error) &&
        ::unlink(entry.path().c_str()) == 0) {
      removed.push_back(entry.path());
    }
  }
  return removed;
}

std::optional<SecretBytes> ReadWholeFile(const std::filesystem::path& file) {
  std::ifstream stream(file, std::ios::binary | std::ios::ate);
  const std::streamoff size = stream ? static_cast<std::streamoff>(stream.tellg()) : -1;
  if (size < 0) {
    return std::nullopt;
  }
  // Read straight into the secret, so that no copy of a key is left on the heap.
  SecretBytes contents(static_cast<size_t>(size));
  stream.seekg(0);
  if (!stream.read(reinterpret_cast<char*>(contents.data()), size) || stream.gcount() != size) {
    return std::nullopt;
  }
  return contents;
}

}  // namespace quorind
