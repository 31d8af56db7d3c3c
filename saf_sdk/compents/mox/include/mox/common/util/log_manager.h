/* The library's logger, __mox_log, with a file channel and a console
 * channel. This is the minimal logger of the library core: the console
 * channel writes every record of levels 0 to 4, the file channel is off. */
#ifndef MOX_COMMON_UTIL_LOG_MANAGER_H
#define MOX_COMMON_UTIL_LOG_MANAGER_H

#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>

#include "mox/mox.h"

#ifdef __cplusplus
extern "C" {
#endif

enum LogLevel {
  LOG_VERBOSE = 0,
  LOG_DEBUG = 1,
  LOG_INFO = 2,
  LOG_WARNING = 3,
  LOG_ERROR = 4,
  LOG_FATAL = 5
};

/* Made and released by the loader (mox.cpp): LogImpl_new allocates and
 * initialises the record (null on failure), LogImpl_destroy releases what it
 * holds and the record itself. */
LogImpl *LogImpl_new(void);
void LogImpl_destroy(LogImpl *log);

/* One record on the file channel. */
void Log_log(uint32_t level, const char *file, int line, const char *function, const char *format, ...)
    __attribute__((format(printf, 5, 6)));
void Log_vlog(uint32_t level, const char *file, int line, const char *function, const char *format, va_list args);
/* One record on the console: standard output for levels 0-2, standard error for 3-4. */
void Log_print(uint32_t level, const char *file, int line, const char *function, const char *format, ...)
    __attribute__((format(printf, 5, 6)));
void Log_vprint(uint32_t level, const char *file, int line, const char *function, const char *format, va_list args);
/* When `condition` is false, a level-4 record on the file channel
 * (Log_assert) or the console (Log_assert_p); returns the condition. */
bool Log_assert(bool condition, const char *file, int line, const char *function, const char *format, ...)
    __attribute__((format(printf, 5, 6)));
bool Log_assert_p(bool condition, const char *file, int line, const char *function, const char *format, ...)
    __attribute__((format(printf, 5, 6)));

#define LOG_LOG(level, ...) Log_log((level), __FILE__, __LINE__, __func__, __VA_ARGS__)
#define LOG_PRINT(level, ...) Log_print((level), __FILE__, __LINE__, __func__, __VA_ARGS__)
#define LOG_ASSERT(cond, ...) Log_assert((cond), __FILE__, __LINE__, __func__, __VA_ARGS__)
#define LOG_ASSERT_P(cond, ...) Log_assert_p((cond), __FILE__, __LINE__, __func__, __VA_ARGS__)

#ifdef __cplusplus
}
#endif

#endif
