// The host's system properties: a build.prop-style file named by QUORIN_PROPERTIES.

#include "cutils/properties.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

namespace {

std::string_view Trim(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// The last value that the property file gives key; none when the file is unset or unreadable or
// does not define key.
std::optional<std::string> Lookup(std::string_view key) {
  const char* path = std::getenv("QUORIN_PROPERTIES");
  if (path == nullptr) {
    return std::nullopt;
  }
  std::ifstream file(path);
  std::optional<std::string> found;
  for (std::string line; std::getline(file, line);) {
    const std::string_view text = Trim(line);
    const size_t equals = text.find('=');
    if (text.empty() || text.front() == '#' || equals == std::string_view::npos) {
      continue;
    }
    const std::string_view name = Trim(text.substr(0, equals));
    if (!name.empty() && name == key) {
      found = std::string(Trim(text.substr(equals + 1)));
    }
  }
  return found;
}

// Stores text in value as property_get's callers expect it: cut to the property value limit
// and NUL-terminated. Returns the length stored.
int Store(std::string_view text, char* value) {
  const size_t length = text.size() < PROPERTY_VALUE_MAX ? text.size() : PROPERTY_VALUE_MAX - 1;
  std::memcpy(value, text.data(), length);
  value[length] = '\0';
  return static_cast<int>(length);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int property_get(const char* key, char* value,
                                                                   const char* default_value) {
  std::optional<std::string> found;
  try {
    found = Lookup(key);
  } catch (...) {
    // A C caller cannot take an exception; a store that cannot be read has no properties.
    found.reset();
  }
  if (found && !found->empty()) {
    return Store(*found, value);
  }
  return Store(default_value != nullptr ? default_value : "", value);
}
