/*
 * Wraps OpenSSL calls for random bytes, digests, AES, key derivation and RSA behind functions that
 * take byte views and answer owned results. The AES functions share one path: a Start helper
 * checks sizes and keys a context, then RunCipher or RunCipherInto drives it to the end, while
 * AesStream keeps its context between pieces. The RSA operations build a context from the key, set
 * the padding, ask for the output size and then do the work. Contexts belong to one call or one
 * stream; the only state kept between calls is each thread's pool of random words.
 */
#include "crypto.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <array>
#include <climits>
#include <cstring>

namespace quorind::crypto {

namespace {

using Kdf = std::unique_ptr<EVP_KDF, FreeWith<EVP_KDF_free>>;
using KdfContext = std::unique_ptr<EVP_KDF_CTX, FreeWith<EVP_KDF_CTX_free>>;

// Every failure path ends here, so that the error queue stays empty between requests.
std::nullopt_t Fail() {
  // The nullopt converts to whichever optional the caller returns; functions that answer a handle
  // or a bool call this for the clearing alone.
  ERR_clear_error();
  return std::nullopt;
}

// OpenSSL takes lengths as int. The 32 bytes held back leave room for what a cipher adds, so the
// output length fits an int too: the largest size let through is 2147483615.
bool FitsInt(size_t size) { return size <= static_cast<size_t>(INT_MAX) - 2 * kAesBlock; }

// Both CBC modes get the same cipher, since StartAes switches the padding on the context
// afterwards.
const EVP_CIPHER* AesCipher(AesMode mode, size_t keyLength) {
  const bool ctr = mode == AesMode::kCtr;
  switch (keyLength) {
    case 16:
      return ctr ? EVP_aes_128_ctr() : EVP_aes_128_cbc();
    case 24:
      return ctr ? EVP_aes_192_ctr() : EVP_aes_192_cbc();
    case 32:
      return ctr ? EVP_aes_256_ctr() : EVP_aes_256_cbc();
    default:
      return nullptr;
  }
}

const EVP_CIPHER* GcmCipher(size_t keyLength) {
  switch (keyLength) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
    default:
      return nullptr;
  }
}

const EVP_CIPHER* WrapCipher(size_t keyLength) {
  switch (keyLength) {
    case 16:
      return EVP_aes_128_wrap();
    case 24:
      return EVP_aes_192_wrap();
    case 32:
      return EVP_aes_256_wrap();
    default:
      return nullptr;
  }
}

// Runs a whole message through an initialised context into AesOutputRoom(input.size()) bytes.
std::optional<size_t> RunCipherInto(EVP_CIPHER_CTX* context, ByteView input,
                                    std::span<uint8_t> output) {
  // The input size is cast to int here, so callers must have passed it through FitsInt. With
  // PKCS#7, encrypting 20 bytes writes 16 in the update and 16 in the final step, 32 in all,
  // within the room of 52. For GCM decryption the final step is also where the tag is checked.
  int updated = 0;
  int finished = 0;
  if (output.size() < AesOutputRoom(input.size()) ||
      EVP_CipherUpdate(context, output.data(), &updated, input.data(),
                       static_cast<int>(input.size())) != 1 ||
      EVP_CipherFinal_ex(context, output.data() + updated, &finished) != 1) {
    return Fail();
  }
  return static_cast<size_t>(updated + finished);
}

std::optional<SecretBytes> RunCipher(EVP_CIPHER_CTX* context, ByteView input) {
  SecretBytes output(AesOutputRoom(input.size()));
  // On failure the buffer is dropped here, so plaintext that GCM decrypted before its tag failed
  // never reaches a caller.
  std::optional<size_t> length = RunCipherInto(context, input, output.span());
  if (!length) {
    return std::nullopt;
  }
  output.resize(*length);
  return output;
}

// A context for AES in the mode, or null when the key, IV or data size does not fit.
CipherContext StartAes(AesMode mode, Direction direction, ByteView key, ByteView iv,
                       size_t dataSize) {
  const EVP_CIPHER* cipher = AesCipher(mode, key.size());
  // The IV length is checked because OpenSSL gets only a pointer and would read 16 bytes whatever
  // the view holds.
  if (cipher == nullptr || iv.size() != kAesBlock || !FitsInt(dataSize)) {
    Fail();
    return nullptr;
  }
  CipherContext context(EVP_CIPHER_CTX_new());
  if (context == nullptr || EVP_CipherInit_ex(context.get(), cipher, nullptr, key.data(), iv.data(),
                                              static_cast<int>(direction)) != 1) {
    Fail();
    return nullptr;
  }
  // OpenSSL pads by default, so kCbcNoPadding has to turn it off; otherwise encryption would add a
  // block and decryption would try to strip one. CTR is a stream mode and is not affected.
  EVP_CIPHER_CTX_set_padding(context.get(), mode == AesMode::kCbcPkcs7 ? 1 : 0);
  return context;
}

// A GCM context keyed for one message, with its AAD already absorbed.
CipherContext StartGcm(Direction direction, ByteView key, ByteView iv, ByteView aad) {
  const EVP_CIPHER* cipher = GcmCipher(key.size());
  CipherContext context(EVP_CIPHER_CTX_new());
  const int encrypt = static_cast<int>(direction);
  int absorbed = 0;
  // The order matters: the cipher is chosen first, then the IV length, and only then are key and
  // IV loaded. Loading them together with the cipher would take the default 12 bytes of IV,
  // whatever its real length. The null output in the last call marks its input as AAD, which has
  // to go in before any message data.
  if (cipher == nullptr || iv.empty() || !FitsInt(iv.size()) || !FitsInt(aad.size()) ||
      context == nullptr ||
      EVP_CipherInit_ex(context.get(), cipher, nullptr, nullptr, nullptr, encrypt) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()),
                          nullptr) != 1 ||
      EVP_CipherInit_ex(context.get(), nullptr, nullptr, key.data(), iv.data(), encrypt) != 1 ||
      (!aad.empty() && EVP_CipherUpdate(context.get(), nullptr, &absorbed, aad.data(),
                                        static_cast<int>(aad.size())) != 1)) {
    Fail();
    return nullptr;
  }
  return context;
}

