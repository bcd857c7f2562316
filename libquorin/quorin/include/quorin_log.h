/*
 * quorin_log.h - the debug log.
 *
 * Each call appends one line to the library's log file (by default
 * "/data/velmora/velmora_log.txt"):
 *
 *   HH:MM:SS.mmm: FILE(LINE) : MESSAGE
 *
 * in local time, milliseconds truncated. The file is opened, appended to and
 * closed within the call; when it cannot be opened the line is dropped
 * silently. Safe to call from any thread at any time.
 */
#ifndef QUORIN_LOG_H_
#define QUORIN_LOG_H_

#include "quorin_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* quorin_Err appends one line with file, line and format expanded with the
 * arguments. The library calls it on every failure. */
QUORIN_EXPORT void quorin_Err(const char *file, int32_t line, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

/* quorin_Log behaves exactly as quorin_Err; it is for callers only. */
QUORIN_EXPORT void quorin_Log(const char *file, int32_t line, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

#ifdef __cplusplus
}
#endif

#endif /* QUORIN_LOG_H_ */
