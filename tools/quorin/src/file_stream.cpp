#include "file_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "errors.h"

namespace quorin_tool {

namespace {

constexpr const char* kStandardInput = "-";

int standardOutputFd = STDOUT_FILENO;

int OpenForReading(const std::string& path) {
  if (path == kStandardInput) {
    return STDIN_FILENO;
  }
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    throw ToolError("cannot open " + DescribeErrno(path, errno));
  }
  // Opening a folder for reading succeeds, and only a later read would fail, so it is caught here.
  // If fstat fails, the descriptor is still returned.
  struct stat status {};
  if (fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
    close(fd);
    throw UsageError(path + " is a folder; a file is needed");
  }
  return fd;
}

}  // namespace

std::string DescribeErrno(const std::string& path, int error) {
  return path + ": " + std::strerror(error);
}

FileStreamBuffer::FileStreamBuffer(int fd, std::string name, bool owned)
    : fd_(fd), name_(std::move(name)), owned_(owned) {
  setp(buffer_.data(), buffer_.data() + buffer_.size());
}

FileStreamBuffer::~FileStreamBuffer() {
  if (owned_) {
    close(fd_);
  }
}

FileStreamBuffer::int_type FileStreamBuffer::underflow() {
  for (;;) {
    ssize_t got = read(fd_, buffer_.data(), buffer_.size());
    if (got > 0) {
      setg(buffer_.data(), buffer_.data(), buffer_.data() + got);
      // to_int_type keeps a byte of 0xFF (255) apart from the end-of-file value.
      return traits_type::to_int_type(buffer_[0]);
    }
    if (got == 0) {
      return traits_type::eof();
    }
    if (errno != EINTR) {
      throw ToolError("cannot read " + DescribeErrno(name_, errno));
    }
  }
}

void FileStreamBuffer::WriteAll(const char* data, size_t size) {
  while (size > 0) {
    ssize_t written = write(fd_, data, size);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    // write may take only part: of 10000 bytes with 4096 taken, the loop goes on with 5904. A
    // result of 0 sets no errno, so it is reported as EIO instead of looping forever.
    if (written <= 0) {
      throw ToolError("cannot write " + DescribeErrno(name_, written < 0 ? errno : EIO));
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
}

FileStreamBuffer::int_type FileStreamBuffer::overflow(int_type c) {
  sync();
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
  }
  // Returning the end-of-file value would mean failure, so a call without a character returns
  // another value.
  return traits_type::not_eof(c);
}

int FileStreamBuffer::sync() {
  const char* start = pbase();
  auto size = static_cast<size_t>(pptr() - pbase());
  // Emptied first: a failed write is reported once, not again by every later flush.
  setp(buffer_.data(), buffer_.data() + buffer_.size());
  WriteAll(start, size);
  return 0;
}

InputFile::InputFile(const std::string& path)
    : buffer_(OpenForReading(path), path == kStandardInput ? "standard input" : path,
              path != kStandardInput),
      stream_(&buffer_) {
  // Without this the stream would swallow the ToolError and only set badbit. End of file and
  // failed parsing still do not throw.
  stream_.exceptions(std::ios::badbit);
}

void SetStandardOutputDescriptor(int fd) { standardOutputFd = fd; }

int StandardOutputDescriptor() { return standardOutputFd; }

std::ostream& CheckedStandardOutput() {
  struct Checked {
    Checked() { stream.exceptions(std::ios::badbit); }
    FileStreamBuffer buffer{standardOutputFd, "standard output", false};
    std::ostream stream{&buffer};
  };
  // Never destroyed: std::cout may write through its buffer until the very end of the process.
  static Checked* standardOutput = new Checked;
  return standardOutput->stream;
}

void FlushStandardOutput() {
  std::cout.flush();
  if (!std::cout) {
    throw ToolError("cannot write " + DescribeErrno("standard output", errno));
  }
}

}  // namespace quorin_tool
