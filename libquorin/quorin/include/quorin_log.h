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
 *
 * Include the header and link with libquorin:
 *
 *     #include <quorin/quorin_log.h>
 *
 *     cc -std=c99 program.c $(pkg-config --cflags --libs quorin)
 *
 * EXAMPLES
 *
 * Log a failing step of the caller's own in the form of the library's lines:
 *
 *     quorin_Log(__FILE__, __LINE__, "%s(%d) error", "my_step", __LINE__);
 *
 * SEE ALSO
 *
 * quorin(1), whose log subcommand shows the newest lines; the environment
 * page of the sources (docs/environment.md) for QUORIN_LOG_FILE on a PC.
 */
#ifndef QUORIN_LOG_H_
#define QUORIN_LOG_H_

#include "quorin_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* quorin_Err appends one line with file, line and format expanded with the
 * arguments. The library calls it on every failure.
 *
 * - file: the source file to name, such as __FILE__.
 * - line: the line to name, such as __LINE__.
 * - format: a printf format for the message, with its arguments after it. */
QUORIN_EXPORT void quorin_Err(const char *file, int32_t line, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

/* quorin_Log behaves exactly as quorin_Err, with the same file, line, format
 * and arguments; it is for callers only. */
QUORIN_EXPORT void quorin_Log(const char *file, int32_t line, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

#ifdef __cplusplus
}
#endif

#endif /* QUORIN_LOG_H_ */
