/* The library's minimal logger: console records of levels 0 to 4, written
 * whole under one lock; the file channel stays off. */
#include "mox/common/util/log_manager.h"

#include <cstdio>
#include <cstring>

#include "mox/common/lang/thread.h"
#include "mox/common/util/memory.h"

struct LogImpl {
  Mutex *mutex;
};

namespace {

const char *const kLevelNames[] = {"verbose", "debug", "info", "warning", "error", "fatal"};

const char *baseName(const char *path) {
  const char *slash = path ? strrchr(path, '/') : nullptr;
  return slash ? slash + 1 : "null";
}

void consoleWrite(uint32_t level, const char *file, int line, const char *function, const char *format,
                  va_list args) {
  if (level > LOG_ERROR) return;
  char message[4096];
  vsnprintf(message, sizeof message, format, args);
  FILE *out = level >= LOG_WARNING ? stderr : stdout;
  Mutex *mutex = __mox_log ? __mox_log->mutex : nullptr;
  Mutex_lock(mutex);
  fprintf(out, "[null] [%s] [%lu] [%lu] %s:%d %s %s\n", kLevelNames[level],
          static_cast<unsigned long>(Process_currentId()), static_cast<unsigned long>(Thread_currentId()),
          baseName(file), line, function ? function : "", message);
  fflush(out);
  Mutex_unlock(mutex);
}

}  // namespace

LogImpl *LogImpl_new(void) {
  auto *log = static_cast<LogImpl *>(palloc(sizeof(LogImpl)));
  if (log == nullptr) return nullptr;
  log->mutex = Mutex_new();
  if (log->mutex == nullptr) {
    pfree(log);
    return nullptr;
  }
  return log;
}

void LogImpl_destroy(LogImpl *log) {
  if (log == nullptr) return;
  Mutex_delete(log->mutex);
  pfree(log);
}

void Log_vlog(uint32_t, const char *, int, const char *, const char *, va_list) {}

void Log_log(uint32_t, const char *, int, const char *, const char *, ...) {}

void Log_vprint(uint32_t level, const char *file, int line, const char *function, const char *format,
                va_list args) {
  consoleWrite(level, file, line, function, format, args);
}

void Log_print(uint32_t level, const char *file, int line, const char *function, const char *format, ...) {
  va_list args;
  va_start(args, format);
  consoleWrite(level, file, line, function, format, args);
  va_end(args);
}

bool Log_assert(bool condition, const char *, int, const char *, const char *, ...) { return condition; }

bool Log_assert_p(bool condition, const char *file, int line, const char *function, const char *format, ...) {
  if (!condition) {
    va_list args;
    va_start(args, format);
    consoleWrite(LOG_ERROR, file, line, function, format, args);
    va_end(args);
  }
  return condition;
}
