// The library's logger: record templates, the two channels and their
// levels, and the configuration. The file channel hands each record to the
// log-file writer (common/util/log_file_writer), which rolls files over and
// keeps retention, all under the logger's mutex.
#include "mox/common/util/log_manager.h"

#include <pthread.h>
#include <sys/time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "mox/common/lang/thread.h"
#include "mox/common/util/log_file_writer.h"

namespace {

// A template cut into its pieces once: literal text, or one of the sixteen
// variables (index into log_var_names).
struct Segment {
  int var;        // -1 for literal text
  size_t offset;  // the literal's place in the template's text
  size_t length;
};
using CompiledTemplate = std::vector<Segment>;

}  // namespace

struct LogImpl {
  Mutex *mutex = nullptr;            // recursive; held while one record is written
  char tag[32] = "null";             // "null" until configured
  std::string format;                // the record template
  CompiledTemplate compiled;         // `format` cut into pieces
  LogFileWriter *writer = nullptr;   // the file channel's writer, null until configured
  LogManager *manager = nullptr;     // its retention, owned here; null without retention
  uint32_t fileLevel = 0xFFFFFFFFu;  // file channel off until configured; atomic access
  uint32_t consoleLevel = 0;         // atomic access
  char *record = nullptr;            // the record buffer, made on first use; used under the mutex
  bool recordBusy = false;           // a record is being written in `record`
};

extern "C" const char *const level_names[6] = {"verbose", "debug", "info", "warning", "error", "fatal"};

namespace {

// Every record's buffer: a record of at most LOG_RECORD_MAX characters, its
// line end and the terminator that the expansion writes.
constexpr size_t kRecordBuffer = 52000;

std::atomic<LogClock> g_clock{nullptr};

// The levels are read before the lock is taken (a dropped record costs no
// lock) and written by a configuration on any thread.
uint32_t loadLevel(const uint32_t *level) { return __atomic_load_n(level, __ATOMIC_RELAXED); }
void storeLevel(uint32_t *level, uint32_t value) { __atomic_store_n(level, value, __ATOMIC_RELAXED); }

int64_t wallMillis() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

// One piece of output: copied while room is left, always counted in full.
struct Out {
  char *buffer;
  size_t size;   // bytes of buffer, terminator included
  size_t used;   // characters written (at most size - 1)
  size_t count;  // characters the full expansion needs

