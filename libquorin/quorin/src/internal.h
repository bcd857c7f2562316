// What every source file of the library shares.
#ifndef QUORIN_SRC_INTERNAL_H_
#define QUORIN_SRC_INTERNAL_H_

#include <bit>

#include "quorin_log.h"

// Fields travel as they lie in memory: a 32-bit value is copied byte for byte and must reach the
// service in little-endian order.
static_assert(
    std::endian::native == std::endian::little,
    "libquorin copies 32-bit fields as they lie in memory and needs a little-endian target");

// The log line of a failed step: the calling source file and line, the failing function's name and
// the line again.
#define QUORIN_LOG_ERROR(name) quorin_Err(__FILE__, __LINE__, "%s(%d) error", (name), __LINE__)

#endif  // QUORIN_SRC_INTERNAL_H_
