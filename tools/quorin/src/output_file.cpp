#include "output_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <utility>
#include <vector>

#include "errors.h"

namespace quorin_tool {

namespace {

std::string CreateTemporaryBeside(const std::string& path) {
  std::string pattern = path + ".XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());
  if (fd < 0) {
    throw ToolError("cannot create " + pattern + ": " + std::strerror(errno));
  }
  // mkstemp makes the file 0600; an output file gets the modes that the umask leaves, as any
  // file a program creates.
  mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  close(fd);
  return name.data();
}

}  // namespace

Output::Output(std::string path) : path_(std::move(path)) {
  if (IsStandardOutput()) {
    return;
  }
  temporaryPath_ = CreateTemporaryBeside(path_);
  file_.open(temporaryPath_, std::ios::binary | std::ios::trunc);
  if (!file_) {
    std::remove(temporaryPath_.c_str());
    throw ToolError("cannot write " + temporaryPath_);
  }
}

Output::~Output() {
  if (!IsStandardOutput() && !committed_) {
    file_.close();
    std::remove(temporaryPath_.c_str());
  }
}

std::ostream& Output::stream() { return IsStandardOutput() ? std::cout : file_; }

void Output::Commit() {
  if (IsStandardOutput()) {
    std::cout.flush();
    if (!std::cout) {
      throw ToolError("cannot write to standard output");
    }
    return;
  }
  file_.close();
  if (!file_) {
    throw ToolError("cannot write " + temporaryPath_);
  }
  if (std::rename(temporaryPath_.c_str(), path_.c_str()) != 0) {
    throw ToolError("cannot rename " + temporaryPath_ + " to " + path_ + ": " +
                    std::strerror(errno));
  }
  committed_ = true;
}

void WriteOutput(const std::string& path, ByteView bytes) {
  Output output(path);
  output.stream().write(reinterpret_cast<const char*>(bytes.data()),
                        static_cast<std::streamsize>(bytes.size()));
  output.Commit();
}

}  // namespace quorin_tool
