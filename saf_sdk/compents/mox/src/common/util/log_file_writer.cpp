// Log files and retention: the current file of the file channel, its
// rollover by date and by size, and the manager that keeps the finished
// files within their limits.
//
// Every path the manager registers, compares or deletes is in its canonical
// spelling (Path_canonical), whether it came from the directory scan, from a
// finished file or from the writer about to append: "logs//x.log" and
// "logs/x.log" are one file, registered once.
//
// Accounting: `used` is the size of the registered (finished) files only.
// The file being written is never registered while it is open (a scan entry
// for it is dropped when it is opened), and an existing file that is opened
// for appending has its present size taken off the write limit, so the
// current file never exceeds the limit and the over-size rule never deletes
// it when it is finished.
//
// Two processes may append to one file (the libraries of one program, or
// two programs on one HOME), each counting only its own bytes. So before
// each write the room left is judged again from the file's real size, with
// that check and the write under an flock of the file: what the other
// writer added counts, and no file passes its limit.
#include "mox/common/util/log_file_writer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <string>

#include "mox/common/io/path.h"
#include "mox/unix/io/os_path.h"

#define LOG_CONSOLE_ERROR(function, ...) Log_print(LOG_ERROR, __FILE__, __LINE__, function, __VA_ARGS__)

namespace {

// Longest file name a template may expand to, terminator included.
constexpr size_t kNameBuffer = 256;

struct LogFileInfo {
  std::string path;
  int64_t time;  // milliseconds
  int64_t size;  // bytes
  uint64_t seq;  // registration order: breaks ties of equal times
};

// Older first; of two files of the same time, the one registered first.
struct LogFileInfo_compare {
  bool operator()(const LogFileInfo &a, const LogFileInfo &b) const {
    return a.time != b.time ? a.time < b.time : a.seq < b.seq;
  }
};

bool endsInLog(const char *path) {
  const char *dot = strrchr(path, '.');
  return dot != nullptr && strcmp(dot, ".log") == 0;
}

}  // namespace

struct LogFileSet {
  std::set<LogFileInfo, LogFileInfo_compare> files;
};

struct LogFileWriter {
  LogManager *manager = nullptr;
  std::string nameFmt;
  std::string name;  // the open file's name, empty while none is open
  std::string dir;
  int64_t limit = -1;     // bytes the open file may still take; negative: unlimited
  int64_t capacity = -1;  // bytes the open file may hold in all; negative: unlimited
  struct tm date {};      // local date when the current name was chosen
  int fd = -1;
  int64_t openTime = -1;
};

