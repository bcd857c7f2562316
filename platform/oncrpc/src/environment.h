// The variables that steer the host transport, as the process environment holds them. A call
// looks at them at its start, so that a change takes effect at the next call; the watch reads
// them again only when the environment has changed since the last look, so that an ordinary call
// costs no search of it.
#ifndef QUORIN_PLATFORM_ONCRPC_ENVIRONMENT_H_
#define QUORIN_PLATFORM_ONCRPC_ENVIRONMENT_H_

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorin::oncrpc {

enum class Variable : uint8_t {
  kService,      // QUORIN_SERVICE
  kRuntimeDir,   // XDG_RUNTIME_DIR
  kTimeout,      // QUORIN_SERVICE_TIMEOUT_MS
  kRetry,        // QUORIN_SERVICE_RETRY_MS
  kAllowRemote,  // QUORIN_SERVICE_ALLOW_REMOTE
  kCount
};

const char* VariableName(Variable variable);

// What setenv, putenv and unsetenv can change, and a program may change in the strings it handed
// to putenv, is looked at in a time that does not grow with the environment's size: the array
// (its address, length and last entry), each watched variable's entry (slot, address and bytes),
// and the first bytes of every entry that came after the process started (a putenv string may be
// rewritten in place, also into a watched name). The strings the process started with are the
// kernel's copy, which only setenv, putenv and unsetenv change, by replacing or moving them.
class EnvironmentWatch {
 public:
  // True the first time and whenever the environment may have changed since the last call: the
  // values are then those of now. False when it is as it was.
  bool Refresh() {
    if (Unchanged()) {
      return false;
    }
    Read();
    return true;
  }
  // The value of variable at the last refresh; null when it was unset or empty.
  const char* value(Variable variable) const;

 private:
  bool Unchanged() const;
  void Read();

  static constexpr size_t kVariables = static_cast<size_t>(Variable::kCount);
  // Enough of an entry's first bytes to see it become any watched NAME= (the longest is 28).
  static constexpr size_t kNameBytes = 32;
  struct Found {
    std::optional<std::string> entry;  // the entry as it was, NAME=value
    size_t valueAt = 0;                // where in entry the value starts
  };
  // An entry looked at by every call: its slot must still hold it, and, when it may be rewritten
  // in place, it must still start with the bytes it had.
  struct Check {
    size_t index;
    const char* pointer;
    size_t length;                       // of the bytes compared, 0 for none
    const char* copy;                    // a watched entry's bytes: its Found's copy
    std::array<char, kNameBytes> start;  // another entry's first bytes, up to and with its NUL
  };
  char** environment_ = nullptr;
  size_t count_ = 0;            // entries, without the closing null
  const char* last_ = nullptr;  // the last entry
  std::array<Found, kVariables> found_{};
  std::vector<Check> checks_;
  bool read_ = false;
};

// A value of the environment as the client last applied it. Comparing does not allocate.
class AppliedValue {
 public:
  // False when value is what was applied; otherwise remembers it and returns true.
  bool Update(const char* value) {
    if (value ? set_ && value_ == value : !set_) {
      return false;
    }
    set_ = value != nullptr;
    value_ = set_ ? value : "";
    return true;
  }

 private:
  bool set_ = false;
  std::string value_;
};

// A number of milliseconds from the environment (text, null when unset), fallback when unset or
// malformed; a malformed value is told with ReportMalformed.
std::chrono::milliseconds MillisecondsOf(Variable variable, const char* text, uint32_t min,
                                         uint32_t fallback, const char* accepted);

// A whole number of milliseconds from min to 2147483647; none for anything else.
std::optional<uint32_t> ParseMilliseconds(const char* text, uint32_t min);

// Writes one line to standard error, in one write, saying that variable holds value, which is
// not one of the accepted forms, and what follows. Each variable's value is told once per
// process; the line shows control characters as '?' and at most the first 200 bytes of value.
void ReportMalformed(Variable variable, const char* value, const char* accepted,
                     const char* outcome);

}  // namespace quorin::oncrpc

#endif  // QUORIN_PLATFORM_ONCRPC_ENVIRONMENT_H_
