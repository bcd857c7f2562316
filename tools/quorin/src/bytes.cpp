/*
 * Turns command-line arguments into bytes, and bytes into text for output. ParseBytesArgument
 * sends an argument starting with @ to ReadArgumentFile and others to HexDecode, and
 * ParseSizedBytes adds an exact length on top. Mistakes in what the user gave are thrown as
 * UsageError and failures of the system calls as ToolError, which callers can tell apart.
 */
#include "bytes.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>

#include "errors.h"
#include "file_stream.h"

namespace quorin_tool {

namespace {

// A character as a message can show it: printable ones quoted, others (a tab, a byte of UTF-8) by
// their code.
std::string DescribeCharacter(char c) {
  // char may be signed, so a byte such as 0xC3 would compare as negative without the cast. It is
  // shown as "byte 0xc3", while a g is shown as 'g'.
  auto code = static_cast<unsigned char>(c);
  if (code >= 0x20 && code < 0x7F) {
    return "'" + std::string(1, c) + "'";
  }
  return "byte 0x" + HexEncode(ByteView(&code, 1));
}

// Lets a unique_ptr close a descriptor. The pointer refers to a local int, so the deleter closes
// the value and frees no memory.
struct FdCloser {
  void operator()(const int* fd) const { close(*fd); }
};

// Judges the mode it is given, so the caller decides whether that describes the name (stat) or the
// opened file (fstat).
void RequireRegularFile(const std::string& path, const struct stat& status, std::string_view what) {
  if (S_ISREG(status.st_mode)) {
    return;
  }
  if (S_ISDIR(status.st_mode)) {
    throw UsageError(path + " is a folder; a file is needed");
  }
  const char* kind = S_ISFIFO(status.st_mode)                             ? "a FIFO"
                     : S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode) ? "a device"
                                                                          : "not a regular file";
  throw UsageError(path + " is " + kind + "; " + std::string(what) + " @FILE reads a regular file");
}

// Reads until the end of the file or until count bytes are in.
Bytes ReadUpTo(int fd, const std::string& path, size_t count) {
  Bytes content(count);
  size_t got = 0;
  // One read may return less than was asked for, so the loop goes on until count is reached or
  // read returns 0. A signal that interrupts a read only repeats it.
  while (got < count) {
    ssize_t n = read(fd, content.data() + got, count - got);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      throw ToolError("cannot read " + DescribeErrno(path, errno));
    }
    if (n == 0) {
      break;
    }
    got += static_cast<size_t>(n);
  }
  content.resize(got);
  return content;
}

}  // namespace

std::string HexEncode(ByteView bytes) {
  if (bytes.empty()) {
    return {};
  }
  // Two digits per byte and one place for the NUL: 2 bytes need 5 characters, and the resize below
  // leaves 4. A separator of '\0' means none between the bytes.
  std::string hex(bytes.size() * 2 + 1, '\0');
  size_t length = 0;  // with the NUL
  OPENSSL_buf2hexstr_ex(hex.data(), hex.size(), &length, bytes.data(), bytes.size(), '\0');
  hex.resize(length - 1);
  // OpenSSL writes capitals; the tool has always shown lowercase, as openssl's own commands do.
  std::transform(hex.begin(), hex.end(), hex.begin(), [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  });
  return hex;
}

Bytes HexDecode(std::string_view hex) {
  if (hex.starts_with("0x") || hex.starts_with("0X")) {
    hex.remove_prefix(2);
  }
  // A wrong character says more than the count that it may have made odd.
  for (size_t i = 0; i < hex.size(); ++i) {
    // Positions count from 0 after the prefix has been removed, so in "0x1g" the g is at position
    // 1.
    if (OPENSSL_hexchar2int(static_cast<unsigned char>(hex[i])) < 0) {
      throw UsageError(DescribeCharacter(hex[i]) + " at position " + std::to_string(i) +
                       " is not a hex digit");
    }
  }
  if (hex.size() % 2 != 0) {
    throw UsageError("odd number of hex digits (" + std::to_string(hex.size()) + ")");
  }
  Bytes bytes(hex.size() / 2);
  size_t length = 0;
  // A string_view need not end in a NUL, but OpenSSL reads a C string, hence the copy. With no
  // digits at all the call is skipped and the result is empty.
  std::string text(hex);
  if (!bytes.empty() &&
      OPENSSL_hexstr2buf_ex(bytes.data(), bytes.size(), &length, text.c_str(), '\0') != 1) {
    throw UsageError("not hex digits");
  }
  return bytes;
}

Bytes ReadArgumentFile(const std::string& path, std::string_view what, size_t limit) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) {
    throw ToolError("cannot open " + DescribeErrno(path, errno));
  }
  RequireRegularFile(path, status, what);
  // Non-blocking, in case the name now points at a FIFO after all: the check below refuses it.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    throw ToolError("cannot open " + DescribeErrno(path, errno));
  }
  const std::unique_ptr<int, FdCloser> closer(&fd);
  // Asks about the opened file itself, because the name may have been pointed at something else
  // since the stat above.
  if (fstat(fd, &status) != 0) {
    throw ToolError("cannot read " + DescribeErrno(path, errno));
  }
  RequireRegularFile(path, status, what);
  // The extra byte tells a full file from one that is too long: with a limit of 16, a file of 20
  // bytes yields 17 and is refused, while one of 16 passes.
  Bytes content = ReadUpTo(fd, path, limit + 1);
  if (content.size() > limit) {
    throw UsageError(std::string(what) + ": " + path + " holds more than " + std::to_string(limit) +
                     " bytes, the most that " + std::string(what) + " takes");
  }
  return content;
}

Bytes ParseBytesArgument(std::string_view argument, std::string_view what, size_t limit) {
  if (argument.starts_with('@')) {
    return ReadArgumentFile(std::string(argument.substr(1)), what, limit);
  }
  try {
    return HexDecode(argument);
  } catch (const UsageError& e) {
    // HexDecode does not know which option it reads for, so the name is added here. Errors from
    // the @ branch are thrown outside this try and keep their own text.
    throw UsageError(std::string(what) + ": " + e.what() + " (give hex digits or @FILE)");
  }
}

Bytes ParseSizedBytes(std::string_view argument, std::string_view what, size_t size) {
  Bytes bytes = ParseBytesArgument(argument, what, size);
  // An overlong file has already failed on the limit. This catches short files and hex of any
  // wrong length, such as 15 bytes for a 16-byte IV.
  if (bytes.size() != size) {
    throw UsageError(std::string(what) + ": " + std::to_string(bytes.size()) + " bytes given, " +
                     std::to_string(size) + " needed");
  }
  return bytes;
}

std::string AsText(ByteView bytes) {
  // Only the last byte is looked at, so a second trailing NUL or one in the middle stays in the
  // string.
  if (!bytes.empty() && bytes.back() == 0) {
    bytes = bytes.first(bytes.size() - 1);
  }
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace quorin_tool
