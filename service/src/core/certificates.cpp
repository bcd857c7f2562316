#include "certificates.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <climits>

namespace quorind::crypto {

namespace {

using Bio = std::unique_ptr<BIO, FreeWith<BIO_free_all>>;
using BigNumber = std::unique_ptr<BIGNUM, FreeWith<BN_free>>;
using Extension = std::unique_ptr<X509_EXTENSION, FreeWith<X509_EXTENSION_free>>;

constexpr size_t kSerialBytes = 16;

// Keys of the state folder are never encrypted: answer "no password" rather than prompting.
int NoPassword(char*, int, int, void*) { return 0; }
constexpr long kClockSkewSeconds = 24L * 60 * 60;

bool SetRandomSerial(X509* certificate) {
  uint8_t serial[kSerialBytes];
  if (!Random(serial)) {
    return false;
  }
  serial[0] &= 0x7F;  // positive
  serial[0] |= 0x01;  // and of full length
  BigNumber number(BN_bin2bn(serial, sizeof serial, nullptr));
  return number != nullptr &&
         BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(certificate)) != nullptr;
}

bool SetSubject(X509* certificate, const std::string& commonName) {
  X509_NAME* name = X509_get_subject_name(certificate);
  return X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>("quorind"), -1, -1,
                                    0) == 1 &&
         X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                                    -1, 0) == 1;
}

bool SetValidity(X509* certificate, int days) {
  return X509_gmtime_adj(X509_getm_notBefore(certificate), -kClockSkewSeconds) != nullptr &&
         X509_time_adj_ex(X509_getm_notAfter(certificate), days, 0, nullptr) != nullptr;
}

bool AddExtension(X509* certificate, X509V3_CTX* context, int nid, const char* value) {
  Extension extension(X509V3_EXT_nconf_nid(nullptr, context, nid, value));
  return extension != nullptr && X509_add_ext(certificate, extension.get(), -1) == 1;
}

bool AddExtensions(X509* certificate, X509* issuer, bool authority) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  const char* constraints = authority ? "critical,CA:TRUE" : "critical,CA:FALSE";
  const char* usage =
      authority ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment";
  return AddExtension(certificate, &context, NID_basic_constraints, constraints) &&
         AddExtension(certificate, &context, NID_key_usage, usage) &&
         AddExtension(certificate, &context, NID_subject_key_identifier, "hash") &&
         AddExtension(certificate, &context, NID_authority_key_identifier, "keyid:always");
}

}  // namespace

Certificate IssueCertificate(EVP_PKEY* subjectKey, const CertificateProfile& profile, X509* issuer,
                             EVP_PKEY* issuerKey) {
  Certificate certificate(X509_new());
  const bool issued =
      certificate != nullptr && X509_set_version(certificate.get(), X509_VERSION_3) == 1 &&
      SetRandomSerial(certificate.get()) && SetSubject(certificate.get(), profile.commonName) &&
      X509_set_issuer_name(certificate.get(),
                           issuer != nullptr ? X509_get_subject_name(issuer)
                                             : X509_get_subject_name(certificate.get())) == 1 &&
      SetValidity(certificate.get(), profile.validityDays) &&
      X509_set_pubkey(certificate.get(), subjectKey) == 1 &&
      AddExtensions(certificate.get(), issuer != nullptr ? issuer : certificate.get(),
                    profile.authority) &&
      X509_sign(certificate.get(), issuerKey, EVP_sha256()) > 0;
  if (!issued) {
    ERR_clear_error();
    return nullptr;
  }
  return certificate;
}

std::optional<Bytes> CertificateDer(X509* certificate) {
  const int length = certificate == nullptr ? -1 : i2d_X509(certificate, nullptr);
  if (length <= 0) {
    ERR_clear_error();
    return std::nullopt;
  }
  Bytes der(static_cast<size_t>(length));
  unsigned char* out = der.data();
  if (i2d_X509(certificate, &out) != length) {
    ERR_clear_error();
    return std::nullopt;
  }
  return der;
}

EVP_PKEY* CertificateKey(X509* certificate) { return X509_get0_pubkey(certificate); }

std::optional<std::string> CertificatePem(X509* certificate) {
  Bio bio(BIO_new(BIO_s_mem()));
  char* data = nullptr;
  if (bio == nullptr || PEM_write_bio_X509(bio.get(), certificate) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(length));
}

std::vector<Certificate> ParseCertificatesPem(std::string_view pem) {
  std::vector<Certificate> certificates;
  if (pem.size() > static_cast<size_t>(INT_MAX)) {
    return certificates;
  }
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  while (bio != nullptr) {
    Certificate certificate(PEM_read_bio_X509(bio.get(), nullptr, NoPassword, nullptr));
    if (certificate == nullptr) {
      break;
    }
    certificates.push_back(std::move(certificate));
  }
  // The loop ends on the error "no start line" once every certificate has been read.
  ERR_clear_error();
  return certificates;
}

std::optional<SecretBytes> PrivateKeyPem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_secmem()));
  char* data = nullptr;
  if (bio == nullptr ||
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  const long length = BIO_get_mem_data(bio.get(), &data);
  return SecretBytes(ByteView(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(length)));
}

PKey ParsePrivateKeyPem(ByteView pem) {
  if (pem.size() > static_cast<size_t>(INT_MAX)) {
    return nullptr;
  }
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  PKey key(bio == nullptr ? nullptr
                          : PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassword, nullptr));
  if (key == nullptr) {
    ERR_clear_error();
  }
  return key;
}

}  // namespace quorind::crypto
