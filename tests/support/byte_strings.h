// Byte strings as the tests build, send and compare them.
#ifndef QUORIN_TESTS_SUPPORT_BYTE_STRINGS_H_
#define QUORIN_TESTS_SUPPORT_BYTE_STRINGS_H_

#include <cstdint>
#include <span>
#include <vector>

namespace quorin::test {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

}  // namespace quorin::test

#endif  // QUORIN_TESTS_SUPPORT_BYTE_STRINGS_H_
