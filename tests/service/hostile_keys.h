// Keys that no honest client sends, for the tests and the stress runs of quorind.
#ifndef QUORIND_TESTS_SERVICE_HOSTILE_KEYS_H_
#define QUORIND_TESTS_SERVICE_HOSTILE_KEYS_H_

#include <cstddef>

#include "byte_strings.h"

namespace quorind::test {

// PKCS#8 DER of a DSA "key" with a random odd prime and private value of primeBytes each: no
// valid key, but decoding one as DSA computes its public value, a modular exponentiation whose
// cost grows with the cube of primeBytes (3400 bytes: about 8 KiB of DER and ten seconds).
quorin::test::Bytes CraftedDsaKeyDer(size_t primeBytes);

}  // namespace quorind::test

#endif  // QUORIND_TESTS_SERVICE_HOSTILE_KEYS_H_