CipherContext StartWrap(Direction direction, ByteView kek, ByteView initialValue) {
  const EVP_CIPHER* cipher = WrapCipher(kek.size());
  CipherContext context(EVP_CIPHER_CTX_new());
  if (cipher == nullptr || initialValue.size() != kWrapInitialValue || context == nullptr) {
    Fail();
    return nullptr;
  }
  // OpenSSL refuses to initialise a wrap cipher on a context without this flag, so it is set
  // before the init.
  EVP_CIPHER_CTX_set_flags(context.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  if (EVP_CipherInit_ex(context.get(), cipher, nullptr, kek.data(), initialValue.data(),
                        static_cast<int>(direction)) != 1) {
    Fail();
    return nullptr;
  }
  return context;
}

// A null key gives a null context, so the RSA operations need only one check for both.
PKeyContext KeyContext(EVP_PKEY* key) {
  return PKeyContext(key == nullptr ? nullptr : EVP_PKEY_CTX_new(key, nullptr));
}

bool SetSignScheme(EVP_PKEY_CTX* context, SignScheme scheme, const EVP_MD* md, size_t saltLength) {
  if (EVP_PKEY_CTX_set_signature_md(context, md) <= 0) {
    return false;
  }
  if (scheme == SignScheme::kPkcs1v15) {
    return EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) > 0;
  }
  // The padding goes first because OpenSSL accepts a salt length only once PSS is selected. PKCS#1
  // v1.5 has no salt and leaves saltLength unused.
  return EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PSS_PADDING) > 0 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(context, static_cast<int>(saltLength)) > 0;
}

bool SetOaepLabel(EVP_PKEY_CTX* context, ByteView label) {
  // An empty label is OAEP's default, so nothing needs setting.
  if (label.empty()) {
    return true;
  }
  // The context takes ownership of the copy.
  void* copy = OPENSSL_memdup(label.data(), label.size());
  if (copy == nullptr) {
    return false;
  }
  // Ownership passes only when the call succeeds; after a failure the copy is still ours to free.
  if (EVP_PKEY_CTX_set0_rsa_oaep_label(context, copy, static_cast<int>(label.size())) <= 0) {
    OPENSSL_free(copy);
    return false;
  }
  return true;
}

