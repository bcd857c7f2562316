#include "wire_bytes.h"

#include <string>

namespace quorin::test {

Bytes Le32(uint32_t value) {
  return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
          static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
}

Bytes Concat(std::initializer_list<ByteView> parts) {
  Bytes all;
  for (ByteView part : parts) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

Bytes Prefixed(ByteView bytes) {
  return Concat({Le32(static_cast<uint32_t>(bytes.size())), bytes});
}

Bytes ToBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes FromHex(std::string_view hex) {
  Bytes bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

Bytes Filled(size_t size, uint8_t seed) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<uint8_t>(seed * 16 + i * 7 + i / 256);
  }
  return bytes;
}

Request& Request::U32(uint32_t value) {
  const Bytes field = Le32(value);
  bytes_.insert(bytes_.end(), field.begin(), field.end());
  return *this;
}

Request& Request::Bs(ByteView bytes) {
  const Bytes field = Prefixed(bytes);
  bytes_.insert(bytes_.end(), field.begin(), field.end());
  return *this;
}

uint32_t Response::U32() {
  if (rest_.size() < 4) {
    ok_ = false;
    rest_ = {};
    return 0;
  }
  const uint32_t value =
      rest_[0] | rest_[1] << 8 | rest_[2] << 16 | static_cast<uint32_t>(rest_[3]) << 24;
  rest_ = rest_.subspan(4);
  return value;
}

Bytes Response::Bs() {
  const uint32_t length = U32();
  if (length > rest_.size()) {
    ok_ = false;
    rest_ = {};
    return {};
  }
  Bytes bytes(rest_.begin(), rest_.begin() + length);
  rest_ = rest_.subspan(length);
  return bytes;
}

std::vector<Bytes> Response::List() {
  std::vector<Bytes> items(U32());
  for (Bytes& item : items) {
    item = Bs();
  }
  return items;
}

}  // namespace quorin::test
