// What every source file of the library shares.
#ifndef QUORIN_SRC_INTERNAL_H_
#define QUORIN_SRC_INTERNAL_H_

#include "quorin_log.h"

// Fields travel as they lie in memory: a 32-bit value is copied byte for byte and must reach the
// service in little-endian order. The compiler's own macros say so in C++17, which has no
// std::endian yet.
static_assert(
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
    "libquorin copies 32-bit fields as they lie in memory and needs a little-endian target");

namespace quorin {

// The source line of a log line is always the caller's, taken by these default arguments; so is
// the failing function's name, unless a private helper logs under another.

// The log line of a failed step: the calling source file and line, the failing function's name and
// the line again.
inline void LogError(const char* name = __builtin_FUNCTION(), int line = __builtin_LINE(),
                     const char* file = __builtin_FILE()) {
  quorin_Err(file, line, "%s(%d) error", name, line);
}

// The same with a value worth recording after it.
inline void LogErrorWithValue(int value, const char* name = __builtin_FUNCTION(),
                              int line = __builtin_LINE(), const char* file = __builtin_FILE()) {
  quorin_Err(file, line, "%s(%d) error %d", name, line, value);
}

}  // namespace quorin

#endif  // QUORIN_SRC_INTERNAL_H_
