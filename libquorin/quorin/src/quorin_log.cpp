#include "quorin_log.h"

#include <cstdarg>
#include <cstdlib>

#include "log_line.h"

#ifndef QUORIN_LOG_FILE
#error "QUORIN_LOG_FILE names the debug log file and is set by the build"
#endif

namespace {

// On a PC the log may be put elsewhere for a run. A set-user-ID program ignores the variable
// (secure_getenv), so its caller cannot make it append to a file of the caller's choosing.
const char* LogFilePath() {
#ifndef __ANDROID__
  const char* chosen = secure_getenv("QUORIN_LOG_FILE");
  if (chosen != nullptr && *chosen != '\0') {
    return chosen;
  }
#endif
  return QUORIN_LOG_FILE;
}

}  // namespace

extern "C" {

QUORIN_EXPORT void quorin_Err(const char* file, int32_t line, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  quorin::AppendLogLine(LogFilePath(), file, line, format, args);
  va_end(args);
}

QUORIN_EXPORT void quorin_Log(const char* file, int32_t line, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  quorin::AppendLogLine(LogFilePath(), file, line, format, args);
  va_end(args);
}

}  // extern "C"