bool SetPadding(EVP_PKEY_CTX* context, RsaPadding padding, ByteView label) {
  switch (padding) {
    case RsaPadding::kOaepSha1:
    case RsaPadding::kOaepSha256: {
      // One digest serves both the label hash and MGF1, so the other side must use the same one
      // for both.
      const EVP_MD* md = padding == RsaPadding::kOaepSha1 ? EVP_sha1() : EVP_sha256();
      return EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_OAEP_PADDING) > 0 &&
             EVP_PKEY_CTX_set_rsa_oaep_md(context, md) > 0 &&
             EVP_PKEY_CTX_set_rsa_mgf1_md(context, md) > 0 && SetOaepLabel(context, label);
    }
    case RsaPadding::kPkcs1v15:
      return EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) > 0;
    case RsaPadding::kRaw:
      return EVP_PKEY_CTX_set_rsa_padding(context, RSA_NO_PADDING) > 0;
  }
  // Reached when a number cast to RsaPadding matches none of its values; the operation then fails
  // instead of running with a default padding.
  return false;
}

}  // namespace

// Each thread draws from a pool of its own: the serving loops and the workers make handles and
// session identifiers side by side.
bool RandomWord(uint32_t* word) {
  thread_local std::array<uint32_t, 256> pool{};
  thread_local size_t left = 0;
  // One refill draws 1024 bytes for 256 words, handed out from the end of the array. If the draw
  // fails, left stays 0 and the next call tries again.
  if (left == 0) {
    if (!Random({reinterpret_cast<uint8_t*>(pool.data()), sizeof pool})) {
      return false;
    }
    left = pool.size();
  }
  *word = pool[--left];
  pool[left] = 0;  // a word handed out is not kept
  return true;
}

bool Random(std::span<uint8_t> bytes) {
  if (bytes.size() > static_cast<size_t>(INT_MAX) ||
      RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    Fail();
    return false;
  }
  return true;
}

std::optional<Bytes> Digest(const EVP_MD* md, ByteView data) {
  // The buffer starts at the largest digest size and is cut to the real one, 20 bytes for SHA-1.
  Bytes digest(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (md == nullptr ||
      EVP_Digest(data.data(), data.size(), digest.data(), &length, md, nullptr) != 1) {
    return Fail();
  }
  digest.resize(length);
  return digest;
}

// A failure shows only as an empty result, where a real one has 20 bytes.
Bytes Sha1(ByteView data) { return Digest(EVP_sha1(), data).value_or(Bytes{}); }

std::optional<SecretBytes> AesCrypt(AesMode mode, Direction direction, ByteView key, ByteView iv,
                                    ByteView data) {
  // StartAes also checks the data size, which RunCipher depends on for its cast to int.
  CipherContext context = StartAes(mode, direction, key, iv, data.size());
  if (context == nullptr) {
    return std::nullopt;
  }
  return RunCipher(context.get(), data);
}

std::optional<size_t> AesCryptInto(AesMode mode, Direction direction, ByteView key, ByteView iv,
                                   ByteView data, std::span<uint8_t> output) {
  CipherContext context = StartAes(mode, direction, key, iv, data.size());
  if (context == nullptr) {
    return std::nullopt;
  }
  return RunCipherInto(context.get(), data, output);
}

// PKCS#7 is refused because padding makes the output differ in length from the input, which Run
// does not allow. The size passed is 0 since each piece is checked in Run.
AesStream::AesStream(AesMode mode, Direction direction, ByteView key, ByteView iv)
    : context_(mode == AesMode::kCbcPkcs7 ? nullptr : StartAes(mode, direction, key, iv, 0)) {}

bool AesStream::Run(const uint8_t* input, uint8_t* output, size_t length) {
  int written = 0;
  // A CBC piece of 20 bytes would write 16 and hold 4 back, so the length check reports false. By
  // then the context has moved on, so a stream that failed cannot be continued.
  if (context_ == nullptr || !FitsInt(length) ||
      EVP_CipherUpdate(context_.get(), output, &written, input, static_cast<int>(length)) != 1 ||
      static_cast<size_t>(written) != length) {
    Fail();
    return false;
  }
  return true;
}

// The IV must never be used twice with the same key, as GCM loses its protection then; keeping to
// that is up to the caller.
std::optional<GcmSealed> AesGcmSeal(ByteView key, ByteView iv, ByteView aad, ByteView plaintext) {
  CipherContext context = StartGcm(Direction::kEncrypt, key, iv, aad);
  if (context == nullptr || !FitsInt(plaintext.size())) {
    return Fail();
  }
  std::optional<SecretBytes> ciphertext = RunCipher(context.get(), plaintext);
  GcmSealed sealed{Bytes(ciphertext ? ciphertext->size() : 0), Bytes(kGcmTag)};
  // The tag exists only once RunCipher has finished the message, so it is fetched after it.
  if (!ciphertext ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kGcmTag, sealed.tag.data()) != 1) {
    return Fail();
  }
  std::memcpy(sealed.ciphertext.data(), ciphertext->data(), ciphertext->size());
  return sealed;
}

