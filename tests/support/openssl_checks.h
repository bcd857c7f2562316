// The tests' own cryptography, on OpenSSL 3 EVP: every result that the service computes is
// recomputed or verified here, with no code shared with the service. Failures of OpenSSL itself
// throw std::runtime_error, which GoogleTest reports as a failure of the test.
#ifndef QUORIN_TESTS_SUPPORT_OPENSSL_CHECKS_H_
#define QUORIN_TESTS_SUPPORT_OPENSSL_CHECKS_H_

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "byte_strings.h"
#include "quorin_protocol.h"

namespace quorin::test {

template <auto Free>
struct OpenSslFree {
  template <typename T>
  void operator()(T* object) const {
    Free(object);
  }
};
using PKey = std::unique_ptr<EVP_PKEY, OpenSslFree<EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, OpenSslFree<X509_free>>;

Bytes RandomBytes(size_t count);
Bytes Digest(const EVP_MD* md, ByteView data);
Bytes Sha1(ByteView data);

// Thrown where a decryption ends in padding that is not PKCS#7.
struct BadPadding : std::runtime_error {
  BadPadding() : std::runtime_error("bad padding") {}
};

// One pass of cipher over all of data; padding turns PKCS#7 on for a block mode.
Bytes EvpCipher(const EVP_CIPHER* cipher, bool encrypt, ByteView key, ByteView iv, ByteView data,
                bool padding);

enum class AesMode { kCbcPkcs7, kCbcNoPadding, kCtr };
Bytes Aes(AesMode mode, bool encrypt, ByteView key, ByteView iv, ByteView data);

// RFC 3394 key wrap with the given 8-byte initial value.
Bytes AesKeyWrap(ByteView kek, ByteView initialValue, ByteView key);
// The RFC 3394 initial value A6A6A6A6A6A6A6A6.
Bytes DefaultWrapInitialValue();

struct Sealed {
  Bytes ciphertext;
  Bytes tag;
};
Sealed GcmSeal(ByteView key, ByteView iv, ByteView aad, ByteView plaintext);
std::optional<Bytes> GcmOpen(ByteView key, ByteView iv, ByteView aad, ByteView ciphertext,
                             ByteView tag);

PKey GenerateRsa(int bits);
Bytes PrivateKeyPkcs8(EVP_PKEY* key);
// The key type's own DER form (PKCS#1 RSAPrivateKey for RSA).
Bytes PrivateKeyTraditional(EVP_PKEY* key);
// DER SubjectPublicKeyInfo.
Bytes PublicKeyDer(EVP_PKEY* key);
PKey PublicKeyFromDer(ByteView der);
size_t ModulusSize(EVP_PKEY* key);

// The hash whose output has this length (SHA-1, SHA-224, SHA-256, SHA-384, SHA-512).
const EVP_MD* DigestForLength(size_t length);
// pss: RSASSA-PSS with MGF1 of the same hash and a salt as long as the digest; otherwise
// RSASSA-PKCS1-v1_5.
bool VerifyDigestSignature(EVP_PKEY* key, bool pss, ByteView digest, ByteView signature);

// The RSA encryption schemes by the numbers that the service's sessions use.
enum class RsaScheme : uint32_t {
  kOaepSha1 = QUORIN_ENCRYPTION_SCHEME_OAEP_SHA1,
  kOaepSha256 = QUORIN_ENCRYPTION_SCHEME_OAEP_SHA256,
  kPkcs1 = QUORIN_ENCRYPTION_SCHEME_PKCS1,
  kRaw = QUORIN_ENCRYPTION_SCHEME_RAW,
};
// OAEP takes the label; kRaw wants a message of the modulus size below the modulus.
Bytes RsaEncrypt(EVP_PKEY* key, RsaScheme scheme, ByteView label, ByteView message);
// A uniformly random integer below the modulus, as a big-endian string of the modulus size.
Bytes RandomBelowModulus(EVP_PKEY* key);

// KDF2 of ANSI X9.44 / ISO 18033-2 with SHA-1 and no other information: SHA-1(Z || counter)
// for counter = 1, 2, ... as 32-bit big-endian, cut to length bytes.
Bytes Kdf2Sha1(ByteView z, size_t length);

Certificate ParseCertificate(ByteView der);
Bytes CertificatePublicKeyDer(X509* certificate);
// Verifies leaf through the intermediates up to root as the only trust anchor. Empty on
// success, otherwise OpenSSL's reason.
std::string VerifyChain(X509* leaf, const std::vector<X509*>& intermediates, X509* root);

}  // namespace quorin::test

#endif  // QUORIN_TESTS_SUPPORT_OPENSSL_CHECKS_H_
