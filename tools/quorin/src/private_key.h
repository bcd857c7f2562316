// RSA private keys as users have them (openssl genpkey writes PEM PKCS#8; others keep DER, or
// PKCS#1), turned into the DER that the service takes.
#ifndef QUORIN_TOOLS_QUORIN_PRIVATE_KEY_H_
#define QUORIN_TOOLS_QUORIN_PRIVATE_KEY_H_

#include <string_view>

#include "bytes.h"

namespace quorin_tool {

// The RSA key sizes that quorind takes.
inline constexpr int kMinRsaBits = 1024;
inline constexpr int kMaxRsaBits = 4096;

// RsaPrivateKeyDer reads key, PEM or DER, PKCS#1 or PKCS#8, with OpenSSL's readers and gives
// it as DER PKCS#1. A key that is neither, an encrypted one, one that is not RSA or one of a
// size the service does not take is a UsageError naming what (the option) and the form found.
Bytes RsaPrivateKeyDer(ByteView key, std::string_view what);

}  // namespace quorin_tool

#endif  // QUORIN_TOOLS_QUORIN_PRIVATE_KEY_H_
