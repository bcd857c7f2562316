#include "environment.h"

#include <sys/auxv.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

namespace quorin::oncrpc {

namespace {

constexpr uint32_t kMaxMilliseconds = 0x7FFFFFFF;
constexpr size_t kMaxValueShown = 200;

constexpr std::array<const char*, static_cast<size_t>(Variable::kCount)> kNames = {
    "QUORIN_SERVICE", "XDG_RUNTIME_DIR", "QUORIN_SERVICE_TIMEOUT_MS", "QUORIN_SERVICE_RETRY_MS",
    "QUORIN_SERVICE_ALLOW_REMOTE"};

// The value part of entry when entry is name=value; null otherwise.
const char* ValueOf(const char* entry, const char* name) {
  const size_t length = std::strlen(name);
  return std::strncmp(entry, name, length) == 0 && entry[length] == '=' ? entry + length + 1
                                                                        : nullptr;
}

// A value as one line can show it.
std::string Printable(const char* value) {
  std::string shown(value, strnlen(value, kMaxValueShown));
  for (char& c : shown) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      c = '?';
    }
  }
  return shown;
}

}  // namespace

const char* VariableName(Variable variable) { return kNames[static_cast<size_t>(variable)]; }

bool EnvironmentWatch::Unchanged() const {
  char** now = environ;
  if (!read_ || now != environment_) {
    return false;
  }
  if (now == nullptr) {
    return true;
  }
  // An entry added goes at the end, one removed moves those after it: either changes the length
  // or the last entry.
  if (now[count_] != nullptr || (count_ > 0 && now[count_ - 1] != last_)) {
    return false;
  }
  // A string that may have been rewritten in place still holds at least as many bytes as were
  // read from it.
  for (const Check& check : checks_) {
    if (now[check.index] != check.pointer ||
        std::memcmp(check.pointer, check.copy != nullptr ? check.copy : check.start.data(),
                    check.length) != 0) {
      return false;
    }
  }
  return true;
}

namespace {

// The strings of the environment the kernel set up at exec: between the program's name (argv[0],
// the lowest of them) and the executable's path (above the last). Empty when that cannot be told.
struct StartupStrings {
  const char* begin = nullptr;
  const char* end = nullptr;
  bool Holds(const char* entry) const { return entry >= begin && entry < end; }
};

StartupStrings FindStartupStrings() {
  // The kernel limits the strings of one exec to a quarter of the stack limit; beyond 64 MiB the
  // two addresses cannot be those of one block.
  constexpr uintptr_t kMaxSpan = uintptr_t{64} << 20;
  const auto begin = reinterpret_cast<uintptr_t>(program_invocation_name);
  const uintptr_t end = getauxval(AT_EXECFN);
  if (begin == 0 || end <= begin || end - begin > kMaxSpan) {
    return {};
  }
  return {program_invocation_name, reinterpret_cast<const char*>(end)};
}

}  // namespace

void EnvironmentWatch::Read() {
  static const StartupStrings startup = FindStartupStrings();
  environment_ = environ;
  count_ = 0;
  last_ = nullptr;
  found_ = {};
  checks_.clear();
  for (char** entry = environment_; entry != nullptr && *entry != nullptr; ++entry, ++count_) {
    const bool rewritable = !startup.Holds(*entry);
    Check check{count_, *entry, 0, nullptr, {}};
    for (size_t i = 0; i < kVariables; ++i) {
      if (!found_[i].entry && ValueOf(*entry, kNames[i]) != nullptr) {
        Found& found = found_[i];
        found.entry = std::string(*entry);
        found.valueAt = std::strlen(kNames[i]) + 1;
        check.copy = found.entry->c_str();
        check.length = rewritable ? found.entry->size() + 1 : 0;
      }
    }
    if (check.copy == nullptr && rewritable) {
      check.length = strnlen(*entry, kNameBytes - 1) + 1;
      std::memcpy(check.start.data(), *entry, check.length);
    }
    if (check.copy != nullptr || rewritable) {
      checks_.push_back(check);
    }
    last_ = *entry;
  }
  read_ = true;
}

const char* EnvironmentWatch::value(Variable variable) const {
  const Found& found = found_[static_cast<size_t>(variable)];
  // An empty value counts as unset.
  return found.entry && found.entry->size() > found.valueAt ? found.entry->c_str() + found.valueAt
                                                            : nullptr;
}

std::chrono::milliseconds MillisecondsOf(Variable variable, const char* text, uint32_t min,
                                         uint32_t fallback, const char* accepted) {
  if (text == nullptr) {
    return std::chrono::milliseconds{fallback};
  }
  const std::optional<uint32_t> value = ParseMilliseconds(text, min);
  if (!value) {
    const std::string outcome = "using " + std::to_string(fallback);
    ReportMalformed(variable, text, accepted, outcome.c_str());
  }
  return std::chrono::milliseconds{value.value_or(fallback)};
}

std::optional<uint32_t> ParseMilliseconds(const char* text, uint32_t min) {
  uint64_t value = 0;
  const char* digit = text;
  for (; *digit >= '0' && *digit <= '9' && value <= kMaxMilliseconds; ++digit) {
    value = value * 10 + static_cast<uint64_t>(*digit - '0');
  }
  if (digit == text || *digit != '\0' || value < min || value > kMaxMilliseconds) {
    return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

void ReportMalformed(Variable variable, const char* value, const char* accepted,
                     const char* outcome) {
  static std::mutex lock;
  static std::array<std::optional<std::string>, static_cast<size_t>(Variable::kCount)> told;
  {
    const std::lock_guard<std::mutex> guard(lock);
    std::optional<std::string>& last = told[static_cast<size_t>(variable)];
    if (last && *last == value) {
      return;
    }
    last = value;
  }
  char line[512];
  const int length =
      std::snprintf(line, sizeof line, "libquorin: %s='%s' is not %s; %s\n", VariableName(variable),
                    Printable(value).c_str(), accepted, outcome);
  if (length > 0) {
    // A line cut to the buffer still ends the line.
    const size_t size = std::min(static_cast<size_t>(length), sizeof line - 1);
    line[size - 1] = '\n';
    const ssize_t written = ::write(STDERR_FILENO, line, size);
    (void)written;  // standard error that cannot be written to has no better place to go
  }
}

}  // namespace quorin::oncrpc
