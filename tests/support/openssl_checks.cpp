/*
 * Gives the tests their own results to compare against: ciphers, key wrap, GCM, RSA, KDF2 and
 * certificate chains, computed with OpenSSL. Helpers in the unnamed namespace choose an EVP
 * algorithm from a key length, hold OpenSSL objects in owning pointers and turn a failed call into
 * an exception through Check and Fail. The public functions keep no state of their own between
 * calls; those that need a context create, configure and run a fresh one. Outcomes that a test may
 * expect stay apart from errors: BadPadding for bad padding, an empty optional for a refused GCM
 * tag, false for a refused signature, and a reason string for a refused chain.
 */
#include "openssl_checks.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509_vfy.h>

#include <cstring>
#include <stdexcept>

#include "wire_bytes.h"

namespace quorin::test {

namespace {

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, OpenSslFree<EVP_CIPHER_CTX_free>>;
using PKeyContext = std::unique_ptr<EVP_PKEY_CTX, OpenSslFree<EVP_PKEY_CTX_free>>;
using BigNumber = std::unique_ptr<BIGNUM, OpenSslFree<BN_free>>;
using Store = std::unique_ptr<X509_STORE, OpenSslFree<X509_STORE_free>>;
using StoreContext = std::unique_ptr<X509_STORE_CTX, OpenSslFree<X509_STORE_CTX_free>>;
// sk_X509_free is a macro, so it cannot be a template argument.
struct StackFree {
  // Releases the stack alone. The certificates pushed onto it are borrowed from the caller and
  // must not be freed with it.
  void operator()(STACK_OF(X509) * stack) const { sk_X509_free(stack); }
};
using CertificateStack = std::unique_ptr<STACK_OF(X509), StackFree>;
using Pkcs8 = std::unique_ptr<PKCS8_PRIV_KEY_INFO, OpenSslFree<PKCS8_PRIV_KEY_INFO_free>>;

// Takes the oldest entry off the thread's OpenSSL error queue, so the text names the first error
// recorded there; later entries stay queued.
[[noreturn]] void Fail(const char* what) {
  char reason[256] = "";
  ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
  throw std::runtime_error(std::string(what) + ": " + reason);
}

// Zero and negative both count as failure, because some EVP_PKEY calls report errors below zero.
// Callers also pass lengths and counts through it, where a positive value is success.
void Check(int result, const char* what) {
  if (result <= 0) {
    Fail(what);
  }
}

// For OpenSSL's int length parameters. The cast checks nothing, so the size must not exceed
// INT_MAX.
int Int(size_t size) { return static_cast<int>(size); }

// Both CBC modes get the same cipher, since padding is a setting of the context and not of the
// cipher: kCbcNoPadding with a 24-byte key gives EVP_aes_192_cbc, as kCbcPkcs7 does.
const EVP_CIPHER* AesCipher(AesMode mode, size_t keySize) {
  const bool ctr = mode == AesMode::kCtr;
  switch (keySize) {
    case 16:
      return ctr ? EVP_aes_128_ctr() : EVP_aes_128_cbc();
    case 24:
      return ctr ? EVP_aes_192_ctr() : EVP_aes_192_cbc();
    case 32:
      return ctr ? EVP_aes_256_ctr() : EVP_aes_256_cbc();
    default:
      throw std::runtime_error("AES key of " + std::to_string(keySize) + " bytes");
  }
}

const EVP_CIPHER* GcmCipher(size_t keySize) {
  switch (keySize) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
    default:
      throw std::runtime_error("AES-GCM key of " + std::to_string(keySize) + " bytes");
  }
}

// keySize is that of the wrapping key; the length of the key being wrapped plays no part in the
// choice.
const EVP_CIPHER* WrapCipher(size_t keySize) {
  switch (keySize) {
    case 16:
      return EVP_aes_128_wrap();
    case 24:
      return EVP_aes_192_wrap();
    case 32:
      return EVP_aes_256_wrap();
    default:
      throw std::runtime_error("key-wrap KEK of " + std::to_string(keySize) + " bytes");
  }
}

CipherContext NewCipherContext() {
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context) {
    Fail("EVP_CIPHER_CTX_new");
  }
  return context;
}

