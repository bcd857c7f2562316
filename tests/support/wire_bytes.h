// Requests and responses in the service's field encoding, written out and taken apart byte by
// byte, and patterned bytes to put in them.
#ifndef QUORIN_TESTS_SUPPORT_WIRE_BYTES_H_
#define QUORIN_TESTS_SUPPORT_WIRE_BYTES_H_

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "byte_strings.h"

namespace quorin::test {

// value in four bytes, least significant first; a negative int32_t passes as its two's
// complement.
Bytes Le32(uint32_t value);

Bytes Concat(std::initializer_list<ByteView> parts);

// A byte string as requests and responses carry it: its length, then its bytes.
Bytes Prefixed(ByteView bytes);

Bytes ToBytes(std::string_view text);
Bytes FromHex(std::string_view hex);

// size bytes that differ for each seed below 16 and step through a cycle of 64 KiB, so that
// swapped fields, shifted offsets and misplaced chunks show. A shorter run of a seed is the start
// of a longer one.
Bytes Filled(size_t size, uint8_t seed = 0);

// A request built field by field.
class Request {
 public:
  Request& U32(uint32_t value);
  Request& Bs(ByteView bytes);
  Request& Bs(std::string_view text) { return Bs(ByteView(ToBytes(text))); }
  const Bytes& bytes() const { return bytes_; }
  operator ByteView() const { return bytes_; }

 private:
  Bytes bytes_;
};

// Takes a response apart; any shortfall marks it failed, and Done also wants nothing left.
class Response {
 public:
  explicit Response(ByteView bytes) : bytes_(bytes.begin(), bytes.end()), rest_(bytes_) {}
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;
  uint32_t U32();
  Bytes Bs();
  std::vector<Bytes> List();
  bool Done() const { return ok_ && rest_.empty(); }
  bool ok() const { return ok_; }

 private:
  Bytes bytes_;
  ByteView rest_;
  bool ok_ = true;
};

}  // namespace quorin::test

#endif  // QUORIN_TESTS_SUPPORT_WIRE_BYTES_H_
