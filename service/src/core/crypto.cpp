#include "crypto.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <array>
#include <climits>
#include <cstring>

namespace quorind::crypto {

namespace {

using Kdf = std::unique_ptr<EVP_KDF, FreeWith<EVP_KDF_free>>;
using KdfContext = std::unique_ptr<EVP_KDF_CTX, FreeWith<EVP_KDF_CTX_free>>;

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

}  // namespace

// Every failure path ends here, so that the error queue stays empty between requests.
std::nullopt_t Fail() {
  // The nullopt converts to whichever optional the caller returns; functions that answer a handle
  // or a bool call this for the clearing alone.
  ERR_clear_error();
  return std::nullopt;
}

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

}  // namespace quorind::crypto
