#include "wire_bytes.h"

namespace quorin_test {

Bytes Le32(uint32_t value) {
  return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
          static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

Bytes Prefixed(const Bytes& bytes) {
  return Concat({Le32(static_cast<uint32_t>(bytes.size())), bytes});
}

Bytes Filled(size_t size, uint8_t seed) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<uint8_t>(seed * 16 + i * 7 + i / 256);
  }
  return bytes;
}

}  // namespace quorin_test
