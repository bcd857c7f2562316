// Requests and responses as the service encodes them, and patterned bytes to put in them.
#ifndef QUORIN_TESTS_SUPPORT_WIRE_BYTES_H_
#define QUORIN_TESTS_SUPPORT_WIRE_BYTES_H_

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "platform_double.h"

namespace quorin_test {

// value in four bytes, least significant first; a negative int32_t passes as its two's
// complement.
Bytes Le32(uint32_t value);

Bytes Concat(std::initializer_list<Bytes> parts);

// A byte string as requests and responses carry it: its length, then its bytes.
Bytes Prefixed(const Bytes& bytes);

// size bytes that differ for each seed below 16 and step through a cycle of 64 KiB, so that
// swapped fields, shifted offsets and misplaced chunks show. A shorter run of a seed is the start
// of a longer one.
Bytes Filled(size_t size, uint8_t seed = 0);

}  // namespace quorin_test

#endif  // QUORIN_TESTS_SUPPORT_WIRE_BYTES_H_
