// The field encoding of command requests and responses: 32-bit fields as 4 little-endian bytes,
// byte strings as a 32-bit length and the bytes, lists as a 32-bit count and byte strings, with
// nothing between fields.
#ifndef QUORIND_WIRE_H_
#define QUORIND_WIRE_H_

#include <cstdint>
#include <vector>

#include "core/bytes.h"

namespace quorind {

// Reads a request strictly: Parse succeeds only when the fields cover the request exactly.
class RequestReader {
 public:
  explicit RequestReader(ByteView request) : rest_(request) {}

  // Fills each field in order (uint32_t for a 32-bit field, ByteView for a byte string, which
  // then points into the request). False when a field is missing or cut, a length is negative,
  // or bytes are left over; the fields may then hold partial values and must not be used.
  template <typename... Fields>
  bool Parse(Fields&... fields) {
    return (Read(fields) && ...) && rest_.empty();
  }

 private:
  bool Read(uint32_t& value);
  bool Read(ByteView& bytes);

  ByteView rest_;
};

// Builds a response field by field. Responses carry key material (rights keys, plaintexts), so
// their bytes are secret, and Take hands them on without a copy.
class ResponseWriter {
 public:
  void Uint32(uint32_t value);
  void ByteString(ByteView bytes);
  void List(const std::vector<ByteView>& items);
  // Room for a byte string of at most maxLength bytes that the caller writes in place, so that a
  // large result is made where it is sent from; EndByteString gives its length. No other field
  // may come between the two.
  std::span<uint8_t> BeginByteString(size_t maxLength);
  void EndByteString(size_t length);

  ByteView bytes() const { return bytes_; }
  SecretBytes Take() { return std::move(bytes_); }

 private:
  // Room for count more bytes at the end; where they go.
  uint8_t* Extend(size_t count);

  SecretBytes bytes_;
  size_t openString_ = 0;  // where the length of the byte string being written goes
};

uint32_t LoadLittleEndian32(const uint8_t* bytes);
void StoreLittleEndian32(uint32_t value, uint8_t* bytes);

}  // namespace quorind

#endif  // QUORIND_WIRE_H_
