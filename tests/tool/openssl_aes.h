// AES from the tests' OpenSSL checks in the tool's terms: the one-shot reference that the
// tool's piece chaining is checked against.
#ifndef QUORIN_TESTS_TOOL_OPENSSL_AES_H_
#define QUORIN_TESTS_TOOL_OPENSSL_AES_H_

#include "aes_pieces.h"
#include "bytes.h"
#include "openssl_checks.h"

namespace quorin_tool::test {

using quorin_tool::AesBlock;
using quorin_tool::AesDirection;
using quorin_tool::AesMode;
using quorin_tool::Bytes;
using quorin_tool::ByteView;

using quorin::test::BadPadding;

// One AES operation over all of data; CBC with PKCS#7.
inline Bytes OpenSslAes(AesDirection direction, AesMode mode, ByteView key, const AesBlock& iv,
                        ByteView data) {
  return quorin::test::Aes(
      mode == AesMode::kCbc ? quorin::test::AesMode::kCbcPkcs7 : quorin::test::AesMode::kCtr,
      direction == AesDirection::kEncrypt, key, iv, data);
}

}  // namespace quorin_tool::test

#endif  // QUORIN_TESTS_TOOL_OPENSSL_AES_H_
