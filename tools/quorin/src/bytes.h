// Byte strings as the tool reads them from its arguments and shows them.
#ifndef QUORIN_TOOLS_QUORIN_BYTES_H_
#define QUORIN_TOOLS_QUORIN_BYTES_H_

#include <cstddef>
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

// The most bytes that an @FILE argument may hold, by what it is. A file is read only up to its
// argument's bound (and one byte more, to tell that it holds more).
inline constexpr size_t kMaxIvBytes = 16;
inline constexpr size_t kMaxAesKeyBytes = 32;
inline constexpr size_t kMaxDigestBytes = 64;         // SHA-512
inline constexpr size_t kMaxRsaBlockBytes = 512;      // a 4096-bit modulus
inline constexpr size_t kMaxKeyFileBytes = 64 << 10;  // a private key, PEM or DER
inline constexpr size_t kMaxFieldBytes = 64 << 10;    // a name, a label, a wrapped key
inline constexpr size_t kMaxSampleBytes = 16 << 20;   // what quorind takes in one buffer

// ReadArgumentFile returns the content of the regular file path, of at most limit bytes. A
// folder, a FIFO, a device or a file of more than limit bytes is a UsageError (named with what,
// the option); a file that cannot be opened or read is a ToolError. Nothing but a regular file is
// opened, so a FIFO without a writer cannot make it wait.
Bytes ReadArgumentFile(const std::string& path, std::string_view what, size_t limit);

// ParseBytesArgument reads a byte-string argument: "@PATH" is the content of the file PATH (at
// most limit bytes), anything else is hex. what names the argument in error messages.
Bytes ParseBytesArgument(std::string_view argument, std::string_view what, size_t limit);

// ParseSizedBytes reads a byte-string argument that must have exactly size bytes (an IV, say).
Bytes ParseSizedBytes(std::string_view argument, std::string_view what, size_t size);

// AsText gives the bytes as a string, without one trailing NUL if there is one (the library
// returns some strings with their terminator).
std::string AsText(ByteView bytes);

}  // namespace quorin_tool

#endif  // QUORIN_TOOLS_QUORIN_BYTES_H_
