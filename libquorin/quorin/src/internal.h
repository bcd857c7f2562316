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

// Where a log line comes from: the calling source file and line, and the name of the failing
// function. Each call that may log takes it from QUORIN_HERE at the call site: the clang of
// older Android releases has no builtin that would fill it in from a default argument.
struct CallSite {
  const char* file;
  int line;
  const char* function;
};

// The place of the call it is written in, under the enclosing function's name.
#define QUORIN_HERE (::quorin::CallSite{__FILE__, __LINE__, __func__})
// The same under the name of the export that a private helper logs for.
#define QUORIN_HERE_AS(name) (::quorin::CallSite{__FILE__, __LINE__, (name)})

// The log line of a failed step: the calling source file and line, the failing function's name and
// the line again.
inline void LogError(const CallSite& at) {
  quorin_Err(at.file, at.line, "%s(%d) error", at.function, at.line);
}

// The same with a value worth recording after it.
inline void LogErrorWithValue(const CallSite& at, int value) {
  quorin_Err(at.file, at.line, "%s(%d) error %d", at.function, at.line, value);
}

}  // namespace quorin

#endif  // QUORIN_SRC_INTERNAL_H_
