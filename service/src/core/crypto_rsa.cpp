// RSA: signatures, encryption and decryption with the session's schemes, keys and their DER
// forms.
#include <openssl/err.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "crypto.h"

namespace quorind::crypto {

namespace {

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
  return EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PSS_PADDING) > 0 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(context, static_cast<int>(saltLength)) > 0;
}

bool SetOaepLabel(EVP_PKEY_CTX* context, ByteView label) {
  if (label.empty()) {
    return true;
  }
  // The context takes ownership of the copy.
  void* copy = OPENSSL_memdup(label.data(), label.size());
  if (copy == nullptr) {
    return false;
  }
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
  return false;
}

}  // namespace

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
  SecretBytes plaintext(length);
  if (EVP_PKEY_decrypt(context.get(), plaintext.data(), &length, ciphertext.data(),
                       ciphertext.size()) <= 0) {
    return Fail();
  }
  plaintext.resize(length);
  return plaintext;
}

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

bool IsRsa(const EVP_PKEY* key) { return key != nullptr && EVP_PKEY_is_a(key, "RSA"); }

int KeyBits(const EVP_PKEY* key) { return key == nullptr ? 0 : EVP_PKEY_get_bits(key); }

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
  unsigned char* out = der.data();
  if (i2d_PUBKEY(key, &out) != length) {
    return Fail();
  }
  return der;
}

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
  if (info == nullptr || in != der.data() + der.size()) {
    return nullptr;
  }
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
  return key != nullptr && in == der.data() + der.size() ? std::move(key) : nullptr;
}

}  // namespace

PKey ParseRsaPrivateKeyDer(ByteView der) {
  if (der.empty() || der.size() > kMaxRsaPrivateKeyDer) {
    return nullptr;
  }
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
