// X.509 certificates and PEM files of the device state.
#ifndef QUORIND_CERTIFICATES_H_
#define QUORIND_CERTIFICATES_H_

#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto.h"

namespace quorind::crypto {

using Certificate = std::unique_ptr<X509, FreeWith<X509_free>>;

struct CertificateProfile {
  std::string commonName;
  bool authority = false;  // may sign certificates
  int validityDays = 0;
};

// A certificate for subjectKey signed by issuerKey; issuer null means self-signed.
Certificate IssueCertificate(EVP_PKEY* subjectKey, const CertificateProfile& profile, X509* issuer,
                             EVP_PKEY* issuerKey);

std::optional<Bytes> CertificateDer(X509* certificate);
EVP_PKEY* CertificateKey(X509* certificate);  // owned by the certificate

std::optional<std::string> CertificatePem(X509* certificate);
// Every certificate of a PEM text, in order; empty when the text holds none or is damaged.
std::vector<Certificate> ParseCertificatesPem(std::string_view pem);

// Unencrypted PKCS#8 PEM: handled as a secret by the callers.
std::optional<SecretBytes> PrivateKeyPem(EVP_PKEY* key);
PKey ParsePrivateKeyPem(ByteView pem);

}  // namespace quorind::crypto

#endif  // QUORIND_CERTIFICATES_H_
