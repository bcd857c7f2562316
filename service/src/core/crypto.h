// A thin layer over OpenSSL's EVP interface: owning handles and the operations the commands
// need. Operations answer std::nullopt (or a null handle) on any failure and leave OpenSSL's
// error queue empty, so one failed request never shows up in the next.
#ifndef QUORIND_CRYPTO_H_
#define QUORIND_CRYPTO_H_

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "bytes.h"
#include "quorin_protocol.h"

namespace quorind::crypto {

// Every failure path of the crypto sources ends here, so that OpenSSL's error queue stays empty
// between requests.
std::nullopt_t Fail();

inline constexpr size_t kAesBlock = 16;
inline constexpr size_t kGcmTag = 16;
inline constexpr size_t kWrapInitialValue = 8;  // of RFC 3394 key wrap

template <auto Free>
struct FreeWith {
  template <typename T>
  void operator()(T* object) const {
    Free(object);
  }
};

using PKey = std::unique_ptr<EVP_PKEY, FreeWith<EVP_PKEY_free>>;
using PKeyContext = std::unique_ptr<EVP_PKEY_CTX, FreeWith<EVP_PKEY_CTX_free>>;
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, FreeWith<EVP_CIPHER_CTX_free>>;

// Fills the bytes from OpenSSL's generator; false when it cannot.
bool Random(std::span<uint8_t> bytes);

// A random 32-bit word from OpenSSL's generator, drawn a block at a time: one draw (with the
// generator's own checks, a system call among them) per block rather than per word.
bool RandomWord(uint32_t* word);

// A random non-zero identifier that the map does not hold yet, so that no client can guess
// another's; 0 when the generator fails.
template <typename Map>
uint32_t UnusedRandomId(const Map& taken) {
  uint32_t id = 0;
  while (id == 0 || taken.contains(id)) {
    if (!RandomWord(&id)) {
      return 0;
    }
  }
  return id;
}

std::optional<Bytes> Digest(const EVP_MD* md, ByteView data);
Bytes Sha1(ByteView data);

enum class AesMode { kCbcPkcs7, kCbcNoPadding, kCtr };
enum class Direction { kDecrypt = 0, kEncrypt = 1 };

// AES with a 16, 24 or 32-byte key and a 16-byte IV (for CTR, the first counter block).
std::optional<SecretBytes> AesCrypt(AesMode mode, Direction direction, ByteView key, ByteView iv,
                                    ByteView data);
// The room that AesCryptInto needs for the result of data of this size.
inline constexpr size_t AesOutputRoom(size_t dataSize) { return dataSize + 2 * kAesBlock; }
// As AesCrypt, written into output, which has AesOutputRoom(data.size()) bytes: the length of
// the result. Large data goes straight to where it is sent from, without a copy.
std::optional<size_t> AesCryptInto(AesMode mode, Direction direction, ByteView key, ByteView iv,
                                   ByteView data, std::span<uint8_t> output);

// AES-CTR or AES-CBC without padding over a message that comes in pieces, each written where the
// caller says (in place or not). Every piece but the last is whole blocks, so that each result
// lands exactly over or beside its input.
class AesStream {
 public:
  AesStream(AesMode mode, Direction direction, ByteView key, ByteView iv);
  // False when the key, IV or mode did not fit.
  bool ok() const { return context_ != nullptr; }
  bool Run(const uint8_t* input, uint8_t* output, size_t length);

 private:
  CipherContext context_;
};

struct GcmSealed {
  Bytes ciphertext;
  Bytes tag;  // 16 bytes
};
std::optional<GcmSealed> AesGcmSeal(ByteView key, ByteView iv, ByteView aad, ByteView plaintext);
// Fails when the tag does not authenticate the ciphertext and AAD.
std::optional<SecretBytes> AesGcmOpen(ByteView key, ByteView iv, ByteView aad, ByteView ciphertext,
                                      ByteView tag);

// RFC 3394 key wrap with an 8-byte initial value.
std::optional<Bytes> AesKeyWrap(ByteView kek, ByteView initialValue, ByteView keyData);
// Fails when the integrity check of the wrapped data does not hold.
std::optional<SecretBytes> AesKeyUnwrap(ByteView kek, ByteView initialValue, ByteView wrapped);

// KDF2 (ISO 18033-2, the ANSI X9.63 construction) with SHA-1 and no other information.
std::optional<SecretBytes> Kdf2Sha1(ByteView secret, size_t length);
std::optional<SecretBytes> Pbkdf2Sha256(ByteView password, ByteView salt, uint32_t iterations,
                                        size_t length);

// The SHA-1 or SHA-2 digest whose output has this many bytes, or null.
const EVP_MD* DigestForLength(size_t length);

enum class SignScheme : uint32_t {
  kPss = QUORIN_SIGN_SCHEME_PSS,
  kPkcs1v15 = QUORIN_SIGN_SCHEME_PKCS1,
};
// Signs a digest; its length picks the hash. PSS uses a salt as long as the digest.
std::optional<Bytes> RsaSignDigest(EVP_PKEY* key, SignScheme scheme, ByteView digest);
bool RsaVerifyDigest(EVP_PKEY* key, SignScheme scheme, ByteView digest, ByteView signature);

// By the numbers of the session's encryption scheme, which commands cast to it.
enum class RsaPadding : uint32_t {
  kOaepSha1 = QUORIN_ENCRYPTION_SCHEME_OAEP_SHA1,
  kOaepSha256 = QUORIN_ENCRYPTION_SCHEME_OAEP_SHA256,
  kPkcs1v15 = QUORIN_ENCRYPTION_SCHEME_PKCS1,
  kRaw = QUORIN_ENCRYPTION_SCHEME_RAW,
};
// label is the OAEP label (ignored by the other paddings). kRaw answers a modulus-long result.
std::optional<SecretBytes> RsaDecrypt(EVP_PKEY* key, RsaPadding padding, ByteView label,
                                      ByteView ciphertext);
std::optional<Bytes> RsaEncrypt(EVP_PKEY* key, RsaPadding padding, ByteView label,
                                ByteView plaintext);

PKey GenerateRsaKey(unsigned bits);
bool IsRsa(const EVP_PKEY* key);
int KeyBits(const EVP_PKEY* key);
size_t ModulusBytes(const EVP_PKEY* key);

// DER SubjectPublicKeyInfo.
std::optional<Bytes> PublicKeyDer(EVP_PKEY* key);
// SHA-1 of the DER SubjectPublicKeyInfo: how devices and authorities are identified.
Bytes KeyId(EVP_PKEY* key);
// The DER of an RSA-4096 private key in PKCS#8 form, with room for a public exponent of any
// common size: no RSA key that the commands take is larger.
inline constexpr size_t kMaxRsaPrivateKeyDer = 2600;
// A DER RSA private key in PKCS#1 or PKCS#8 form, all of the bytes and nothing more. Any other
// key type is refused before its parameters are looked at (a large DSA or DH group would cost
// seconds of arithmetic just to decode), and so is DER larger than an RSA-4096 key needs.
PKey ParseRsaPrivateKeyDer(ByteView der);

}  // namespace quorind::crypto

#endif  // QUORIND_CRYPTO_H_