std::optional<SecretBytes> AesGcmOpen(ByteView key, ByteView iv, ByteView aad, ByteView ciphertext,
                                      ByteView tag) {
  CipherContext context = StartGcm(Direction::kDecrypt, key, iv, aad);
  // Only a full 16-byte tag is accepted; GCM's shorter, truncated tags are refused.
  if (context == nullptr || tag.size() != kGcmTag || !FitsInt(ciphertext.size())) {
    return Fail();
  }
  // The control call takes a non-const pointer, hence the copy. The tag must be set before
  // RunCipher, whose final step compares it.
  Bytes expected(tag.begin(), tag.end());
  if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kGcmTag, expected.data()) != 1) {
    return Fail();
  }
  return RunCipher(context.get(), ciphertext);
}

std::optional<Bytes> AesKeyWrap(ByteView kek, ByteView initialValue, ByteView keyData) {
  CipherContext context = StartWrap(Direction::kEncrypt, kek, initialValue);
  if (context == nullptr || !FitsInt(keyData.size())) {
    return Fail();
  }
  // The result is 8 bytes longer than the input, so a 16-byte key wraps to 24 bytes. OpenSSL
  // refuses key data that is not a multiple of 8 bytes or is shorter than 16.
  std::optional<SecretBytes> wrapped = RunCipher(context.get(), keyData);
  if (!wrapped) {
    return std::nullopt;
  }
  return Bytes(wrapped->data(), wrapped->data() + wrapped->size());
}

// The initial value must be the one used for wrapping: it is what the integrity check compares, so
// a different value fails just as a wrong kek does.
std::optional<SecretBytes> AesKeyUnwrap(ByteView kek, ByteView initialValue, ByteView wrapped) {
  CipherContext context = StartWrap(Direction::kDecrypt, kek, initialValue);
  if (context == nullptr || !FitsInt(wrapped.size())) {
    return Fail();
  }
  return RunCipher(context.get(), wrapped);
}

std::optional<SecretBytes> Kdf2Sha1(ByteView secret, size_t length) {
  Kdf kdf(EVP_KDF_fetch(nullptr, "X963KDF", nullptr));
  KdfContext context(kdf == nullptr ? nullptr : EVP_KDF_CTX_new(kdf.get()));
  char digestName[] = "SHA1";
  // The parameters point at digestName and the secret without copying them, so both must live
  // until the derive call returns. The length 0 tells OpenSSL to measure the string itself, and
  // the const_cast is there only because the constructor takes a non-const pointer.
  const OSSL_PARAM parameters[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digestName, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(secret.data()),
                                        secret.size()),
      OSSL_PARAM_construct_end()};
  SecretBytes derived(length);
  // SHA-1 yields 20 bytes a round, so a 32-byte result takes two rounds and drops the last 8
  // bytes.
  if (context == nullptr ||
      EVP_KDF_derive(context.get(), derived.data(), length, parameters) != 1) {
    return Fail();
  }
  return derived;
}

