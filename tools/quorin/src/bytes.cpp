#include "bytes.h"

#include <iterator>

#include "errors.h"
#include "file_stream.h"

namespace quorin_tool {

namespace {

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// A character as a message can show it: printable ones quoted, others (a tab, a byte of UTF-8) by
// their code.
std::string DescribeCharacter(char c) {
  auto code = static_cast<unsigned char>(c);
  if (code >= 0x20 && code < 0x7F) {
    return "'" + std::string(1, c) + "'";
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  return std::string("byte 0x") + kDigits[code >> 4] + kDigits[code & 0x0F];
}

}  // namespace

std::string HexEncode(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (uint8_t byte : bytes) {
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 0x0F]);
  }
  return hex;
}

Bytes HexDecode(std::string_view hex) {
  if (hex.starts_with("0x") || hex.starts_with("0X")) {
    hex.remove_prefix(2);
  }
  // A wrong character says more than the count that it may have made odd.
  for (size_t i = 0; i < hex.size(); ++i) {
    if (HexDigitValue(hex[i]) < 0) {
      throw UsageError(DescribeCharacter(hex[i]) + " at position " + std::to_string(i) +
                       " is not a hex digit");
    }
  }
  if (hex.size() % 2 != 0) {
    throw UsageError("odd number of hex digits (" + std::to_string(hex.size()) + ")");
  }
  Bytes bytes;
  bytes.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(HexDigitValue(hex[i]) << 4 | HexDigitValue(hex[i + 1])));
  }
  return bytes;
}

Bytes ReadFile(const std::string& path) {
  InputFile file(path);
  return Bytes{std::istreambuf_iterator<char>(file.stream()), std::istreambuf_iterator<char>()};
}

Bytes ParseBytesArgument(std::string_view argument, std::string_view what) {
  if (argument.starts_with('@')) {
    return ReadFile(std::string(argument.substr(1)));
  }
  try {
    return HexDecode(argument);
  } catch (const UsageError& e) {
    throw UsageError(std::string(what) + ": " + e.what() + " (give hex digits or @FILE)");
  }
}

std::string AsText(ByteView bytes) {
  if (!bytes.empty() && bytes.back() == 0) {
    bytes = bytes.first(bytes.size() - 1);
  }
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace quorin_tool
