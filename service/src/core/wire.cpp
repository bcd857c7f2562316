#include "core/wire.h"

#include <cstring>
#include <limits>

namespace quorind {

// Shifts give the same result on any host: 78 56 34 12 reads as 0x12345678.
uint32_t LoadLittleEndian32(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

void StoreLittleEndian32(uint32_t value, uint8_t* bytes) {
  for (int i = 0; i < 4; ++i) {
    bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

bool RequestReader::Read(uint32_t& value) {
  if (rest_.size() < 4) {
    return false;
  }
  value = LoadLittleEndian32(rest_.data());
  rest_ = rest_.subspan(4);
  return true;
}

bool RequestReader::Read(ByteView& bytes) {
  uint32_t length = 0;
  if (!Read(length) || length > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()) ||
      length > rest_.size()) {
    return false;
  }
  bytes = rest_.first(length);
  rest_ = rest_.subspan(length);
  return true;
}

void ResponseWriter::Uint32(uint32_t value) { StoreLittleEndian32(value, Extend(4)); }

void ResponseWriter::ByteString(ByteView bytes) {
  Uint32(static_cast<uint32_t>(bytes.size()));
  // An empty view may have a null pointer, which memcpy must not be given.
  if (!bytes.empty()) {
    std::memcpy(Extend(bytes.size()), bytes.data(), bytes.size());
  }
}

// The span is valid only until bytes_ grows again, as growth may move the bytes.
std::span<uint8_t> ResponseWriter::BeginByteString(size_t maxLength) {
  openString_ = bytes_.size();
  return {Extend(4 + maxLength) + 4, maxLength};
}

// Length must not exceed maxLength. Begun at offset 8 with room for 100, bytes_ is 112 long; a
// length of 20 cuts it to 32.
void ResponseWriter::EndByteString(size_t length) {
  StoreLittleEndian32(static_cast<uint32_t>(length), bytes_.data() + openString_);
  bytes_.resize(openString_ + 4 + length);
}

uint8_t* ResponseWriter::Extend(size_t count) {
  const size_t at = bytes_.size();
  bytes_.resize(at + count);
  return bytes_.data() + at;
}

void ResponseWriter::List(const std::vector<ByteView>& items) {
  Uint32(static_cast<uint32_t>(items.size()));
  for (ByteView item : items) {
    ByteString(item);
  }
}

}  // namespace quorind
