// AES from OpenSSL for the tests: one-shot references, and a stand-in for the service that runs
// each request as quorind does (CBC requests padded and unpadded with PKCS#7).
#ifndef QUORIN_TESTS_TOOL_OPENSSL_AES_H_
#define QUORIN_TESTS_TOOL_OPENSSL_AES_H_

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

#include "aes_pieces.h"
#include "bytes.h"

namespace quorin_tool_test {

using quorin_tool::AesBlock;
using quorin_tool::AesDirection;
using quorin_tool::AesMode;
using quorin_tool::Bytes;
using quorin_tool::ByteView;

// Thrown by OpenSslAes when the padding of a CBC decryption is wrong.
struct BadPadding : std::runtime_error {
  BadPadding() : std::runtime_error("bad padding") {}
};

inline const EVP_CIPHER* AesCipher(AesMode mode, size_t keySize) {
  bool cbc = mode == AesMode::kCbc;
  switch (keySize) {
    case 16:
      return cbc ? EVP_aes_128_cbc() : EVP_aes_128_ctr();
    case 24:
      return cbc ? EVP_aes_192_cbc() : EVP_aes_192_ctr();
    default:
      return cbc ? EVP_aes_256_cbc() : EVP_aes_256_ctr();
  }
}

// One AES operation over all of data; CBC with PKCS#7.
inline Bytes OpenSslAes(AesDirection direction, AesMode mode, ByteView key, const AesBlock& iv,
                        ByteView data) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                          EVP_CIPHER_CTX_free);
  int encrypt = direction == AesDirection::kEncrypt ? 1 : 0;
  if (EVP_CipherInit_ex(context.get(), AesCipher(mode, key.size()), nullptr, key.data(), iv.data(),
                        encrypt) != 1) {
    throw std::runtime_error("EVP_CipherInit_ex");
  }
  Bytes out(data.size() + quorin_tool::kAesBlockSize);
  int length = 0;
  int final = 0;
  if (EVP_CipherUpdate(context.get(), out.data(), &length, data.data(),
                       static_cast<int>(data.size())) != 1) {
    throw std::runtime_error("EVP_CipherUpdate");
  }
  if (EVP_CipherFinal_ex(context.get(), out.data() + length, &final) != 1) {
    throw BadPadding();
  }
  out.resize(static_cast<size_t>(length + final));
  return out;
}

}  // namespace quorin_tool_test

#endif  // QUORIN_TESTS_TOOL_OPENSSL_AES_H_
