#include "service_test_support.h"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "quorin_protocol.h"
#include "self_test.h"

namespace quorind_test {

namespace {

using CipherContext = quorind::crypto::CipherContext;
using KeyContext = quorind::crypto::PKeyContext;

void Require(bool condition, const char* what) {
  if (!condition) {
    throw std::runtime_error(std::string("OpenSSL check failed: ") + what);
  }
}

void StoreLe32(uint32_t value, Bytes& bytes) {
  for (int i = 0; i < 4; ++i) {
    bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }
}

}  // namespace

Bytes ToBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes FromHex(std::string_view hex) {
  Bytes bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

Bytes Concat(std::initializer_list<ByteView> parts) {
  Bytes joined;
  for (ByteView part : parts) {
    joined.insert(joined.end(), part.begin(), part.end());
  }
  return joined;
}

Request& Request::U32(uint32_t value) {
  StoreLe32(value, bytes_);
  return *this;
}

Request& Request::Bs(ByteView bytes) {
  StoreLe32(static_cast<uint32_t>(bytes.size()), bytes_);
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return *this;
}

uint32_t Response::U32() {
  if (rest_.size() < 4) {
    ok_ = false;
    rest_ = {};
    return 0;
  }
  const uint32_t value =
      rest_[0] | rest_[1] << 8 | rest_[2] << 16 | static_cast<uint32_t>(rest_[3]) << 24;
  rest_ = rest_.subspan(4);
  return value;
}

Bytes Response::Bs() {
  const uint32_t length = U32();
  if (length > rest_.size()) {
    ok_ = false;
    rest_ = {};
    return {};
  }
  Bytes bytes(rest_.begin(), rest_.begin() + length);
  rest_ = rest_.subspan(length);
  return bytes;
}

std::vector<Bytes> Response::List() {
  std::vector<Bytes> items(U32());
  for (Bytes& item : items) {
    item = Bs();
  }
  return items;
}

const std::filesystem::path& SharedStateFolder() {
  static const std::filesystem::path folder = QUORIND_TEST_STATE_FOLDER;
  return folder;
}

// Test processes run in parallel: the first one creates the state, under a lock.
const quorind::DeviceState& SharedDeviceState() {
  static const std::unique_ptr<quorind::DeviceState> state = [] {
    const std::filesystem::path lock = SharedStateFolder().string() + ".lock";
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    Require(fd >= 0 && ::flock(fd, LOCK_EX) == 0, "lock of the shared state");
    quorind::OpenedState opened = quorind::OpenDeviceState(SharedStateFolder());
    ::close(fd);
    if (!opened.state) {
      throw std::runtime_error("shared state: " + opened.error);
    }
    return std::move(opened.state);
  }();
  return *state;
}

TestService::TestService(const quorind::ServiceLimits& limits)
    : service_(std::make_unique<quorind::Service>(SharedDeviceState(), quorind::RunSelfTests(),
                                                  limits, [this] { return now_; })) {}

uint32_t TestService::OpenSession() {
  quorind::CommandResult opened = Run(QUORIN_COMMAND_SESSION_OPEN, Request().U32(0));
  Require(opened.status == 0, "session open");
  return Response(opened.response).U32();
}

Key GenerateRsa(int bits) {
  Key key(EVP_RSA_gen(static_cast<unsigned>(bits)));
  Require(key != nullptr, "RSA key generation");
  return key;
}

Bytes PrivateKeyDer(EVP_PKEY* key, bool pkcs8) {
  unsigned char* der = nullptr;
  int length = 0;
  if (pkcs8) {
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, quorind::crypto::FreeWith<PKCS8_PRIV_KEY_INFO_free>> info(
        EVP_PKEY2PKCS8(key));
    Require(info != nullptr, "PKCS#8 form");
    length = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der);
  } else {
    length = i2d_PrivateKey(key, &der);
  }
  Require(length > 0, "private key DER");
  Bytes bytes(der, der + length);
  OPENSSL_free(der);
  return bytes;
}

Key PublicKeyFromDer(ByteView der) {
  const unsigned char* in = der.data();
  return Key(d2i_PUBKEY(nullptr, &in, static_cast<long>(der.size())));
}

Bytes EvpCipher(const EVP_CIPHER* cipher, bool encrypt, ByteView key, ByteView iv, ByteView data,
                bool padding) {
  CipherContext context(EVP_CIPHER_CTX_new());
  Bytes out(data.size() + 32);
  int updated = 0;
  int finished = 0;
  Require(EVP_CipherInit_ex(context.get(), cipher, nullptr, key.data(), iv.data(), encrypt) == 1,
          "cipher init");
  EVP_CIPHER_CTX_set_padding(context.get(), padding ? 1 : 0);
  Require(EVP_CipherUpdate(context.get(), out.data(), &updated, data.data(),
                           static_cast<int>(data.size())) == 1 &&
              EVP_CipherFinal_ex(context.get(), out.data() + updated, &finished) == 1,
          "cipher");
  out.resize(static_cast<size_t>(updated + finished));
  return out;
}

bool VerifyDigest(EVP_PKEY* key, bool pss, ByteView digest, ByteView signature) {
  const EVP_MD* md = digest.size() == 20   ? EVP_sha1()
                     : digest.size() == 28 ? EVP_sha224()
                     : digest.size() == 32 ? EVP_sha256()
                     : digest.size() == 48 ? EVP_sha384()
                                           : EVP_sha512();
  KeyContext context(EVP_PKEY_CTX_new(key, nullptr));
  return EVP_PKEY_verify_init(context.get()) == 1 &&
         EVP_PKEY_CTX_set_signature_md(context.get(), md) > 0 &&
         EVP_PKEY_CTX_set_rsa_padding(context.get(),
                                      pss ? RSA_PKCS1_PSS_PADDING : RSA_PKCS1_PADDING) > 0 &&
         (!pss || EVP_PKEY_CTX_set_rsa_pss_saltlen(context.get(), RSA_PSS_SALTLEN_DIGEST) > 0) &&
         EVP_PKEY_verify(context.get(), signature.data(), signature.size(), digest.data(),
                         digest.size()) == 1;
}

Bytes RsaEncrypt(EVP_PKEY* key, int padding, const EVP_MD* md, ByteView label, ByteView data) {
  KeyContext context(EVP_PKEY_CTX_new(key, nullptr));
  Require(EVP_PKEY_encrypt_init(context.get()) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(context.get(), padding) > 0,
          "encrypt init");
  if (padding == RSA_PKCS1_OAEP_PADDING) {
    Require(EVP_PKEY_CTX_set_rsa_oaep_md(context.get(), md) > 0 &&
                EVP_PKEY_CTX_set_rsa_mgf1_md(context.get(), md) > 0,
            "OAEP digest");
    if (!label.empty()) {
      void* copy = OPENSSL_memdup(label.data(), label.size());
      Require(
          EVP_PKEY_CTX_set0_rsa_oaep_label(context.get(), copy, static_cast<int>(label.size())) > 0,
          "OAEP label");
    }
  }
  size_t length = 0;
  Require(EVP_PKEY_encrypt(context.get(), nullptr, &length, data.data(), data.size()) == 1,
          "encrypt size");
  Bytes out(length);
  Require(EVP_PKEY_encrypt(context.get(), out.data(), &length, data.data(), data.size()) == 1,
          "encrypt");
  out.resize(length);
  return out;
}

Bytes Wrap(ByteView kek, ByteView data, ByteView initialValue) {
  const EVP_CIPHER* cipher = kek.size() == 16   ? EVP_aes_128_wrap()
                             : kek.size() == 24 ? EVP_aes_192_wrap()
                                                : EVP_aes_256_wrap();
  CipherContext context(EVP_CIPHER_CTX_new());
  EVP_CIPHER_CTX_set_flags(context.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  Require(EVP_EncryptInit_ex(context.get(), cipher, nullptr, kek.data(),
                             initialValue.empty() ? nullptr : initialValue.data()) == 1,
          "wrap init");
  Bytes out(data.size() + 16);
  int length = 0;
  Require(EVP_EncryptUpdate(context.get(), out.data(), &length, data.data(),
                            static_cast<int>(data.size())) == 1,
          "wrap");
  out.resize(static_cast<size_t>(length));
  return out;
}

Sealed GcmSeal(ByteView key, ByteView iv, ByteView aad, ByteView plaintext) {
  CipherContext context(EVP_CIPHER_CTX_new());
  Sealed sealed{Bytes(plaintext.size()), Bytes(16)};
  int length = 0;
  Require(
      EVP_EncryptInit_ex(context.get(), key.size() == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm(),
                         nullptr, nullptr, nullptr) == 1 &&
          EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()),
                              nullptr) == 1 &&
          EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key.data(), iv.data()) == 1,
      "GCM init");
  if (!aad.empty()) {
    Require(EVP_EncryptUpdate(context.get(), nullptr, &length, aad.data(),
                              static_cast<int>(aad.size())) == 1,
            "GCM AAD");
  }
  Require(EVP_EncryptUpdate(context.get(), sealed.ciphertext.data(), &length, plaintext.data(),
                            static_cast<int>(plaintext.size())) == 1 &&
              EVP_EncryptFinal_ex(context.get(), sealed.ciphertext.data() + length, &length) == 1 &&
              EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, 16, sealed.tag.data()) == 1,
          "GCM seal");
  return sealed;
}

