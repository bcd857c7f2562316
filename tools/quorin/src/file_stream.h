// Streams over file descriptors whose failures name the file and the system's reason, so that no
// caller has to guess later why a read or a write went wrong.
#ifndef QUORIN_TOOLS_QUORIN_FILE_STREAM_H_
#define QUORIN_TOOLS_QUORIN_FILE_STREAM_H_

#include <array>
#include <istream>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>

namespace quorin_tool {

// A buffered stream over one descriptor, for reading or for writing. A failed system call throws
// ToolError("cannot read NAME: reason") or ("cannot write NAME: reason"); the streams below let
// it through unchanged (their badbit exception).
class FileStreamBuffer : public std::streambuf {
 public:
  // name: the file as the user knows it, for messages. The descriptor is closed with the buffer
  // when owned.
  FileStreamBuffer(int fd, std::string name, bool owned);
  FileStreamBuffer(const FileStreamBuffer&) = delete;
  FileStreamBuffer& operator=(const FileStreamBuffer&) = delete;
  ~FileStreamBuffer() override;

  int fd() const { return fd_; }
  const std::string& name() const { return name_; }

 protected:
  int_type underflow() override;
  int_type overflow(int_type c) override;
  int sync() override;

 private:
  void WriteAll(const char* data, size_t size);

  int fd_;
  std::string name_;
  bool owned_;
  std::array<char, size_t{64} * 1024> buffer_{};
};

// A file opened for reading. A folder is a usage error (exit 2), any other failure a ToolError.
class InputFile {
 public:
  // "-" is standard input.
  explicit InputFile(const std::string& path);
  std::istream& stream() { return stream_; }
  int fd() const { return buffer_.fd(); }

 private:
  FileStreamBuffer buffer_;
  std::istream stream_;
};

// SetStandardOutputDescriptor makes fd the tool's standard output, in place of descriptor 1:
// before CheckedStandardOutput() is first used.
void SetStandardOutputDescriptor(int fd);
int StandardOutputDescriptor();

// Standard output as one checked stream: what is written to it either all reaches the system or
// ends the run with a ToolError that says why.
std::ostream& CheckedStandardOutput();

// FlushStandardOutput hands everything written to std::cout to the system and throws ToolError
// with the reason when it did not get there (a full disk, a closed terminal).
void FlushStandardOutput();

// DescribeErrno gives "PATH: reason" for the errno value error.
std::string DescribeErrno(const std::string& path, int error);

}  // namespace quorin_tool

#endif  // QUORIN_TOOLS_QUORIN_FILE_STREAM_H_