std::optional<SecretBytes> Pbkdf2Sha256(ByteView password, ByteView salt, uint32_t iterations,
                                        size_t length) {
  SecretBytes derived(length);
  // The sizes and the iteration count are passed as int, so they are bounded before the casts; a
  // count of zero is refused as well.
  if (iterations == 0 || iterations > static_cast<uint32_t>(INT_MAX) || !FitsInt(password.size()) ||
      !FitsInt(salt.size()) || !FitsInt(length) ||
      PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()),
                        static_cast<int>(password.size()), salt.data(),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                        static_cast<int>(length), derived.data()) != 1) {
    return Fail();
  }
  return derived;
}

// The length alone decides, so any 32-byte digest is treated as SHA-256, and 16 bytes gives null,
// which makes signing and verifying fail.
const EVP_MD* DigestForLength(size_t length) {
  switch (length) {
    case 20:
      return EVP_sha1();
    case 28:
      return EVP_sha224();
    case 32:
      return EVP_sha256();
    case 48:
      return EVP_sha384();
    case 64:
      return EVP_sha512();
    default:
      return nullptr;
  }
}

std::optional<Bytes> RsaSignDigest(EVP_PKEY* key, SignScheme scheme, ByteView digest) {
  const EVP_MD* md = DigestForLength(digest.size());
  PKeyContext context = KeyContext(key);
  size_t length = 0;
  if (md == nullptr || context == nullptr || EVP_PKEY_sign_init(context.get()) <= 0 ||
      !SetSignScheme(context.get(), scheme, md, digest.size()) ||
      EVP_PKEY_sign(context.get(), nullptr, &length, digest.data(), digest.size()) <= 0) {
    return Fail();
  }
  Bytes signature(length);
  if (EVP_PKEY_sign(context.get(), signature.data(), &length, digest.data(), digest.size()) <= 0) {
    return Fail();
  }
  signature.resize(length);
  return signature;
}

bool RsaVerifyDigest(EVP_PKEY* key, SignScheme scheme, ByteView digest, ByteView signature) {
  const EVP_MD* md = DigestForLength(digest.size());
  PKeyContext context = KeyContext(key);
  const bool verified = md != nullptr && context != nullptr &&
                        EVP_PKEY_verify_init(context.get()) > 0 &&
                        SetSignScheme(context.get(), scheme, md, digest.size()) &&
                        EVP_PKEY_verify(context.get(), signature.data(), signature.size(),
                                        digest.data(), digest.size()) == 1;
  if (!verified) {
    Fail();
  }
  return verified;
}

std::optional<SecretBytes> RsaDecrypt(EVP_PKEY* key, RsaPadding padding, ByteView label,
                                      ByteView ciphertext) {
  PKeyContext context = KeyContext(key);
  size_t length = 0;
  if (context == nullptr || EVP_PKEY_decrypt_init(context.get()) <= 0 ||
      !SetPadding(context.get(), padding, label) ||
      EVP_PKEY_decrypt(context.get(), nullptr, &length, ciphertext.data(), ciphertext.size()) <=
          0) {
    return Fail();
  }
  // The first call gives an upper bound, 256 bytes for an RSA-2048 key, and the resize below cuts
  // the buffer to the plaintext's real length.
  SecretBytes plaintext(length);
  if (EVP_PKEY_decrypt(context.get(), plaintext.data(), &length, ciphertext.data(),
                       ciphertext.size()) <= 0) {
    return Fail();
  }
  plaintext.resize(length);
  return plaintext;
}

// The padding limits the plaintext: with RSA-2048, OAEP with SHA-256 takes at most 256 - 2 * 32 -
// 2 = 190 bytes and with SHA-1 at most 214. kRaw takes input exactly as long as the modulus.
// Anything else makes the call fail.
std::optional<Bytes> RsaEncrypt(EVP_PKEY* key, RsaPadding padding, ByteView label,
                                ByteView plaintext) {
  PKeyContext context = KeyContext(key);
  size_t length = 0;
  if (context == nullptr || EVP_PKEY_encrypt_init(context.get()) <= 0 ||
      !SetPadding(context.get(), padding, label) ||
      EVP_PKEY_encrypt(context.get(), nullptr, &length, plaintext.data(), plaintext.size()) <= 0) {
    return Fail();
  }
  Bytes ciphertext(length);
  if (EVP_PKEY_encrypt(context.get(), ciphertext.data(), &length, plaintext.data(),
                       plaintext.size()) <= 0) {
    return Fail();
  }
  ciphertext.resize(length);
  return ciphertext;
}

