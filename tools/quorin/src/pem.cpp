#include "pem.h"

#include <algorithm>

namespace quorin_tool {

namespace {

constexpr size_t kPemLineLength = 64;

}  // namespace

std::string Base64Encode(ByteView bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    size_t available = std::min<size_t>(3, bytes.size() - i);
    uint32_t group = uint32_t{bytes[i]} << 16;
    if (available > 1) {
      group |= uint32_t{bytes[i + 1]} << 8;
    }
    if (available > 2) {
      group |= bytes[i + 2];
    }
    for (size_t sextet = 0; sextet < 4; ++sextet) {
      bool present = sextet <= available;
      text.push_back(present ? kAlphabet[(group >> (18 - 6 * sextet)) & 0x3F] : '=');
    }
  }
  return text;
}

std::string PemEncode(std::string_view label, ByteView der) {
  std::string base64 = Base64Encode(der);
  std::string pem = "-----BEGIN " + std::string(label) + "-----\n";
  for (size_t at = 0; at < base64.size(); at += kPemLineLength) {
    pem.append(base64, at, kPemLineLength);
    pem.push_back('\n');
  }
  pem += "-----END " + std::string(label) + "-----\n";
  return pem;
}

DerEncoding EncodeDer(std::string_view format, std::string_view label, const Bytes& der) {
  if (format == "der") {
    return {der, HexEncode(der)};
  }
  std::string pem = PemEncode(label, der);
  return {Bytes(pem.begin(), pem.end()), pem};
}

}  // namespace quorin_tool
