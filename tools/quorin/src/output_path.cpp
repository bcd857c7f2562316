/*
 * Resolves an output path by hand, so that the owner of every link followed, and of the entry it
 * ends at, can be checked on the way. LocateOutput walks the components with lstat, keeping in
 * folder an absolute path whose links are already resolved, with the root held as the empty
 * string. OpenFolder then takes that result, opens the folder again from the root without
 * following links, and compares the entry with the status LocateOutput recorded. It must therefore
 * run after LocateOutput, on the same place.
 */
#include "output_path.h"

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <deque>
#include <vector>

#include "errors.h"
#include "file_stream.h"

namespace quorin_tool {

namespace {

constexpr int kMaxLinks = 40;  // as the kernel's own bound

std::string DescribeOwner(uid_t uid) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::array<char, 1024> text{};
  std::string number = "uid " + std::to_string(uid);
  // A user without an entry gives 0 with found left null, and an entry too long for text gives an
  // error; both fall back to the bare number.
  if (getpwuid_r(uid, &entry, text.data(), text.size(), &found) == 0 && found != nullptr) {
    return "user " + std::string(found->pw_name) + " (" + number + ")";
  }
  return number;
}

bool OfTheCallerOrRoot(uid_t uid) { return uid == geteuid() || uid == 0; }

// Its owner may write a folder (or make it writable); a group's members and everyone, by its mode.
bool OthersMayWrite(const struct stat& folder) {
  // The sticky bit is not consulted: a folder of root's with mode 1777 counts as writable by
  // others through S_IWOTH.
  return !OfTheCallerOrRoot(folder.st_uid) || (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

std::string Shown(const std::string& folder) { return folder.empty() ? "/" : folder; }

// what: "follow" (a link) or "replace" (a file).
void RefuseForeignEntry(const std::string& given, const std::string& folder,
                        const std::string& entry, const struct stat& status, const char* what) {
  struct stat folderStatus {};
  // Both conditions are needed for a refusal: a foreign owner and a folder open to others. For a
  // caller with uid 1000, a link of uid 1001 in a 1777 folder is refused, one of root's there is
  // not.
  if (OfTheCallerOrRoot(status.st_uid) || lstat(Shown(folder).c_str(), &folderStatus) != 0 ||
      !OthersMayWrite(folderStatus)) {
    return;
  }
  std::string subject = S_ISLNK(status.st_mode) ? "the link " + entry : entry;
  throw ToolError(std::string("refusing to ") + what + " " + given + ": " + subject +
                  " belongs to " + DescribeOwner(status.st_uid) + ", in " + Shown(folder) +
                  ", which a user other than this one or root may write");
}

// Empty parts and "." are dropped but ".." is kept for the walk: "a//./b/../c" gives a, b, "..",
// c.
std::deque<std::string> Components(const std::string& path) {
  std::deque<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = std::min(path.find('/', start), path.size());
    std::string part = path.substr(start, end - start);
    if (!part.empty() && part != ".") {
      parts.push_back(std::move(part));
    }
    start = end + 1;
  }
  return parts;
}

std::string ParentOf(const std::string& folder) { return folder.substr(0, folder.rfind('/')); }

std::string ReadLink(const std::string& given, const std::string& entry) {
  std::vector<char> target(PATH_MAX);
  ssize_t length = readlink(entry.c_str(), target.data(), target.size());
  // A target that fills the buffer may have been cut short, so it counts as too long.
  if (length < 0 || static_cast<size_t>(length) >= target.size()) {
    throw ToolError("cannot follow " + DescribeErrno(given, length < 0 ? errno : ENAMETOOLONG));
  }
  return {target.data(), static_cast<size_t>(length)};
}

std::string StartingFolder(const std::string& given) {
  if (given.starts_with('/')) {
    return "";
  }
  std::vector<char> current(PATH_MAX);
  if (getcwd(current.data(), current.size()) == nullptr) {
    throw ToolError("cannot write " + DescribeErrno(given, errno));
  }
  std::string folder = current.data();
  return folder == "/" ? "" : folder;
}

// A link's target takes its place among the components still to walk.
void Expand(std::deque<std::string>& rest, std::string& folder, const std::string& target) {
  // A relative target is resolved from the folder holding the link. With folder "/home/u", a link
  // to "../b" and "x" left to walk, the rest becomes "..", "b", "x" and leads to "/home/b/x".
  std::deque<std::string> parts = Components(target);
  rest.insert(rest.begin(), parts.begin(), parts.end());
  if (target.starts_with('/')) {
    folder.clear();
  }
}

}  // namespace

OutputPlace LocateOutput(const std::string& given) {
  std::string folder = StartingFolder(given);
  std::deque<std::string> rest = Components(given);
  int links = 0;
  while (!rest.empty()) {
    std::string part = std::move(rest.front());
    rest.pop_front();
    if (part == "..") {
      // Dropping the last name is correct because folder holds no links; the parent of the root
      // stays the root.
      folder = ParentOf(folder);
      continue;
    }
    std::string entry = folder + "/" + part;
    struct stat status {};
    if (lstat(entry.c_str(), &status) != 0) {
      int error = errno;
      // Only a missing last component counts as found, being a file yet to be created; a missing
      // folder before it does not.
      return {.found = rest.empty() && error == ENOENT,
              .error = error,
              .folder = folder,
              .name = part,
              .status = std::nullopt};
    }
    if (S_ISLNK(status.st_mode)) {
      RefuseForeignEntry(given, folder, entry, status, "follow");
      // Counted over the whole walk, so links that point at each other end here, at the 41st.
      if (++links > kMaxLinks) {
        throw ToolError("cannot follow " + DescribeErrno(given, ELOOP));
      }
      Expand(rest, folder, ReadLink(given, entry));
    } else if (rest.empty()) {
      RefuseForeignEntry(given, folder, entry, status, "replace");
      return {.found = true, .error = 0, .folder = folder, .name = part, .status = status};
    } else {
      folder = entry;
    }
  }
  // Reached when no name is left to write to, as with "/" or a path ending in "..".
  return {.found = false, .error = EISDIR, .folder = folder, .name = "", .status = std::nullopt};
}

int OpenFolder(const std::string& given, const OutputPlace& place) {
  int fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (const std::string& part : Components(place.folder)) {
    if (fd < 0) {
      break;
    }
    // Each part is opened relative to the descriptor of its parent, so folders already passed
    // cannot be swapped underneath. A link in place of a folder makes this fail.
    int next = openat(fd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(fd);
    fd = next;
  }
  if (fd < 0) {
    int error = errno;
    if (error == ELOOP || error == ENOTDIR) {
      throw ToolError("refusing to write " + given + ": " + Shown(place.folder) +
                      " changed while it was checked");
    }
    throw ToolError("cannot write " + DescribeErrno(given, error));
  }
  struct stat now {};
  // An entry that was there must still be the same inode on the same device, and one that was
  // absent must still be absent.
  bool same = fstatat(fd, place.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0
                  ? place.status && !S_ISLNK(now.st_mode) && now.st_ino == place.status->st_ino &&
                        now.st_dev == place.status->st_dev
                  : !place.status && errno == ENOENT;
  if (!same) {
    close(fd);
    throw ToolError("refusing to write " + given + ": " + place.folder + "/" + place.name +
                    " changed while it was checked");
  }
  return fd;
}

}  // namespace quorin_tool
