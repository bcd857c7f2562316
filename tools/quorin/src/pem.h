// PEM text (RFC 7468) for the DER objects that the service returns.
#ifndef QUORIN_TOOLS_QUORIN_PEM_H_
#define QUORIN_TOOLS_QUORIN_PEM_H_

#include <string>
#include <string_view>

#include "bytes.h"

namespace quorin_tool {

// Base64Encode is the standard alphabet with '=' padding (RFC 4648 section 4), on one line.
std::string Base64Encode(ByteView bytes);

// PemEncode wraps der between "-----BEGIN label-----" and "-----END label-----" lines, the
// base64 in lines of 64 characters, every line ending in a line feed.
std::string PemEncode(std::string_view label, ByteView der);

}  // namespace quorin_tool

#endif  // QUORIN_TOOLS_QUORIN_PEM_H_
