/*
 * Builds a PKCS#8 private key structure out of nested DER pieces whose large numbers come straight
 * from a seeded generator. DerInteger makes the numbers, DerWrap puts a tag and a two-byte length
 * around each level, and CraftedDsaKeyDer nests the levels from the inside out.
 */
#include "hostile_keys.h"

#include <random>

#include "wire_bytes.h"

namespace quorind::test {

namespace {

using quorin::test::Bytes;
using quorin::test::Concat;

// DER of a tag and content of at most 65535 bytes.
Bytes DerWrap(uint8_t tag, const Bytes& content) {
  return Concat({Bytes{tag, 0x82, static_cast<uint8_t>(content.size() >> 8),
                       static_cast<uint8_t>(content.size())},
                 content});
}

// A positive, odd INTEGER of length bytes with its top bits set.
Bytes DerInteger(size_t length, std::mt19937& random) {
  Bytes value(length);
  for (uint8_t& byte : value) {
    byte = static_cast<uint8_t>(random());
  }
  // The first byte ends up between 0x40 and 0x7F: a clear bit 7 makes DER read the INTEGER as
  // positive, and a set bit 6 fixes its size at 8 * length - 1 bits.
  value.front() = static_cast<uint8_t>(0x40 | (value.front() & 0x3F));
  value.back() |= 1;
  return DerWrap(0x02, value);
}

}  // namespace

Bytes CraftedDsaKeyDer(size_t primeBytes) {
  // The fixed seed gives the same key bytes on every run.
  std::mt19937 random(20);
  constexpr size_t kSubprime = 32;
  const Bytes dsaOid{0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x38, 0x04, 0x01};
  const Bytes parameters =
      DerWrap(0x30, Concat({DerInteger(primeBytes, random), DerInteger(kSubprime, random),
                            DerInteger(primeBytes / 3, random)}));
  const Bytes algorithm = DerWrap(0x30, Concat({dsaOid, parameters}));
  const Bytes privateKey = DerWrap(0x04, DerInteger(primeBytes, random));
  return DerWrap(0x30, Concat({Bytes{0x02, 0x01, 0x00}, algorithm, privateKey}));
}

}  // namespace quorind::test