PKeyContext NewPKeyContext(EVP_PKEY* key) {
  PKeyContext context(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!context) {
    Fail("EVP_PKEY_CTX_new_from_pkey");
  }
  return context;
}

// Runs all of data through an initialised context and finishes it. padded: a failed finish of a
// decryption is its padding.
Bytes RunCipher(EVP_CIPHER_CTX* context, ByteView data, size_t extra, bool padded = false) {
  // extra is the room that the output may need beyond the input: a block for padding, 8 bytes for
  // key wrap, none for GCM. With PKCS#7, encrypting 16 bytes gives 32: 16 from the update and 16
  // from the finish.
  Bytes out(data.size() + extra);
  int length = 0;
  int last = 0;
  Check(EVP_CipherUpdate(context, out.data(), &length, data.data(), Int(data.size())),
        "EVP_CipherUpdate");
  if (EVP_CipherFinal_ex(context, out.data() + length, &last) <= 0) {
    // The direction is asked of the context because a finish that fails while encrypting says
    // nothing about padding and has to surface as an OpenSSL error.
    if (padded && EVP_CIPHER_CTX_is_encrypting(context) == 0) {
      throw BadPadding();
    }
    Fail("EVP_CipherFinal_ex");
  }
  out.resize(static_cast<size_t>(length + last));
  return out;
}

// An empty label needs no call, as OAEP uses the empty label by default.
void SetOaepLabel(EVP_PKEY_CTX* context, ByteView label) {
  if (label.empty()) {
    return;
  }
  // The context takes ownership of the copy.
  void* copy = OPENSSL_memdup(label.data(), label.size());
  // Ownership passes only when the call succeeds, so on failure the copy is still ours to free.
  // OPENSSL_free accepts the null of a failed duplication.
  if (copy == nullptr || EVP_PKEY_CTX_set0_rsa_oaep_label(context, copy, Int(label.size())) <= 0) {
    OPENSSL_free(copy);
    Fail("EVP_PKEY_CTX_set0_rsa_oaep_label");
  }
}

// The context must already be initialised for encryption. The padding mode is set first because
// the digests and the label are settings of OAEP. For kPkcs1 and kRaw the label is ignored.
void SetRsaEncryption(EVP_PKEY_CTX* context, RsaScheme scheme, ByteView label) {
  switch (scheme) {
    case RsaScheme::kOaepSha1:
    case RsaScheme::kOaepSha256: {
      const EVP_MD* md = scheme == RsaScheme::kOaepSha1 ? EVP_sha1() : EVP_sha256();
      Check(EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_OAEP_PADDING), "OAEP padding");
      Check(EVP_PKEY_CTX_set_rsa_oaep_md(context, md), "OAEP digest");
      // Set explicitly so that MGF1 and the label hash use the same digest.
      Check(EVP_PKEY_CTX_set_rsa_mgf1_md(context, md), "MGF1 digest");
      SetOaepLabel(context, label);
      return;
    }
    case RsaScheme::kPkcs1:
      Check(EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING), "PKCS#1 padding");
      return;
    case RsaScheme::kRaw:
      Check(EVP_PKEY_CTX_set_rsa_padding(context, RSA_NO_PADDING), "no padding");
      return;
  }
}

BigNumber Modulus(EVP_PKEY* key) {
  // Starting from null makes OpenSSL allocate the number, which the returned BigNumber then owns.
  BIGNUM* n = nullptr;
  Check(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n), "RSA modulus");
  return BigNumber(n);
}

}  // namespace

Bytes RandomBytes(size_t count) {
  Bytes bytes(count);
  Check(RAND_bytes(bytes.data(), Int(count)), "RAND_bytes");
  return bytes;
}

Bytes Digest(const EVP_MD* md, ByteView data) {
  // Large enough for the output of any OpenSSL digest, then cut to what was written: SHA-1 leaves
  // 20 bytes.
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  Check(EVP_Digest(data.data(), data.size(), out.data(), &length, md, nullptr), "EVP_Digest");
  out.resize(length);
  return out;
}