std::optional<Bytes> GcmOpen(ByteView key, ByteView iv, ByteView aad, ByteView ciphertext,
                             ByteView tag) {
  CipherContext context(EVP_CIPHER_CTX_new());
  Bytes plaintext(ciphertext.size());
  Bytes expected(tag.begin(), tag.end());
  int length = 0;
  Require(
      EVP_DecryptInit_ex(context.get(), key.size() == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm(),
                         nullptr, nullptr, nullptr) == 1 &&
          EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()),
                              nullptr) == 1 &&
          EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key.data(), iv.data()) == 1,
      "GCM init");
  if (!aad.empty()) {
    Require(EVP_DecryptUpdate(context.get(), nullptr, &length, aad.data(),
                              static_cast<int>(aad.size())) == 1,
            "GCM AAD");
  }
  Require(EVP_DecryptUpdate(context.get(), plaintext.data(), &length, ciphertext.data(),
                            static_cast<int>(ciphertext.size())) == 1 &&
              EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, 16, expected.data()) == 1,
          "GCM open");
  if (EVP_DecryptFinal_ex(context.get(), plaintext.data() + length, &length) != 1) {
    return std::nullopt;
  }
  return plaintext;
}

Bytes Sha(const EVP_MD* md, ByteView data) {
  Bytes digest(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  Require(EVP_Digest(data.data(), data.size(), digest.data(), &length, md, nullptr) == 1, "digest");
  digest.resize(length);
  return digest;
}

Bytes RandomBytes(size_t count) {
  Bytes bytes(count);
  Require(RAND_bytes(bytes.data(), static_cast<int>(count)) == 1, "random");
  return bytes;
}

}  // namespace quorind_test
