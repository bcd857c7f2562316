/*
 * Brings an RSA private key held in memory into one DER form. RsaPrivateKeyDer has ReadKey choose
 * the PEM or DER reader by looking at the bytes, then checks type and size before encoding. The
 * readers signal failure with a null pointer, which ReadKey turns into a UsageError, so the later
 * steps have a key to work on.
 */
#include "private_key.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <string>

#include "errors.h"

namespace quorin_tool {

namespace {

using PKeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// A key that asks for a passphrase is refused rather than prompted for: the tool reads no
// terminal.
int NoPassphrase(char*, int, int, void*) { return -1; }

bool LooksLikePem(ByteView key) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  return std::search(key.begin(), key.end(), kBegin.begin(), kBegin.end()) != key.end();
}

bool IsEncryptedPem(ByteView key) {
  constexpr std::string_view kEncrypted = "ENCRYPTED";
  return std::search(key.begin(), key.end(), kEncrypted.begin(), kEncrypted.end()) != key.end();
}

PKeyPtr ReadPem(ByteView key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(key.data(), static_cast<int>(key.size())), BIO_free);
  return PKeyPtr(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr) : nullptr,
                 EVP_PKEY_free);
}

PKeyPtr ReadDer(ByteView key) {
  // d2i_AutoPrivateKey moves cursor past what it parsed: a 1190-byte key in a 1200-byte input
  // leaves it 10 short of the end, and the result is null.
  const unsigned char* cursor = key.data();
  PKeyPtr read(d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(key.size())), EVP_PKEY_free);
  // Bytes after the key are no DER private key either.
  return cursor == key.data() + key.size() ? std::move(read) : PKeyPtr(nullptr, EVP_PKEY_free);
}

PKeyPtr ReadKey(ByteView key, std::string_view what) {
  bool pem = LooksLikePem(key);
  PKeyPtr read = pem ? ReadPem(key) : ReadDer(key);
  // A failed read leaves entries in OpenSSL's per-thread error queue, where a later check could
  // mistake them for its own.
  ERR_clear_error();
  if (read) {
    return read;
  }
  std::string option(what);
  // The marker is looked for only after the read failed, so it merely picks the message.
  if (pem && IsEncryptedPem(key)) {
    throw UsageError(option +
                     ": the PEM key is encrypted; give it unencrypted (openssl pkey -in KEY "
                     "-out PLAIN.pem)");
  }
  throw UsageError(option +
                   (pem ? ": the PEM text holds no private key that OpenSSL reads"
                        : ": neither a PEM nor a DER private key") +
                   " (RSA, PKCS#1 or PKCS#8)");
}

}  // namespace

Bytes RsaPrivateKeyDer(ByteView key, std::string_view what) {
  PKeyPtr read = ReadKey(key, what);
  std::string option(what);
  if (EVP_PKEY_is_a(read.get(), "RSA") != 1) {
    throw UsageError(option + ": a " + EVP_PKEY_get0_type_name(read.get()) +
                     " key; the service takes RSA keys");
  }
  int bits = EVP_PKEY_get_bits(read.get());
  if (bits < kMinRsaBits || bits > kMaxRsaBits) {
    throw UsageError(option + ": a " + std::to_string(bits) + "-bit RSA key; the service takes " +
                     std::to_string(kMinRsaBits) + " to " + std::to_string(kMaxRsaBits) + " bits");
  }
  // A null der makes i2d_PrivateKey allocate the buffer, which is then this function's to free.
  unsigned char* der = nullptr;
  int length = i2d_PrivateKey(read.get(), &der);
  if (length <= 0) {
    throw ToolError(option + ": OpenSSL cannot write the key as DER");
  }
  Bytes bytes(der, der + length);
  // Wipes the private key from OpenSSL's buffer before releasing it; the returned copy is the
  // caller's.
  OPENSSL_clear_free(der, static_cast<size_t>(length));
  return bytes;
}

}  // namespace quorin_tool