Bytes Sha1(ByteView data) { return Digest(EVP_sha1(), data); }

// OpenSSL receives bare pointers for key and iv and reads as many bytes as the cipher defines, so
// both views must be long enough: AES-CBC reads 16 bytes of IV.
Bytes EvpCipher(const EVP_CIPHER* cipher, bool encrypt, ByteView key, ByteView iv, ByteView data,
                bool padding) {
  CipherContext context = NewCipherContext();
  Check(EVP_CipherInit_ex2(context.get(), cipher, key.data(), iv.data(), encrypt ? 1 : 0, nullptr),
        "EVP_CipherInit_ex2");
  // Padding is set once the cipher is in place and before any data. RunCipher gets the same flag,
  // so that BadPadding is thrown only where padding was expected.
  Check(EVP_CIPHER_CTX_set_padding(context.get(), padding ? 1 : 0), "EVP_CIPHER_CTX_set_padding");
  return RunCipher(context.get(), data, EVP_MAX_BLOCK_LENGTH, padding);
}

// With kCbcNoPadding the data must be a multiple of 16 bytes; otherwise the finish fails as a
// plain runtime_error, not as BadPadding. kCtr takes any length.
Bytes Aes(AesMode mode, bool encrypt, ByteView key, ByteView iv, ByteView data) {
  return EvpCipher(AesCipher(mode, key.size()), encrypt, key, iv, data, mode == AesMode::kCbcPkcs7);
}

Bytes AesKeyWrap(ByteView kek, ByteView initialValue, ByteView key) {
  // Checked here because OpenSSL sees only a pointer and would read 8 bytes whatever the view
  // holds.
  if (initialValue.size() != 8) {
    throw std::runtime_error("key wrap wants an 8-byte initial value");
  }
  CipherContext context = NewCipherContext();
  // EVP refuses wrap ciphers unless this flag is set before the initialisation.
  EVP_CIPHER_CTX_set_flags(context.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  Check(EVP_CipherInit_ex2(context.get(), WrapCipher(kek.size()), kek.data(), initialValue.data(),
                           1, nullptr),
        "key wrap init");
  // Wrapping adds one 8-byte block: a 16-byte key becomes 24 bytes. The input must be a multiple
  // of 8 bytes and at least 16.
  return RunCipher(context.get(), key, 8);
}

Bytes DefaultWrapInitialValue() { return Bytes(8, 0xA6); }

// The initialisation is split because the IV length must be set after the cipher is chosen and
// before the IV is read.
Sealed GcmSeal(ByteView key, ByteView iv, ByteView aad, ByteView plaintext) {
  CipherContext context = NewCipherContext();
  Check(EVP_EncryptInit_ex2(context.get(), GcmCipher(key.size()), nullptr, nullptr, nullptr),
        "GCM init");
  Check(EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, Int(iv.size()), nullptr),
        "GCM IV length");
  Check(EVP_EncryptInit_ex2(context.get(), nullptr, key.data(), iv.data(), nullptr), "GCM key");
  int length = 0;
  if (!aad.empty()) {
    // A null output marks the input as additional data. It has to go in before the plaintext.
    Check(EVP_EncryptUpdate(context.get(), nullptr, &length, aad.data(), Int(aad.size())),
          "GCM AAD");
  }
  // GCM output is as long as its input, hence no extra room. The braces evaluate left to right and
  // the tag is fetched afterwards, because it exists only once RunCipher has finished the
  // encryption.
  Sealed sealed{RunCipher(context.get(), plaintext, 0), Bytes(16)};
  Check(EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, 16, sealed.tag.data()), "GCM tag");
  return sealed;
}