namespace {

bool deleteFile(LogManager *m, const char *path) {
  if (m->config.remover != nullptr) return m->config.remover->vt->process(m->config.remover, path);
  return unlink(path) == 0;
}

bool accepts(LogManager *m, const char *path) {
  if (!endsInLog(path)) return false;
  return m->config.filter == nullptr || m->config.filter->vt->process(m->config.filter, path);
}

struct tm localDate(int64_t millis) {
  time_t seconds = static_cast<time_t>(millis / 1000);
  struct tm t {};
  localtime_r(&seconds, &t);
  return t;
}

bool sameDay(const struct tm &a, const struct tm &b) {
  return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday;
}

// The name after `name` when it is full: "x.log" gives "x.[slice1].log",
// "x.[sliceN].log" gives "x.[sliceN+1].log"; any other name (another dot
// before ".log") cannot roll over.
bool sliceName(const std::string &name, std::string *next) {
  static const char kMark[] = ".[slice";
  static const char kEnd[] = "].log";
  if (name.size() < 4 || name.compare(name.size() - 4, 4, ".log") != 0) return false;
  std::string stem = name.substr(0, name.size() - 4);
  if (stem.find('.') == std::string::npos) {
    *next = stem + ".[slice1].log";
  } else {
    size_t mark = name.rfind(kMark);
    size_t end = name.size() - (sizeof kEnd - 1);
    if (mark == std::string::npos || name.compare(end, std::string::npos, kEnd) != 0) return false;
    size_t digits = mark + sizeof kMark - 1;
    if (digits > end) return false;
    uint64_t n = 0;
    for (size_t i = digits; i < end; ++i) {
      if (name[i] < '0' || name[i] > '9' || n > UINT64_MAX / 10 - 1) return false;
      n = n * 10 + static_cast<uint64_t>(name[i] - '0');
    }
    *next = name.substr(0, mark) + kMark + std::to_string(n + 1) + kEnd;
  }
  return next->size() < kNameBuffer;
}

std::string fullPath(const LogFileWriter *w, const std::string &name) {
  return w->dir == "/" ? "/" + name : w->dir + "/" + name;
}

// Deletes oldest files while the open file would have no room or the
// count of finished files is at its maximum.
void LogFileWriter_reserve(LogFileWriter *w) {
  LogManager *m = w->manager;
  if (m == nullptr) return;
  for (;;) {
    int64_t window = LogManager_window(m);
    if (w->limit != 0 && (m->config.maxFiles < 0 || window < m->config.maxFiles)) return;
    if (window <= 0) return;  // nothing left to delete
    LogManager_pop(m);
    w->limit = LogManager_currWriteLimit(m);
  }
}

// Expands the template against the record into a file name; false when the
// name would not fit (never a cut name).
bool expandName(const LogFileWriter *w, const LogRecord *record, std::string *name) {
  char buffer[kNameBuffer];
  size_t n = Log_format(w->nameFmt.c_str(), record, buffer, sizeof buffer);
  if (n >= sizeof buffer) return false;
  name->assign(buffer, n);
  return true;
}

// An exclusive flock of an open log file for one check and write; taken
// only for a file with a limit. When it cannot be had the write goes on
// unlocked: a record is never dropped for the lock.
class WriteLock {
 public:
  explicit WriteLock(int fd) {
    if (fd < 0) return;
    int rc;
    while ((rc = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (rc == 0) fd_ = fd;
  }
  ~WriteLock() {
    if (fd_ >= 0) flock(fd_, LOCK_UN);
  }
  WriteLock(const WriteLock &) = delete;
  WriteLock &operator=(const WriteLock &) = delete;

 private:
  int fd_ = -1;
};

std::atomic<LogWriteSeam> writeSeam{nullptr};

// The room left in the open file, from its real size.
void judgeRoom(LogFileWriter *w) {
  struct stat st;
  if (w->capacity < 0 || fstat(w->fd, &st) != 0) return;
  w->limit = st.st_size >= w->capacity ? 0 : w->capacity - st.st_size;
}

// Closes the current file (when one is open), makes room and opens `next`.
bool switchTo(LogFileWriter *w, const std::string &next) {
  if (w->fd >= 0 && !LogFileWriter_finish(w)) return false;
  if (w->manager != nullptr) {
    // Appending to a file that is registered (found by the scan at set-up,
    // or finished earlier): it is the current file now, not a finished one.
    LogManager_forget(w->manager, fullPath(w, next).c_str());
    w->limit = LogManager_currWriteLimit(w->manager);
  }
  LogFileWriter_reserve(w);
  return LogFileWriter_open(w, next.c_str());
}

// A registration that runs through the directory scan.
struct LogManageHandler {
  PathHandler base;
  LogManager *manager;
};

bool LogManageHandler_process(PathHandler *self, const char *path) {
  // A file that cannot be registered is left alone; the scan goes on.
  LogManager_add(reinterpret_cast<LogManageHandler *>(self)->manager, path, -1);
  return true;
}

const PathHandlerVt kManageVt = {LogManageHandler_process};

}  // namespace

extern "C" {

bool LogManager_init(LogManager *m, const LogManagerConfig *config) {
  if (m == nullptr) return false;
  *m = LogManager{};
  if (config == nullptr) return false;
  if (config->totalLimit >= 0 && config->singleLimit >= 0 && config->totalLimit < config->singleLimit) {
    LOG_CONSOLE_ERROR("LogManager_init", "total log limit %lld < single log limit %lld",
                      static_cast<long long>(config->totalLimit), static_cast<long long>(config->singleLimit));
    return false;
  }
  if (config->maxFiles >= 0 || config->totalLimit >= 0) {
    try {
      m->files = std::make_unique<LogFileSet>().release();
    } catch (const std::bad_alloc &) {
      return false;
    }
  }
  m->config = *config;
  m->used = m->files != nullptr ? 0 : -1;
  m->nextSeq = 0;
  return true;
}

void LogManager_destroy(LogManager *m) {
  if (m == nullptr) return;
  std::unique_ptr<LogFileSet> files(m->files);
  *m = LogManager{};
}

LogManager *LogManager_new(const LogManagerConfig *config) {
  try {
    auto m = std::make_unique<LogManager>();
    return LogManager_init(m.get(), config) ? m.release() : nullptr;
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

void LogManager_free(LogManager *manager) {
  LogManager_destroy(manager);
  std::unique_ptr<LogManager> owned(manager);
}

void LogManager_clear(LogManager *manager) {
  if (manager == nullptr || manager->files == nullptr) return;
  manager->files->files.clear();
  manager->used = 0;
}

bool LogManager_sameConfig(const LogManager *m, const LogManagerConfig *c) {
  return m != nullptr && c != nullptr && m->config.singleLimit == c->singleLimit && m->config.maxFiles == c->maxFiles &&
         m->config.totalLimit == c->totalLimit && m->config.expireSeconds == c->expireSeconds &&
         m->config.filter == c->filter && m->config.remover == c->remover;
}

int64_t LogManager_window(const LogManager *m) {
  if (m == nullptr || m->files == nullptr) return -1;
  return static_cast<int64_t>(m->files->files.size());
}

int64_t LogManager_currWriteLimit(const LogManager *m) {
  if (m == nullptr) return -1;
  int64_t single = m->config.singleLimit;
  if (m->config.totalLimit < 0) return single < 0 ? -1 : single;
  int64_t room = m->config.totalLimit - m->used;
  if (room < 0) room = 0;
  return (single < 0 || room < single) ? room : single;
}

bool LogManager_cache(LogManager *m, const char *path, int64_t millis, int64_t size) {
  if (m == nullptr || path == nullptr || m->files == nullptr) return false;
  char canonical[PATH_BUFFER_SIZE];
  if (Path_canonical(path, canonical, sizeof canonical) == nullptr) return false;
  try {
    m->files->files.insert(LogFileInfo{canonical, millis, size, m->nextSeq++});
  } catch (const std::bad_alloc &) {
    return false;
  }
  m->used += size;
  return true;
}

bool LogManager_forget(LogManager *m, const char *path) {
  if (m == nullptr || path == nullptr || m->files == nullptr) return false;
  char canonical[PATH_BUFFER_SIZE];
  if (Path_canonical(path, canonical, sizeof canonical) == nullptr) return false;
  auto &files = m->files->files;
  for (auto it = files.begin(); it != files.end(); ++it) {
    if (it->path == canonical) {
      m->used -= it->size;
      files.erase(it);
      return true;
    }
  }
  return false;
}

bool LogManager_pop(LogManager *m) {
  if (m == nullptr || m->files == nullptr || m->files->files.empty()) return false;
  auto &files = m->files->files;
  auto oldest = files.begin();
  // Taken off even when the deletion fails, so retention cannot stall on
  // one file.
  bool ok = deleteFile(m, oldest->path.c_str());
  m->used -= oldest->size;
  files.erase(oldest);
  return ok;
}

bool LogManager_add(LogManager *m, const char *given, int64_t millis) {
  if (m == nullptr || given == nullptr) return false;
  char path[PATH_BUFFER_SIZE];
  if (Path_canonical(given, path, sizeof path) == nullptr) {
    LOG_CONSOLE_ERROR("LogManager_add", "stat %s failed", given);
    return false;
  }
  if (!accepts(m, path)) return true;
  PathStatus st;
  if (!osPathStatus(path, false, &st)) {
    LOG_CONSOLE_ERROR("LogManager_add", "stat %s failed", path);
    return false;
  }
  // Only regular files are retention's to delete (never a directory or a
  // link that happens to end in ".log").
  if (st.kind != PATH_KIND_FILE) return true;
  const LogManagerConfig &c = m->config;
  if (c.singleLimit == 0 || c.maxFiles == 0 || c.totalLimit == 0 || c.expireSeconds == 0) {
    LOG_CONSOLE_ERROR("LogManager_add", "no log file allowed");
    return deleteFile(m, path);
  }
  if (c.expireSeconds > 0) {
    int64_t age = (Log_nowMillis() - st.ctimeMillis) / 1000;
    if (age > c.expireSeconds) {
      LOG_CONSOLE_ERROR("LogManager_add", "log %s expire, duration %ld", path, static_cast<long>(age));
      return deleteFile(m, path);
    }
  }
  if (c.singleLimit >= 1 && st.size > c.singleLimit) return deleteFile(m, path);
  if (c.totalLimit >= 1 && st.size > c.totalLimit) {
    LOG_CONSOLE_ERROR("LogManager_add", "log %s size %ld > total log limit %ld", path, static_cast<long>(st.size),
                      static_cast<long>(c.totalLimit));
    return deleteFile(m, path);
  }
  // The same file registered again replaces its old entry.
  LogManager_forget(m, path);
  if (c.maxFiles >= 1 && LogManager_window(m) >= c.maxFiles && !LogManager_pop(m)) return false;
  while (c.totalLimit >= 1 && m->used + st.size > c.totalLimit) {
    LOG_CONSOLE_ERROR("LogManager_add", "total log limit exceed, %ld+%ld>%ld", static_cast<long>(m->used),
                      static_cast<long>(st.size), static_cast<long>(c.totalLimit));
    if (LogManager_window(m) <= 0) return false;
    LogManager_pop(m);
  }
  if (m->files == nullptr) return true;
  if (!LogManager_cache(m, path, millis > 0 ? millis : st.ctimeMillis, st.size)) {
    LOG_CONSOLE_ERROR("LogManager_add", "add log %s failed", path);
    return false;
  }
  return true;
}

bool LogManager_exec(LogManager *m, const char *directory, bool recursive) {
  if (m == nullptr || directory == nullptr) return false;
  LogManageHandler handler = {{&kManageVt}, m};
  return recursive ? Path_walk(directory, &handler.base) : Path_listDir(directory, &handler.base);
}

LogFileWriter *LogFileWriter_new(void) {
  try {
    return std::make_unique<LogFileWriter>().release();
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

void LogFileWriter_free(LogFileWriter *writer) {
  if (writer == nullptr) return;
  LogFileWriter_destroy(writer);
  std::unique_ptr<LogFileWriter> owned(writer);
}

bool LogFileWriter_init(LogFileWriter *w, const char *path, LogManager *manager) {
  if (w == nullptr || path == nullptr) return false;
  const char *slash = strrchr(path, '/');
  const char *name = slash ? slash + 1 : path;
  if (!endsInLog(name) || strlen(path) >= PATH_BUFFER_SIZE) return false;
  try {
    w->nameFmt = name;
    // The folder: "." for a bare name, "/" for a file at the root, else the
    // canonical form of what precedes the last slash.
    char dir[PATH_BUFFER_SIZE] = ".";
    if (slash == path) {
      dir[0] = '/';
    } else if (slash != nullptr) {
      std::string given(path, static_cast<size_t>(slash - path));
      if (Path_canonical(given.c_str(), dir, sizeof dir) == nullptr) return false;
    }
    w->dir = dir;
    w->name.clear();
  } catch (const std::bad_alloc &) {
    return false;
  }
  if (manager != nullptr && !LogManager_exec(manager, w->dir.c_str(), false)) return false;
  w->manager = manager;
  w->date = localDate(Log_nowMillis());
  w->limit = manager ? LogManager_currWriteLimit(manager) : -1;
  w->fd = -1;
  w->openTime = -1;
  return true;
}

bool LogFileWriter_open(LogFileWriter *w, const char *name) {
  std::string path = fullPath(w, name);
  if (path.size() >= PATH_BUFFER_SIZE) {
    LOG_CONSOLE_ERROR("LogFileWriter_open", "open %s failed", path.c_str());
    return false;
  }
  // A log holds the user's data: readable by its owner only, like every
  // other file of ours. A file an earlier build made wider is narrowed.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    LOG_CONSOLE_ERROR("LogFileWriter_open", "open %s failed", path.c_str());
    return false;
  }
  struct stat st;
  bool known = fstat(fd, &st) == 0;
  if (known && (st.st_mode & 077) != 0) fchmod(fd, st.st_mode & 0700);
  w->capacity = w->limit;
  if (known && w->limit >= 0) {
    // What the file already holds counts against its limit; a full file is
    // rolled over by the next prepare.
    w->limit = st.st_size >= w->limit ? 0 : w->limit - st.st_size;
  }
  w->fd = fd;
  w->openTime = Log_nowMillis();
  w->name = name;
  return true;
}

bool LogFileWriter_finish(LogFileWriter *w) {
  if (w->fd < 0) return true;
  close(w->fd);
  w->fd = -1;
  std::string path = fullPath(w, w->name);
  w->name.clear();
  if (w->manager == nullptr) return true;
  bool ok = LogManager_add(w->manager, path.c_str(), w->openTime);
  w->limit = LogManager_currWriteLimit(w->manager);
  if (!ok) LOG_CONSOLE_ERROR("LogFileWriter_finish", "add log manager file failed");
  return ok;
}

bool LogFileWriter_initialPreWrite(LogFileWriter *w, const LogRecord *record) {
  std::string name;
  if (!expandName(w, record, &name)) return false;
  w->date = record->time;
  return switchTo(w, name);
}

bool LogFileWriter_nextPreWrite(LogFileWriter *w, const LogRecord *record) {
  // The record's local time was read from the logger's clock when it was
  // made: the date to compare with.
  const struct tm &now = record->time;
  if (!sameDay(now, w->date)) {
    w->date = now;
    std::string name;
    if (!expandName(w, record, &name)) return false;
    if (name != w->name) return switchTo(w, name);
  }
  if (w->limit != 0) return true;
  std::string next;
  if (!sliceName(w->name, &next)) return false;
  return switchTo(w, next);
}

bool LogFileWriter_write(LogFileWriter *w, const char *bytes, size_t count, const LogRecord *record) {
  if (w == nullptr || bytes == nullptr) return false;
  // Rollovers in a row that find no room (existing full files, a total
  // limit with nothing left to delete) end the record.
  int stalls = 0;
  while (count > 0) {
    bool ready = w->fd >= 0 ? LogFileWriter_nextPreWrite(w, record) : LogFileWriter_initialPreWrite(w, record);
    if (!ready) return false;
    WriteLock lock(w->capacity >= 0 ? w->fd : -1);
    judgeRoom(w);
    if (w->limit == 0) {
      if (++stalls > 16) return false;
      continue;
    }
    if (LogWriteSeam seam = writeSeam.load()) seam(fullPath(w, w->name).c_str());
    size_t n = w->limit < 0 || static_cast<uint64_t>(w->limit) >= count ? count : static_cast<size_t>(w->limit);
    ssize_t written = write(w->fd, bytes, n);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    if (w->limit > 0) w->limit -= written;
    bytes += written;
    count -= static_cast<size_t>(written);
    stalls = 0;
  }
  return true;
}

void LogFileWriter_setWriteSeam(LogWriteSeam seam) { writeSeam.store(seam); }

bool LogFileWriter_changeNameFmt(LogFileWriter *w, const char *tmpl) {
  if (w == nullptr || tmpl == nullptr || !endsInLog(tmpl) || strchr(tmpl, '/') != nullptr) {
    return false;
  }
  bool ok = LogFileWriter_finish(w);
  try {
    w->nameFmt = tmpl;
  } catch (const std::bad_alloc &) {
    return false;
  }
  return ok;
}

void LogFileWriter_destroy(LogFileWriter *w) {
  if (w == nullptr) return;
  if (w->fd >= 0) close(w->fd);
  w->fd = -1;
  w->nameFmt.clear();
  w->name.clear();
  w->dir.clear();
  w->limit = 0;
  w->capacity = -1;
  w->openTime = -1;
  w->manager = nullptr;
}

const char *LogFileWriter_dir(const LogFileWriter *w) { return w ? w->dir.c_str() : ""; }
const char *LogFileWriter_nameFmt(const LogFileWriter *w) { return w ? w->nameFmt.c_str() : ""; }
const char *LogFileWriter_currentName(const LogFileWriter *w) { return w ? w->name.c_str() : ""; }
int64_t LogFileWriter_writeLimit(const LogFileWriter *w) { return w ? w->limit : 0; }

}  // extern "C"
