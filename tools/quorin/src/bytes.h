// Byte strings as the tool reads them from its arguments and shows them.
#ifndef QUORIN_TOOLS_QUORIN_BYTES_H_
#define QUORIN_TOOLS_QUORIN_BYTES_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorin_tool {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// HexEncode gives lowercase hex digits, two per byte.
std::string HexEncode(ByteView bytes);

// HexDecode reads an even number of hex digits (either case, an optional "0x" prefix). Throws
// UsageError naming the first offending character.
Bytes HexDecode(std::string_view hex);

// ReadFile returns the whole content of a file. Throws ToolError when it cannot be read.
Bytes ReadFile(const std::string& path);

// ParseBytesArgument reads a byte-string argument: "@PATH" is the content of the file PATH,
// anything else is hex. what names the argument in error messages.
Bytes ParseBytesArgument(std::string_view argument, std::string_view what);

// AsText gives the bytes as a string, without one trailing NUL if there is one (the library
// returns some strings with their terminator).
std::string AsText(ByteView bytes);

}  // namespace quorin_tool

#endif  // QUORIN_TOOLS_QUORIN_BYTES_H_