PKey GenerateRsaKey(unsigned bits) {
  PKey key(EVP_RSA_gen(bits));
  if (key == nullptr) {
    Fail();
  }
  return key;
}

// Keys of OpenSSL's separate RSA-PSS type are not counted as RSA here.
bool IsRsa(const EVP_PKEY* key) { return key != nullptr && EVP_PKEY_is_a(key, "RSA"); }

int KeyBits(const EVP_PKEY* key) { return key == nullptr ? 0 : EVP_PKEY_get_bits(key); }

// For RSA the size OpenSSL reports is the modulus rounded up to bytes, so 2048 bits give 256. A
// null key gives 0.
size_t ModulusBytes(const EVP_PKEY* key) {
  const int size = key == nullptr ? 0 : EVP_PKEY_get_size(key);
  return size > 0 ? static_cast<size_t>(size) : 0;
}

std::optional<Bytes> PublicKeyDer(EVP_PKEY* key) {
  const int length = key == nullptr ? -1 : i2d_PUBKEY(key, nullptr);
  if (length <= 0) {
    return Fail();
  }
  Bytes der(static_cast<size_t>(length));
  // i2d_PUBKEY moves the pointer past what it wrote, so it gets a copy of the buffer's address.
  unsigned char* out = der.data();
  if (i2d_PUBKEY(key, &out) != length) {
    return Fail();
  }
  return der;
}

// The result is empty when the key cannot be encoded, so callers must not take an empty value for
// an identifier.
Bytes KeyId(EVP_PKEY* key) {
  std::optional<Bytes> der = PublicKeyDer(key);
  return der ? Sha1(*der) : Bytes{};
}

namespace {

using Pkcs8 = std::unique_ptr<PKCS8_PRIV_KEY_INFO, FreeWith<PKCS8_PRIV_KEY_INFO_free>>;

// PKCS#8, whose algorithm is named before anything of the key is decoded.
PKey ParseRsaPkcs8(ByteView der) {
  const unsigned char* in = der.data();
  Pkcs8 info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &in, static_cast<long>(der.size())));
  // The decoder moves in to the end of what it read; stopping short of the end of der means
  // trailing bytes, and those are refused.
  if (info == nullptr || in != der.data() + der.size()) {
    return nullptr;
  }
  // The algorithm pointer belongs to info and must not be freed or outlive it.
  const ASN1_OBJECT* algorithm = nullptr;
  if (PKCS8_pkey_get0(&algorithm, nullptr, nullptr, nullptr, info.get()) != 1 ||
      OBJ_obj2nid(algorithm) != NID_rsaEncryption) {
    return nullptr;
  }
  return PKey(EVP_PKCS82PKEY(info.get()));
}

// PKCS#1 RSAPrivateKey, decoded as RSA and nothing else.
PKey ParseRsaPkcs1(ByteView der) {
  const unsigned char* in = der.data();
  PKey key(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &in, static_cast<long>(der.size())));
  // When bytes are left over, the decoded key is freed as key goes out of scope.
  return key != nullptr && in == der.data() + der.size() ? std::move(key) : nullptr;
}

}  // namespace

PKey ParseRsaPrivateKeyDer(ByteView der) {
  // The bound comes before any parsing, and it also keeps the casts to long in both parsers within
  // range.
  if (der.empty() || der.size() > kMaxRsaPrivateKeyDer) {
    return nullptr;
  }
  // PKCS#8 is tried first and PKCS#1 only if that gives no key. The parsers leave their errors
  // queued, and they are cleared below on either outcome.
  PKey key = ParseRsaPkcs8(der);
  if (key == nullptr) {
    key = ParseRsaPkcs1(der);
  }
  if (key == nullptr || !IsRsa(key.get())) {
    Fail();
    return nullptr;
  }
  ERR_clear_error();  // the PKCS#8 attempt of a PKCS#1 key leaves its errors
  return key;
}

}  // namespace quorind::crypto