// Does not use RunCipher, because the tag has to be set before the finish and a failed finish is a
// result here, not an exception. A tag length that OpenSSL refuses still throws.
std::optional<Bytes> GcmOpen(ByteView key, ByteView iv, ByteView aad, ByteView ciphertext,
                             ByteView tag) {
  CipherContext context = NewCipherContext();
  Check(EVP_DecryptInit_ex2(context.get(), GcmCipher(key.size()), nullptr, nullptr, nullptr),
        "GCM init");
  Check(EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, Int(iv.size()), nullptr),
        "GCM IV length");
  Check(EVP_DecryptInit_ex2(context.get(), nullptr, key.data(), iv.data(), nullptr), "GCM key");
  int length = 0;
  if (!aad.empty()) {
    Check(EVP_DecryptUpdate(context.get(), nullptr, &length, aad.data(), Int(aad.size())),
          "GCM AAD");
  }
  Bytes plaintext(ciphertext.size());
  Check(EVP_DecryptUpdate(context.get(), plaintext.data(), &length, ciphertext.data(),
                          Int(ciphertext.size())),
        "GCM decrypt");
  // The control call takes a pointer to modifiable memory, so it gets a copy of the tag.
  Bytes expectedTag(tag.begin(), tag.end());
  Check(
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, Int(tag.size()), expectedTag.data()),
      "GCM set tag");
  int last = 0;
  // The tag is compared here, after the plaintext was already written. A wrong key, IV, additional
  // data or tag all end the same way, and the plaintext is dropped.
  if (EVP_DecryptFinal_ex(context.get(), plaintext.data() + length, &last) <= 0) {
    return std::nullopt;
  }
  return plaintext;
}

PKey GenerateRsa(int bits) {
  PKey key(EVP_RSA_gen(static_cast<unsigned int>(bits)));
  if (!key) {
    Fail("EVP_RSA_gen");
  }
  return key;
}

Bytes PrivateKeyPkcs8(EVP_PKEY* key) {
  Pkcs8 info(EVP_PKEY2PKCS8(key));
  if (!info) {
    Fail("EVP_PKEY2PKCS8");
  }
  unsigned char* der = nullptr;
  // With a null der OpenSSL allocates the buffer and reports its length, so it must be freed here
  // after copying.
  const int length = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der);
  Check(length, "i2d_PKCS8_PRIV_KEY_INFO");
  Bytes out(der, der + length);
  // Wipes the private key from OpenSSL's buffer before releasing it; the returned copy is the
  // caller's.
  OPENSSL_clear_free(der, static_cast<size_t>(length));
  return out;
}

Bytes PrivateKeyTraditional(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int length = i2d_PrivateKey(key, &der);
  Check(length, "i2d_PrivateKey");
  Bytes out(der, der + length);
  OPENSSL_clear_free(der, static_cast<size_t>(length));
  return out;
}

Bytes PublicKeyDer(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(key, &der);
  Check(length, "i2d_PUBKEY");
  Bytes out(der, der + length);
  OPENSSL_free(der);
  return out;
}

PKey PublicKeyFromDer(ByteView der) {
  // d2i_PUBKEY advances the pointer it is given, so it works on a local one.
  const unsigned char* in = der.data();
  PKey key(d2i_PUBKEY(nullptr, &in, static_cast<long>(der.size())));
  if (!key) {
    Fail("d2i_PUBKEY");
  }
  return key;
}

// For an RSA key this is the modulus length in bytes: 256 for 2048 bits.
size_t ModulusSize(EVP_PKEY* key) { return static_cast<size_t>(EVP_PKEY_get_size(key)); }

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
      throw std::runtime_error("no hash gives " + std::to_string(length) + " bytes");
  }
}

// digest is the finished hash, which is not hashed again; its length alone selects the algorithm,
// so 32 bytes mean SHA-256.
bool VerifyDigestSignature(EVP_PKEY* key, bool pss, ByteView digest, ByteView signature) {
  PKeyContext context = NewPKeyContext(key);
  Check(EVP_PKEY_verify_init(context.get()), "EVP_PKEY_verify_init");
  Check(EVP_PKEY_CTX_set_signature_md(context.get(), DigestForLength(digest.size())),
        "signature digest");
  if (pss) {
    Check(EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PSS_PADDING), "PSS padding");
    // An exact salt length makes verification refuse a signature with any other salt length.
    Check(EVP_PKEY_CTX_set_rsa_pss_saltlen(context.get(), Int(digest.size())), "PSS salt");
  } else {
    Check(EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING), "PKCS#1 padding");
  }
  // Zero and negative results both become false, so a malformed signature is refused rather than
  // thrown.
  return EVP_PKEY_verify(context.get(), signature.data(), signature.size(), digest.data(),
                         digest.size()) == 1;
}

