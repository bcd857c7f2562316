// One line of the debug log: its formatting is kept apart from the clock and the file so that
// both can be exercised on their own.
#ifndef QUORIN_SRC_LOG_LINE_H_
#define QUORIN_SRC_LOG_LINE_H_

#include <sys/time.h>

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

// Appends one line to the file at path, stamped with the local time of the call. Does nothing
// when the file cannot be opened.
inline void AppendLogLine(const char* path, const char* file, int line, const char* format,
                          std::va_list args) {
  // "e": the descriptor must not leak into programs that another thread of the caller executes
  // while the line is being written.
  std::FILE* out = std::fopen(path, "ae");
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
