/* The library's logger, __mox_log, with two channels: a file channel written
 * through the log-file writer (date and size rollover, retention) and a
 * console channel (standard output for levels 0 to 2, standard error for 3
 * and 4). Each channel has its own level threshold; a record of level 5 or
 * above is never written. A record is built from a template of ${name}
 * variables and is at most 51998 characters followed by one line end. The
 * logger's recursive mutex is held while one record is written, including
 * rollover and retention, so records never interleave. */
#ifndef MOX_COMMON_UTIL_LOG_MANAGER_H
#define MOX_COMMON_UTIL_LOG_MANAGER_H

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "mox/common/io/path.h"
#include "mox/mox.h"

#ifdef __cplusplus
extern "C" {
#endif

enum LogLevel { LOG_VERBOSE = 0, LOG_DEBUG = 1, LOG_INFO = 2, LOG_WARNING = 3, LOG_ERROR = 4, LOG_FATAL = 5 };

/* Names of the levels 0 to 5. */
extern const char *const level_names[6];

/* Longest record, without its line end. */
#define LOG_RECORD_MAX 51998

/* The default record template. */
#define LOG_DEFAULT_FORMAT \
  "${datetime} [${tag}] [${level}] [${pid}] [${tid}] ${filename}:${line} ${function} ${message}"

/* Argument of Log_config. A null or empty tag becomes "null" (cut to 31
 * characters); a null or empty format gives the default template; the file
 * channel is on when the file level is 4 or less, and then needs the full
 * path of the log file, whose name ends in ".log". */
typedef struct LogConfig {
  const char *tag;
  const char *format;
  const char *path;
  uint32_t consoleLevel;
  uint32_t fileLevel;
} LogConfig;

/* Retention of the log directory. Each limit: negative means unlimited, 0
 * means no file may be kept. Only files ending in ".log" that the filter
 * accepts (every such file without a filter) are ever removed; the remover,
 * when set, replaces deletion. Callers pass static filter objects, so that a
 * repeated configuration compares equal and rebuilds nothing. */
typedef struct LogManagerConfig {
  int64_t singleLimit;   /* bytes of one file */
  int64_t maxFiles;      /* finished files kept */
  int64_t totalLimit;    /* bytes of all finished files */
  int64_t expireSeconds; /* age of a finished file */
  PathHandler *filter;
  PathHandler *remover;
} LogManagerConfig;

/* Applies a configuration; called again on every session. When nothing
 * changed nothing is rebuilt (no rescan of the directory); another file name
 * in the same directory with the same retention switches files. False when
 * the file channel is asked for and cannot be set up. */
bool Log_config(const LogConfig *config, const LogManagerConfig *manager);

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

/* What a template is expanded against: one record, or the record that a log
 * file name is made for. */
typedef struct LogRecord {
  const char *path; /* source file as the caller passed it */
  const char *function;
  int line;
  const char *format; /* the message's format and arguments */
  va_list *args;      /* may be null when format is null */
  uint32_t level;
  const char *tag;
  struct tm time; /* local time of the record */
  int millis;
  uint64_t pid;
  uint64_t tid;
} LogRecord;

/* Expands `tmpl` against `record` into `buffer` (at most size - 1 characters
 * and a terminator); returns the number of characters the full expansion
 * needs, which may exceed what was written. */
size_t Log_format(const char *tmpl, const LogRecord *record, char *buffer, size_t size);

/* The clock of log records and of the date rollover: milliseconds since the
 * epoch, the wall clock unless replaced. Tests replace it to cross a date
 * without waiting; null restores the wall clock. */
typedef int64_t (*LogClock)(void);
void Log_setClock(LogClock clock);
int64_t Log_nowMillis(void);

/* Made and released by the loader (mox.cpp): LogImpl_new allocates and
 * initialises an unconfigured logger (null on failure), LogImpl_destroy
 * closes its file and releases it. */
LogImpl *LogImpl_new(void);
void LogImpl_destroy(LogImpl *log);
bool LogImpl_config(LogImpl *log, const LogConfig *config, const LogManagerConfig *manager);
void LogImpl_writev(LogImpl *log, uint32_t level, const char *file, int line, const char *function, const char *format,
                    va_list args);
void LogImpl_vprint(LogImpl *log, uint32_t level, const char *file, int line, const char *function, const char *format,
                    va_list args);

#ifdef __cplusplus
}
#endif

#endif
