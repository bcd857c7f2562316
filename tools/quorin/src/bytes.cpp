#include "bytes.h"

#include <fstream>
#include <iterator>

#include "errors.h"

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
  if (hex.size() % 2 != 0) {
    throw UsageError("odd number of hex digits (" + std::to_string(hex.size()) + ")");
  }
  Bytes bytes;
  bytes.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int high = HexDigitValue(hex[i]);
    int low = HexDigitValue(hex[i + 1]);
    if (high < 0 || low < 0) {
      size_t bad = high < 0 ? i : i + 1;
      throw UsageError("'" + std::string(1, hex[bad]) + "' at position " + std::to_string(bad) +
                       " is not a hex digit");
    }
    bytes.push_back(static_cast<uint8_t>(high << 4 | low));
  }
  return bytes;
}

Bytes ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    throw ToolError("cannot open " + path);
  }
  Bytes content{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  if (file.bad()) {
    throw ToolError("cannot read " + path);
  }
  return content;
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
