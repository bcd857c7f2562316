// One line of the debug log: its formatting is kept apart from the clock and the file so that
// both can be exercised on their own.
#ifndef QUORIN_SRC_LOG_LINE_H_
#define QUORIN_SRC_LOG_LINE_H_

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace quorin {

// Writes "HH:MM:SS.mmm: file(line) : message\n" for a moment given as local calendar time and
// the microseconds past its second.
inline void WriteLogLine(std::FILE* out, const std::tm& local, long microseconds, const char* file,
                         int line, const char* format, std::va_list args) {
  std::fprintf(out, "%02d:%02d:%02d.%03ld: %s(%d) : ", local.tm_hour, local.tm_min, local.tm_sec,
               microseconds / 1000, file, line);
  std::vfprintf(out, format, args);
  std::fputc('\n', out);
}

// Opens the log for appending, creating it when absent, but only when it is a regular file: a FIFO
// would block every failing call of the caller, and a link could send its lines anywhere.
// Anything else counts as a log that cannot be opened.
inline std::FILE* OpenLogForAppending(const char* path) {
  const int fd =
      ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
  if (fd < 0) {
    return nullptr;
  }
  struct stat status {};
  std::FILE* out = nullptr;
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
    out = ::fdopen(fd, "a");
  }
  if (out == nullptr) {
    ::close(fd);
  }
  return out;
}

// Appends one line to the file at path, stamped with the local time of the call. Does nothing
// when the file cannot be opened.
inline void AppendLogLine(const char* path, const char* file, int line, const char* format,
                          std::va_list args) {
  std::FILE* out = OpenLogForAppending(path);
  if (out == nullptr) {
    return;
  }
  timeval now{};
  gettimeofday(&now, nullptr);
  std::tm local{};
  localtime_r(&now.tv_sec, &local);
  WriteLogLine(out, local, static_cast<long>(now.tv_usec), file, line, format, args);
  std::fclose(out);
}

}  // namespace quorin

#endif  // QUORIN_SRC_LOG_LINE_H_
