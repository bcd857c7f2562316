// The host's system properties: a build.prop-style file named by QUORIN_PROPERTIES. Written on
// the C library alone, so that loading it pulls in no C++ runtime.

#include "cutils/properties.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// (remove_prefix and remove_suffix rather than substr, which may throw and so would need the
// C++ runtime.)
std::string_view Trim(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) {
    return {};
  }
  text.remove_suffix(text.size() - text.find_last_not_of(kBlanks) - 1);
  text.remove_prefix(first);
  return text;
}

// Stores text in value as property_get's callers expect it: cut to the property value limit
// and NUL-terminated. Returns the length stored.
int Store(std::string_view text, char* value) {
  const size_t length = text.size() < PROPERTY_VALUE_MAX ? text.size() : PROPERTY_VALUE_MAX - 1;
  if (length > 0) {  // an empty view may have no data at all, which memcpy must not be given
    std::memcpy(value, text.data(), length);
  }
  value[length] = '\0';
  return static_cast<int>(length);
}

// The property file named by QUORIN_PROPERTIES, open for reading; null when it is unset,
// unreadable or no regular file. Opened without waiting: a FIFO in its place would hold the call
// until a writer came, and a device such as /dev/zero would give one endless line.
std::FILE* OpenPropertyFile() {
  const char* path = std::getenv("QUORIN_PROPERTIES");
  const int fd = path != nullptr ? ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK) : -1;
  if (fd < 0) {
    return nullptr;
  }
  struct stat status {};
  std::FILE* file =
      ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) ? ::fdopen(fd, "r") : nullptr;
  if (file == nullptr) {
    ::close(fd);
  }
  return file;
}

// Stores in value the last value that the property file gives key and returns its length; -1
// when the file is unset or unreadable or does not define key.
int Lookup(std::string_view key, char* value) {
  std::FILE* file = OpenPropertyFile();
  if (file == nullptr) {
    return -1;
  }
  int found = -1;
  char* line = nullptr;
  size_t capacity = 0;
  for (ssize_t length; (length = getline(&line, &capacity, file)) >= 0;) {
    const std::string_view text = Trim(std::string_view(line, static_cast<size_t>(length)));
    const size_t equals = text.find('=');
    if (text.empty() || text.front() == '#' || equals == std::string_view::npos) {
      continue;
    }
    const std::string_view name = Trim(std::string_view(text.data(), equals));
    if (!name.empty() && name == key) {
      found =
          Store(Trim(std::string_view(text.data() + equals + 1, text.size() - equals - 1)), value);
    }
  }
  std::free(line);
  std::fclose(file);
  return found;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int property_get(const char* key, char* value,
                                                                   const char* default_value) {
  const int length = Lookup(key, value);
  if (length > 0) {
    return length;
  }
  return Store(default_value != nullptr ? default_value : "", value);
}