  void put(const char *text, size_t n) {
    count += n;
    if (used + 1 >= size) return;
    size_t room = size - 1 - used;
    size_t take = n < room ? n : room;
    memcpy(buffer + used, text, take);
    used += take;
    buffer[used] = '\0';
  }
  void putChar(char c) { put(&c, 1); }
  // A decimal number, padded with zeros to `width` digits.
  void putUnsigned(uint64_t value, int width) {
    char digits[24];
    int n = 0;
    do {
      digits[sizeof digits - 1 - n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (n < width && n < static_cast<int>(sizeof digits)) digits[sizeof digits - 1 - n++] = '0';
    put(digits + sizeof digits - n, static_cast<size_t>(n));
  }
  void putInt(int value) {
    if (value < 0) putChar('-');
    putUnsigned(value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value), 1);
  }
  void putText(const char *text) { put(text, strlen(text)); }
  void vprintf(const char *format, va_list args) {
    size_t room = size - used;  // vsnprintf writes its own terminator
    int n = vsnprintf(buffer + used, room, format, args);
    if (n < 0) return;
    count += static_cast<size_t>(n);
    used += static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room - 1;
  }
};

// The process and thread ids of every record, kept per thread: reading
// them is a system call each, as costly as the write itself. A fork makes
// new ids, so the child reads them again.
std::atomic<uint64_t> g_forkGeneration{1};
void afterFork() { g_forkGeneration.fetch_add(1, std::memory_order_relaxed); }

struct ThreadIds {
  uint64_t generation = 0;
  uint64_t pid = 0;
  uint64_t tid = 0;
};
thread_local ThreadIds t_ids;

const ThreadIds &currentIds() {
  static const int registered = pthread_atfork(nullptr, nullptr, afterFork);
  (void)registered;
  uint64_t generation = g_forkGeneration.load(std::memory_order_relaxed);
  if (t_ids.generation != generation) {
    t_ids.pid = Process_currentId();
    t_ids.tid = Thread_currentId();
    t_ids.generation = generation;
  }
  return t_ids;
}

const char *orNull(const char *s) { return s ? s : "null"; }

void evalPath(Out &o, const LogRecord &r) { o.putText(orNull(r.path)); }
void evalLevel(Out &o, const LogRecord &r) { o.putText(r.level < 6 ? level_names[r.level] : "null"); }
void evalPid(Out &o, const LogRecord &r) { o.putUnsigned(r.pid, 1); }
void evalTid(Out &o, const LogRecord &r) { o.putUnsigned(r.tid, 1); }
void evalFunction(Out &o, const LogRecord &r) { o.putText(orNull(r.function)); }
void evalFilename(Out &o, const LogRecord &r) {
  const char *slash = r.path ? strrchr(r.path, '/') : nullptr;
  o.putText(slash ? slash + 1 : "null");
}
void evalTag(Out &o, const LogRecord &r) { o.putText(orNull(r.tag)); }
void evalLine(Out &o, const LogRecord &r) { o.putInt(r.line); }
// Calendar fields are never negative (years after 1900, the others by range).
uint64_t field(int value) { return value < 0 ? 0 : static_cast<uint64_t>(value); }
void evalYear(Out &o, const LogRecord &r) { o.putUnsigned(field(r.time.tm_year + 1900), 4); }
void evalMonth(Out &o, const LogRecord &r) { o.putUnsigned(field(r.time.tm_mon + 1), 2); }
void evalDay(Out &o, const LogRecord &r) { o.putUnsigned(field(r.time.tm_mday), 2); }
void evalHour(Out &o, const LogRecord &r) { o.putUnsigned(field(r.time.tm_hour), 2); }
void evalMinute(Out &o, const LogRecord &r) { o.putUnsigned(field(r.time.tm_min), 2); }
void evalSecond(Out &o, const LogRecord &r) { o.putUnsigned(field(r.time.tm_sec), 2); }
void evalDatetime(Out &o, const LogRecord &r) {
  evalYear(o, r);
  o.putChar('-');
  evalMonth(o, r);
  o.putChar('-');
  evalDay(o, r);
  o.putChar(' ');
  evalHour(o, r);
  o.putChar(':');
  evalMinute(o, r);
  o.putChar(':');
  evalSecond(o, r);
  o.putChar('.');
  o.putUnsigned(field(r.millis), 3);
}
void evalMsg(Out &o, const LogRecord &r) {
  if (r.format == nullptr) return;
  if (r.args == nullptr) {
    o.putText(r.format);
    return;
  }
  // The message may appear more than once in a template: expand a copy.
  va_list args;
  va_copy(args, *r.args);
  o.vprintf(r.format, args);
  va_end(args);
}

struct LogVar {
  const char *name;
  void (*eval)(Out &, const LogRecord &);
};

const LogVar log_var_names[] = {
    {"path", evalPath},         {"level", evalLevel},       {"pid", evalPid},           {"tid", evalTid},
    {"function", evalFunction}, {"filename", evalFilename}, {"tag", evalTag},           {"line", evalLine},
    {"year", evalYear},         {"month", evalMonth},       {"day", evalDay},           {"hour", evalHour},
    {"minute", evalMinute},     {"second", evalSecond},     {"datetime", evalDatetime}, {"message", evalMsg},
};

// Index of the variable called name[0..n), or -1.
int findVar(const char *name, size_t n) {
  if (n > 32) return -1;
  for (size_t i = 0; i < sizeof log_var_names / sizeof log_var_names[0]; ++i) {
    const char *v = log_var_names[i].name;
    if (strlen(v) == n && memcmp(v, name, n) == 0) return static_cast<int>(i);
  }
  return -1;
}

// Cuts a template into its pieces: literal text up to the next "${"; at
// "${" without a later "}" the rest is literal; a known name between them
// is a variable; any other (or longer) name stays literally with its "${"
// and "}". Throws std::bad_alloc.
void compileTemplate(const char *tmpl, CompiledTemplate *out) {
  out->clear();
  const char *p = tmpl;
  auto literal = [&](const char *from, size_t n) {
    if (n > 0) out->push_back({-1, static_cast<size_t>(from - tmpl), n});
  };
  while (*p != '\0') {
    const char *open = strstr(p, "${");
    if (open == nullptr) {
      literal(p, strlen(p));
      break;
    }
    literal(p, static_cast<size_t>(open - p));
    const char *close = strchr(open + 2, '}');
    if (close == nullptr) {
      literal(open, strlen(open));
      break;
    }
    int var = findVar(open + 2, static_cast<size_t>(close - open - 2));
    if (var >= 0) {
      out->push_back({var, 0, 0});
    } else {
      literal(open, static_cast<size_t>(close + 1 - open));
    }
    p = close + 1;
  }
}

// Expands a compiled template; the walk stops once the count reaches the
// size. Returns the count.
size_t expandCompiled(const char *tmpl, const CompiledTemplate &pieces, const LogRecord &r, char *buffer, size_t size) {
  Out o{buffer, size, 0, 0};
  buffer[0] = '\0';
  for (const Segment &piece : pieces) {
    if (o.count >= size) break;
    if (piece.var < 0) {
      o.put(tmpl + piece.offset, piece.length);
    } else {
      log_var_names[piece.var].eval(o, r);
    }
  }
  return o.count;
}

void fillRecord(LogRecord &r, uint32_t level, const char *file, int line, const char *function, const char *format,
                va_list *args, const char *tag) {
  int64_t now = Log_nowMillis();
  time_t seconds = static_cast<time_t>(now / 1000);
  // Date, time and milliseconds all come from one reading of the clock, so
  // a record near a second boundary never shows the wrong second.
  memset(&r.time, 0, sizeof r.time);
  localtime_r(&seconds, &r.time);
  r.millis = static_cast<int>(now % 1000);
  r.path = file;
  r.function = function;
  r.line = line;
  r.format = format;
  r.args = args;
  r.level = level;
  r.tag = tag;
  const ThreadIds &ids = currentIds();
  r.pid = ids.pid;
  r.tid = ids.tid;
}

// The console before the logger exists (it is created at load): the record
// in the default template, written directly.
void earlyPrint(uint32_t level, const char *file, int line, const char *function, const char *format, va_list args) {
  LogRecord r;
  va_list copy;
  va_copy(copy, args);
  fillRecord(r, level, file, line, function, format, &copy, "null");
  char buffer[4096];
  size_t n = Log_format(LOG_DEFAULT_FORMAT, &r, buffer, sizeof buffer - 1);
  va_end(copy);
  if (n > sizeof buffer - 2) n = sizeof buffer - 2;
  buffer[n] = '\n';
  FILE *out = level >= LOG_WARNING ? stderr : stdout;
  fwrite(buffer, 1, n + 1, out);
  fflush(out);
}

// Writes one record on the file channel (toFile) or the console.
void emit(LogImpl *log, bool toFile, uint32_t level, const char *file, int line, const char *function,
          const char *format, va_list args) {
  if (level > LOG_ERROR) return;  // level 5 and above: never written
  if (log == nullptr) {
    if (!toFile) earlyPrint(level, file, line, function, format, args);
    return;
  }
  if (toFile) {
    uint32_t threshold = loadLevel(&log->fileLevel);
    if (threshold > LOG_ERROR || level < threshold) return;
  } else if (level < loadLevel(&log->consoleLevel)) {
    return;
  }
  // The template and tag may be replaced by a configuration on another
  // thread, so the record is expanded under the lock as well.
  Mutex_lock(log->mutex);
  // Every record is expanded in the logger's one buffer; a record made
  // while another is written on this thread (the lock is recursive) gets a
  // buffer of its own.
  bool shared = !log->recordBusy;
  if (shared && log->record == nullptr) log->record = static_cast<char *>(malloc(kRecordBuffer));
  char *buffer = shared ? log->record : static_cast<char *>(malloc(kRecordBuffer));
  if (buffer == nullptr) {
    Mutex_unlock(log->mutex);
    return;
  }
  if (shared) log->recordBusy = true;
  va_list copy;
  va_copy(copy, args);
  LogRecord r;
  fillRecord(r, level, file, line, function, format, &copy, log->tag);
  size_t n = expandCompiled(log->format.c_str(), log->compiled, r, buffer, LOG_RECORD_MAX + 1);
  if (n > LOG_RECORD_MAX) n = LOG_RECORD_MAX;
  buffer[n] = '\n';
  if (toFile) {
    if (log->writer != nullptr) LogFileWriter_write(log->writer, buffer, n + 1, &r);
  } else {
    FILE *out = level >= LOG_WARNING ? stderr : stdout;
    fwrite(buffer, 1, n + 1, out);
    fflush(out);
  }
  va_end(copy);
  if (shared) {
    log->recordBusy = false;
  } else {
    free(buffer);
  }
  Mutex_unlock(log->mutex);
}

bool allNegative(const LogManagerConfig *c) {
  return c->singleLimit < 0 && c->maxFiles < 0 && c->totalLimit < 0 && c->expireSeconds < 0;
}

// Splits a log file path into its directory in canonical spelling ("."
// without one, "/" for a file in the root), as the writer keeps it, and its
// name; false when either does not fit.
bool splitPath(const char *path, char *dir, char *name) {
  const char *slash = strrchr(path, '/');
  if (Path_basename_r(path, name, PATH_BUFFER_SIZE) == nullptr) return false;
  if (slash == nullptr) {
    strcpy(dir, ".");
    return true;
  }
  if (slash == path) {
    strcpy(dir, "/");
    return true;
  }
  return Path_dirname_r(path, dir, PATH_BUFFER_SIZE) != nullptr &&
         Path_canonical(dir, dir, PATH_BUFFER_SIZE) != nullptr;
}

void dropWriter(LogImpl *log) {
  if (log->writer != nullptr) {
    LogFileWriter_free(log->writer);
    log->writer = nullptr;
  }
  if (log->manager != nullptr) {
    LogManager_free(log->manager);
    log->manager = nullptr;
  }
}

// Sets up the file channel for `path`; false when it cannot be set up.
// While the channel stays on, the writer and its retention are kept unless
// the retention settings or the directory change. A channel that was off
// (never configured, or turned off by a level above 4) is always set up
// afresh: the writer an "off" configuration left open is closed and the
// directory scanned again, since its files may have changed meanwhile.
bool configFile(LogImpl *log, const char *path, const LogManagerConfig *mc) {
  char dir[PATH_BUFFER_SIZE];
  char name[PATH_BUFFER_SIZE];
  if (*path == '\0' || !splitPath(path, dir, name)) return false;
  bool retention = mc != nullptr && !allNegative(mc);
  bool wasOn = loadLevel(&log->fileLevel) <= LOG_ERROR && log->writer != nullptr;
  bool rebuild = true;
  if (wasOn) {
    rebuild = log->manager != nullptr ? !retention || !LogManager_sameConfig(log->manager, mc) : retention;
  }
  if (!rebuild && strcmp(dir, LogFileWriter_dir(log->writer)) == 0) {
    if (strcmp(name, LogFileWriter_nameFmt(log->writer)) == 0) return true;
    return LogFileWriter_changeNameFmt(log->writer, name);
  }
  dropWriter(log);
  LogManager *manager = nullptr;
  if (retention) {
    manager = LogManager_new(mc);
    if (manager == nullptr) return false;
  }
  LogFileWriter *writer = LogFileWriter_new();
  if (writer == nullptr || !LogFileWriter_init(writer, path, manager)) {
    LogFileWriter_free(writer);
    LogManager_free(manager);
    return false;
  }
  log->writer = writer;
  log->manager = manager;
  return true;
}

}  // namespace

extern "C" {

void Log_setClock(LogClock clock) { g_clock.store(clock); }

int64_t Log_nowMillis(void) {
  LogClock clock = g_clock.load();
  return clock ? clock() : wallMillis();
}

size_t Log_format(const char *tmpl, const LogRecord *record, char *buffer, size_t size) {
  if (tmpl == nullptr || record == nullptr || buffer == nullptr || size == 0) return 0;
  try {
    CompiledTemplate pieces;
    compileTemplate(tmpl, &pieces);
    return expandCompiled(tmpl, pieces, *record, buffer, size);
  } catch (const std::bad_alloc &) {
    buffer[0] = '\0';
    return 0;
  }
}

LogImpl *LogImpl_new(void) {
  try {
    auto log = std::make_unique<LogImpl>();
    log->format = LOG_DEFAULT_FORMAT;
    compileTemplate(log->format.c_str(), &log->compiled);
    log->mutex = Mutex_new();
    return log->mutex != nullptr ? log.release() : nullptr;
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

void LogImpl_destroy(LogImpl *log) {
  if (log == nullptr) return;
  std::unique_ptr<LogImpl> owned(log);
  Mutex_lock(log->mutex);
  dropWriter(log);
  free(log->record);
  log->record = nullptr;
  Mutex_unlock(log->mutex);
  Mutex_delete(log->mutex);
}

bool LogImpl_config(LogImpl *log, const LogConfig *config, const LogManagerConfig *manager) {
  if (log == nullptr || config == nullptr) return false;
  const char *tag = config->tag && *config->tag ? config->tag : "null";
  const char *format = config->format && *config->format ? config->format : LOG_DEFAULT_FORMAT;
  // The configuration runs under the logger's mutex too: another thread
  // that logs meanwhile sees either the old or the new settings.
  Mutex_lock(log->mutex);
  bool ok = true;
  if (config->fileLevel <= LOG_ERROR) {
    ok = configFile(log, config->path ? config->path : "", manager);
  }
  if (ok) {
    storeLevel(&log->fileLevel, config->fileLevel);
    snprintf(log->tag, sizeof log->tag, "%s", tag);
    if (log->format != format) {
      try {
        std::string text = format;
        CompiledTemplate pieces;
        compileTemplate(text.c_str(), &pieces);
        log->format.swap(text);
        log->compiled.swap(pieces);
      } catch (const std::bad_alloc &) {
        // Out of memory: the earlier template stays.
      }
    }
    storeLevel(&log->consoleLevel, config->consoleLevel);
  } else if (log->writer == nullptr) {
    // The old writer was dropped for a rebuild that failed: the file
    // channel cannot write until the next successful configuration.
    storeLevel(&log->fileLevel, 0xFFFFFFFFu);
  }
  Mutex_unlock(log->mutex);
  return ok;
}

void LogImpl_writev(LogImpl *log, uint32_t level, const char *file, int line, const char *function, const char *format,
                    va_list args) {
  emit(log, true, level, file, line, function, format, args);
}

void LogImpl_vprint(LogImpl *log, uint32_t level, const char *file, int line, const char *function, const char *format,
                    va_list args) {
  emit(log, false, level, file, line, function, format, args);
}

bool Log_config(const LogConfig *config, const LogManagerConfig *manager) {
  Mox_init(MOX_INIT_LOG);
  return LogImpl_config(__mox_log, config, manager);
}

void Log_vlog(uint32_t level, const char *file, int line, const char *function, const char *format, va_list args) {
  emit(__mox_log, true, level, file, line, function, format, args);
}

void Log_log(uint32_t level, const char *file, int line, const char *function, const char *format, ...) {
  va_list args;
  va_start(args, format);
  emit(__mox_log, true, level, file, line, function, format, args);
  va_end(args);
}

void Log_vprint(uint32_t level, const char *file, int line, const char *function, const char *format, va_list args) {
  emit(__mox_log, false, level, file, line, function, format, args);
}

void Log_print(uint32_t level, const char *file, int line, const char *function, const char *format, ...) {
  va_list args;
  va_start(args, format);
  emit(__mox_log, false, level, file, line, function, format, args);
  va_end(args);
}

bool Log_assert(bool condition, const char *file, int line, const char *function, const char *format, ...) {
  if (!condition) {
    va_list args;
    va_start(args, format);
    emit(__mox_log, true, LOG_ERROR, file, line, function, format, args);
    va_end(args);
  }
  return condition;
}

bool Log_assert_p(bool condition, const char *file, int line, const char *function, const char *format, ...) {
  if (!condition) {
    va_list args;
    va_start(args, format);
    emit(__mox_log, false, LOG_ERROR, file, line, function, format, args);
    va_end(args);
  }
  return condition;
}

}  // extern "C"