Bytes RsaEncrypt(EVP_PKEY* key, RsaScheme scheme, ByteView label, ByteView message) {
  PKeyContext context = NewPKeyContext(key);
  Check(EVP_PKEY_encrypt_init(context.get()), "EVP_PKEY_encrypt_init");
  SetRsaEncryption(context.get(), scheme, label);
  size_t length = 0;
  // A null output only asks for the size. The second call reads length as the buffer's capacity
  // and overwrites it with the bytes written.
  Check(EVP_PKEY_encrypt(context.get(), nullptr, &length, message.data(), message.size()),
        "EVP_PKEY_encrypt size");
  Bytes out(length);
  Check(EVP_PKEY_encrypt(context.get(), out.data(), &length, message.data(), message.size()),
        "EVP_PKEY_encrypt");
  out.resize(length);
  return out;
}

Bytes RandomBelowModulus(EVP_PKEY* key) {
  const BigNumber n = Modulus(key);
  BigNumber z(BN_new());
  if (!z) {
    Fail("BN_new");
  }
  // Gives a value from 0 up to, but not including, the modulus.
  Check(BN_rand_range(z.get(), n.get()), "BN_rand_range");
  Bytes out(ModulusSize(key));
  // Pads on the left with zeros, so a small value still fills the whole modulus size.
  Check(BN_bn2binpad(z.get(), out.data(), Int(out.size())), "BN_bn2binpad");
  return out;
}

Bytes Kdf2Sha1(ByteView z, size_t length) {
  Bytes out;
  // Whole 20-byte blocks are appended until there is enough: for length 32, counters 1 and 2 give
  // 40 bytes, and the final resize drops 8. Length 0 hashes nothing.
  for (uint32_t counter = 1; out.size() < length; ++counter) {
    const uint8_t encoded[4] = {static_cast<uint8_t>(counter >> 24),
                                static_cast<uint8_t>(counter >> 16),
                                static_cast<uint8_t>(counter >> 8), static_cast<uint8_t>(counter)};
    const Bytes block = Sha1(Concat({z, encoded}));
    out.insert(out.end(), block.begin(), block.end());
  }
  out.resize(length);
  return out;
}

Certificate ParseCertificate(ByteView der) {
  const unsigned char* in = der.data();
  Certificate certificate(d2i_X509(nullptr, &in, static_cast<long>(der.size())));
  // d2i_X509 leaves the pointer behind the last byte it parsed, so anything but the end of the
  // input means trailing data.
  if (!certificate || in != der.data() + der.size()) {
    throw std::runtime_error("not one DER certificate");
  }
  return certificate;
}

Bytes CertificatePublicKeyDer(X509* certificate) {
  // The certificate keeps ownership of this key, so it is not freed here.
  EVP_PKEY* key = X509_get0_pubkey(certificate);
  if (key == nullptr) {
    Fail("X509_get0_pubkey");
  }
  return PublicKeyDer(key);
}

std::string VerifyChain(X509* leaf, const std::vector<X509*>& intermediates, X509* root) {
  Store store(X509_STORE_new());
  CertificateStack untrusted(sk_X509_new_null());
  // Declared after the store and the stack, so it is destroyed before them; it refers to both.
  StoreContext context(X509_STORE_CTX_new());
  if (!store || !untrusted || !context) {
    Fail("X509 store");
  }
  Check(X509_STORE_add_cert(store.get(), root), "X509_STORE_add_cert");
  for (X509* certificate : intermediates) {
    // The push returns the new number of elements, which is positive on success.
    Check(sk_X509_push(untrusted.get(), certificate), "sk_X509_push");
  }
  Check(X509_STORE_CTX_init(context.get(), store.get(), leaf, untrusted.get()),
        "X509_STORE_CTX_init");
  // Only root is in the store; the intermediates merely help to build the path. No time is set, so
  // validity periods are checked against the current time.
  if (X509_verify_cert(context.get()) == 1) {
    return "";
  }
  return X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get()));
}

}  // namespace quorin::test
