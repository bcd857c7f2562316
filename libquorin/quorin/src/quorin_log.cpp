#include "quorin_log.h"

#include <cstdarg>

#include "log_line.h"

#ifndef QUORIN_LOG_FILE
#error "QUORIN_LOG_FILE names the debug log file and is set by the build"
#endif

extern "C" {

QUORIN_EXPORT void quorin_Err(const char* file, int32_t line, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  quorin::AppendLogLine(QUORIN_LOG_FILE, file, line, format, args);
  va_end(args);
}

QUORIN_EXPORT void quorin_Log(const char* file, int32_t line, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  quorin::AppendLogLine(QUORIN_LOG_FILE, file, line, format, args);
  va_end(args);
}

}  // extern "C"
