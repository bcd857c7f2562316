// PEM text (RFC 7468) for the DER objects that the service returns.
#ifndef QUORIN_TOOLS_QUORIN_PEM_H_
#define QUORIN_TOOLS_QUORIN_PEM_H_

#include <string>
#include <string_view>

#include "bytes.h"

namespace quorin_tool {

// PemEncode wraps der between "-----BEGIN label-----" and "-----END label-----" lines, the
// base64 in lines of 64 characters, every line ending in a line feed (OpenSSL's PEM writer).
std::string PemEncode(std::string_view label, ByteView der);

// A certificate or key as the tool writes it: DER as it is, or PEM.
struct DerEncoding {
  Bytes bytes;        // what goes into a file
  std::string shown;  // what is shown instead: the PEM text, or the DER in hex
};

// EncodeDer gives der in format "der" or "pem" (with label).
DerEncoding EncodeDer(std::string_view format, std::string_view label, const Bytes& der);

}  // namespace quorin_tool

#endif  // QUORIN_TOOLS_QUORIN_PEM_H_
