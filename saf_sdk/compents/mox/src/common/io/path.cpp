// Path text operations, directory creation, removal and copying, the
// handler-driven walks (listing, depth-first walk, tree copy) and the
// location of the program and of loaded libraries. The calls that touch the
// file system and the loader directly live in unix/io/os_path.cpp, which
// gives back its failures; their records are written here.
#include "mox/common/io/path.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mox/common/lang/local_storage.h"
#include "mox/common/lang/thread_local.h"
#include "mox/common/util/log_manager.h"
#include "mox/unix/io/os_path.h"

#define PATH_ERROR(function, ...) Log_print(LOG_ERROR, __FILE__, __LINE__, function, __VA_ARGS__)

namespace {

bool debugProcess(PathHandler *, const char *) { return true; }
const PathHandlerVt kDebugVt = {debugProcess};

// The record of a failed step of removal or copying, under the name of the
// step that failed.
void reportFailure(const OsPathFailure *f) {
  switch (f->step) {
    case OS_PATH_STAT: PATH_ERROR("RemovePathHandler_process", "stat %s error:%d", f->path, f->error); break;
    case OS_PATH_REMOVE_FILE:
      PATH_ERROR("RemovePathHandler_process", "remove file %s error:%d", f->path, f->error);
      break;
    case OS_PATH_REMOVE_DIR:
      PATH_ERROR("RemovePathHandler_process", "remove directory %s error:%d", f->path, f->error);
      break;
    case OS_PATH_OPEN_SOURCE:
    case OS_PATH_OPEN_TARGET: PATH_ERROR("Path_copyReg", "open %s failed:%d", f->path, f->error); break;
    case OS_PATH_READ: PATH_ERROR("Path_fcopy", "read failed:%d", f->error); break;
    case OS_PATH_WRITE: PATH_ERROR("Path_fcopy", "write failed:%d", f->error); break;
    case OS_PATH_FSTAT: PATH_ERROR("Path_copyAttr", "fstat error:%d", f->error); break;
    case OS_PATH_CHMOD: PATH_ERROR("Path_copyAttr", "fchmod %d failed:%d", f->fd, f->error); break;
    case OS_PATH_CHOWN:
      PATH_ERROR("Path_copyAttr", "fchown %d [%d,%d] failed:%d", f->fd, static_cast<int>(f->uid),
                 static_cast<int>(f->gid), f->error);
      break;
    case OS_PATH_COPY: PATH_ERROR("Path_copyReg", "copy %s -> %s failed", f->path, f->target); break;
  }
}

// Copies `path` (at most 4095 characters) into the per-thread buffer.
const char *toLocals(const char *path) {
  char *buffer = Path_locals();
  if (buffer == nullptr) return nullptr;
  size_t n = strlen(path);
  if (n >= PATH_BUFFER_SIZE) return nullptr;
  memcpy(buffer, path, n + 1);
  return buffer;
}

}  // namespace

struct PathIter {
  OsDir *dir;
  char name[PATH_BUFFER_SIZE];
};

extern "C" {

PathHandler Path_debugHandler = {&kDebugVt};

char *Path_locals(void) {
  LocalEntry *entry = Local_get0(LOCAL_SLOT_PATH);
  if (entry == nullptr) {
    Log_print(LOG_ERROR, __FILE__, __LINE__, "Path_locals", "alloc path buffer failed");
    return nullptr;
  }
  if (entry->data == nullptr) {
    void *buffer = malloc(PATH_BUFFER_SIZE);
    // The entry pointer is used at once: setting the same slot never grows
    // the table, so it stays valid.
    if (buffer == nullptr || !Local_set0(LOCAL_SLOT_PATH, buffer, free)) {
      free(buffer);
      Log_print(LOG_ERROR, __FILE__, __LINE__, "Path_locals", "alloc path buffer failed");
      return nullptr;
    }
    return static_cast<char *>(buffer);
  }
  return static_cast<char *>(entry->data);
}

const char *Path_separator(void) { return "/"; }

bool Path_isSeparator(int c) { return c == '/'; }

// Copies `n` characters of `text` and a terminator into `out` of `size`
// bytes; null when they do not fit. memmove: `text` may lie in `out`.
static char *copyOut(const char *text, size_t n, char *out, size_t size) {
  if (out == nullptr || n >= size) return nullptr;
  memmove(out, text, n);
  out[n] = '\0';
  return out;
}

char *Path_basename_r(const char *path, char *out, size_t size) {
  if (path == nullptr) return nullptr;
  const char *slash = strrchr(path, '/');
  const char *base = slash ? slash + 1 : path;
  return copyOut(base, strlen(base), out, size);
}

const char *Path_basename(const char *path) {
  if (path == nullptr || strlen(path) >= PATH_BUFFER_SIZE) return nullptr;
  return Path_basename_r(path, Path_locals(), PATH_BUFFER_SIZE);
}

char *Path_dirname_r(const char *path, char *out, size_t size) {
  if (path == nullptr) return nullptr;
  const char *slash = strrchr(path, '/');
  size_t n = slash ? static_cast<size_t>(slash - path) : 0;
  return copyOut(path, n, out, size);
}

const char *Path_dirname(const char *path) {
  if (path == nullptr || strlen(path) >= PATH_BUFFER_SIZE) return nullptr;
  return Path_dirname_r(path, Path_locals(), PATH_BUFFER_SIZE);
}

// Appends one part, trimmed of its leading and trailing "/", at `*used` of
// `buffer`; `first` suppresses the separator before it.
static bool Path_append2buf(char *buffer, size_t size, size_t *used, const char *part, bool first) {
  if (part == nullptr) part = "";
  while (*part == '/') ++part;
  size_t n = strlen(part);
  while (n > 0 && part[n - 1] == '/') --n;
  if (!first) {
    if (size - *used < 2) return false;  // not even the separator fits
    buffer[(*used)++] = '/';
  }
  size_t room = size - *used;
  if (n + 1 > room) {
    Log_print(LOG_ERROR, __FILE__, __LINE__, "Path_append2buf", "out buffer length %d too small, need %d",
              static_cast<int>(room), static_cast<int>(n + 1));
    return false;
  }
  memcpy(buffer + *used, part, n);
  *used += n;
  buffer[*used] = '\0';
  return true;
}

char *Path_vjoin(char *buffer, size_t size, va_list parts) {
  if (buffer == nullptr || size <= 1) return nullptr;
  buffer[0] = '/';
  buffer[1] = '\0';
  size_t used = 1;
  bool first = true;
  for (const char *part = va_arg(parts, const char *); part != nullptr; part = va_arg(parts, const char *)) {
    if (!Path_append2buf(buffer, size, &used, part, first)) return nullptr;
    first = false;
  }
  return buffer;
}

char *Path_join(char *buffer, size_t size, ...) {
  va_list parts;
  va_start(parts, size);
  char *result = Path_vjoin(buffer, size, parts);
  va_end(parts);
  return result;
}

String Path_vjoins(const char *part, va_list parts) {
  String s = String_make();
  bool ok = String_push(&s, '/');
  for (bool first = true; ok && part != nullptr; part = va_arg(parts, const char *), first = false) {
    while (*part == '/') ++part;
    size_t n = strlen(part);
    while (n > 0 && part[n - 1] == '/') --n;
    if (!first) ok = String_push(&s, '/');
    if (ok) ok = String_append(&s, part, static_cast<int64_t>(n));
  }
  if (!ok) {
    String_destroy(&s);
    return String_make();
  }
  return s;
}

String Path_joins(const char *part, ...) {
  va_list parts;
  va_start(parts, part);
  String s = Path_vjoins(part, parts);
  va_end(parts);
  return s;
}

char *Path_child(char *out, size_t size, const char *directory, const char *name) {
  if (out == nullptr || directory == nullptr || name == nullptr) return nullptr;
  size_t d = strlen(directory);
  size_t n = strlen(name);
  bool slash = d == 0 || directory[d - 1] != '/';
  size_t total = d + (slash ? 1 : 0) + n;
  if (total >= size) return nullptr;
  memmove(out, directory, d);
  if (slash) out[d++] = '/';
  memcpy(out + d, name, n);
  out[total] = '\0';
  return out;
}

char *Path_absolute(const char *path, char *out, size_t size) {
  if (path == nullptr || out == nullptr || out == path) return nullptr;
  if (path[0] == '/') return copyOut(path, strlen(path), out, size);
  char cwd[PATH_BUFFER_SIZE];
  if (!osWorkingDir(cwd, sizeof cwd)) {
    PATH_ERROR("Path_absolute", "getcwd failed: %s", strerror(errno));
    return nullptr;
  }
  return Path_child(out, size, cwd, path);
}

char *Path_canonical(const char *path, char *out, size_t size) {
  if (path == nullptr || out == nullptr) return nullptr;
  // Built in a buffer of its own, so that `out` may be `path`; the result is
  // never longer than the path.
  size_t n = strlen(path);
  if (n == 0) return copyOut("", 0, out, size);
  bool absolute = path[0] == '/';
  char stack[PATH_BUFFER_SIZE];
  if (n >= sizeof stack) return nullptr;
  size_t w = 0;
  if (absolute) stack[w++] = '/';
  for (size_t r = 0; r < n;) {
    while (r < n && path[r] == '/') ++r;
    size_t start = r;
    while (r < n && path[r] != '/') ++r;
    size_t len = r - start;
    if (len == 0 || (len == 1 && path[start] == '.')) continue;
    if (w > 0 && stack[w - 1] != '/') stack[w++] = '/';
    memcpy(stack + w, path + start, len);
    w += len;
  }
  if (w == 0) stack[w++] = '.';
  return copyOut(stack, w, out, size);
}

bool Path_exists(const char *path) { return osPathExists(path); }

bool Path_mkdir(bool failIfExists, const char *path, int mode) {
  if (path == nullptr) return false;
  mode = mode > 0 ? (mode & 0777) : 0755;
  if (Path_exists(path)) {
    if (!failIfExists) return true;
    PATH_ERROR("Path_mkdir", "directory %s already exists", path);
    return false;
  }
  if (int error = osMkdir(path, mode); error != 0) {
    PATH_ERROR("Path_mkdir", "mkdir %s failed:%d,%o", path, error, static_cast<unsigned>(mode));
    return false;
  }
  return true;
}

// Creates `path` (a writable copy) and its missing parents. `target` marks
// the directory the caller asked for, which alone may be refused when it
// exists and `failIfExists` is set.
static bool Path_doMkdirs(char *path, bool target, bool failIfExists, int mode) {
  if (path[0] == '\0') return true;  // the root, or nothing before a leading "/"
  if (Path_exists(path)) return !(target && failIfExists);
  char *slash = strrchr(path, '/');
  if (slash != nullptr) {
    *slash = '\0';
    bool parent = Path_doMkdirs(path, false, failIfExists, mode);
    *slash = '/';
    if (!parent) return false;
  }
  // A parent that another process created meanwhile is fine.
  int error = osMkdir(path, mode);
  if (error == 0) return true;
  return error == EEXIST && !(target && failIfExists);
}

bool Path_mkdirs(bool failIfExists, const char *path, int mode) {
  if (path == nullptr) return false;
  size_t n = strlen(path);
  if (n == 0 || n >= PATH_BUFFER_SIZE) return false;
  char copy[PATH_BUFFER_SIZE];
  memcpy(copy, path, n + 1);
  if (n > 1 && copy[n - 1] == '/') copy[n - 1] = '\0';
  return Path_doMkdirs(copy, true, failIfExists, mode > 0 ? (mode & 0777) : 0755);
}

bool Path_create(const char *path, bool directory) {
  if (path == nullptr) return false;
  if (Path_exists(path)) return true;
  if (directory) return Path_mkdirs(false, path, 0);
  FILE *f = fopen(path, "ab");
  if (f == nullptr) return false;
  return fclose(f) == 0;
}

bool Path_remove(const char *path) {
  if (path == nullptr || *path == '\0') return false;
  return osRemove(path, reportFailure);
}

bool Path_copyReg(const char *source, const char *target, bool overwrite) {
  if (source == nullptr || target == nullptr) return false;
  if (!overwrite && Path_exists(target)) {
    PATH_ERROR("Path_copyReg", "file %s already exists", target);
    return false;
  }
  return osCopyReg(source, target, overwrite, PATH_BUFFER_SIZE, reportFailure);
}

PathIter *Path_iter(const char *directory) {
  if (directory == nullptr || strlen(directory) >= PATH_BUFFER_SIZE) return nullptr;
  auto *iter = static_cast<PathIter *>(malloc(sizeof(PathIter)));
  if (iter == nullptr) return nullptr;
  iter->dir = osDirOpen(directory);
  if (iter->dir == nullptr) {
    free(iter);
    return nullptr;
  }
  strcpy(iter->name, directory);
  return iter;
}

const char *PathIter_next(PathIter *iter) { return iter ? osDirNext(iter->dir) : nullptr; }

const char *PathIter_dir(const PathIter *iter) { return iter ? iter->name : nullptr; }

void PathIter_close(PathIter *iter) {
  if (iter == nullptr) return;
  osDirClose(iter->dir);
  free(iter);
}

const char *Path_exe(void) {
  char *buffer = Path_locals();
  if (buffer == nullptr) return nullptr;
  if (!osExePath(buffer, PATH_BUFFER_SIZE)) {
    PATH_ERROR("Path_exe", "_NSGetExecutablePath failed,buffer too small");
    return nullptr;
  }
  return buffer;
}

const char *Path_module(const void *address) {
  if (address == nullptr) return Path_exe();
  bool isMain = false;
  const char *why = nullptr;
  char *real = osModulePath(address, &isMain, &why);
  if (isMain) return Path_exe();
  if (real == nullptr) {
    PATH_ERROR("Path_module", "can not find module contains %p,%s", address, why);
    return nullptr;
  }
  const char *result = toLocals(real);
  free(real);
  return result;
}

bool Path_listDir(const char *directory, PathHandler *handler) {
  PathIter *iter = Path_iter(directory);
  if (iter == nullptr) return false;
  char path[PATH_BUFFER_SIZE];
  bool ok = true;
  for (const char *name = PathIter_next(iter); name != nullptr; name = PathIter_next(iter)) {
    if (Path_child(path, sizeof path, PathIter_dir(iter), name) == nullptr) continue;
    if (!handler->vt->process(handler, path)) {
      ok = false;
      break;
    }
  }
  PathIter_close(iter);
  return ok;
}

// The walk: a handler that visits a directory's entries (recursively, by
// itself) before handing the directory to the user's handler. Links are
// visited as entries, never descended into: a walk never leaves its tree.
namespace {

// Reads the status of `path`; a failure is reported as the handler
// `function`'s error record.
bool statusOrReport(const char *path, bool follow, PathStatus *st, const char *function) {
  if (osPathStatus(path, follow, st)) return true;
  Log_print(LOG_ERROR, __FILE__, __LINE__, function, "stat %s error:%d", path, errno);
  return false;
}

struct WalkPathHandler {
  PathHandler base;
  PathHandler *user;
};

bool WalkPathHandler_process(PathHandler *self, const char *path) {
  auto *walk = reinterpret_cast<WalkPathHandler *>(self);
  PathStatus st;
  if (!statusOrReport(path, false, &st, "WalkPathHandler_process")) return false;
  if (st.kind == PATH_KIND_DIR && !Path_listDir(path, self)) return false;
  return walk->user->vt->process(walk->user, path);
}

const PathHandlerVt kWalkVt = {WalkPathHandler_process};

// Tree copy: the target text grows by "/" + last component for each level
// and is cut back afterwards.
struct CopyPathHandler {
  PathHandler base;
  String target;
  bool overwrite;
};

bool CopyPathHandler_process(PathHandler *self, const char *path) {
  auto *copy = reinterpret_cast<CopyPathHandler *>(self);
  PathStatus st;
  if (!statusOrReport(path, true, &st, "CopyPathHandler_process")) return false;
  const char *slash = strrchr(path, '/');
  const char *name = slash ? slash + 1 : path;
  uint64_t mark = String_size(&copy->target);
  if (!String_push(&copy->target, '/') || !String_append(&copy->target, name, -1)) {
    String_erase(&copy->target, mark, -1);
    return false;
  }
  const char *target = String_str(&copy->target);
  bool ok;
  if (st.kind == PATH_KIND_FILE) {
    ok = Path_copyReg(path, target, copy->overwrite);
  } else {
    ok = Path_mkdir(false, target, static_cast<int>(st.mode)) && Path_listDir(path, self);
  }
  String_erase(&copy->target, mark, -1);
  return ok;
}

const PathHandlerVt kCopyVt = {CopyPathHandler_process};

}  // namespace

bool Path_walk(const char *path, PathHandler *handler) {
  if (path == nullptr || handler == nullptr || !Path_exists(path)) return false;
  WalkPathHandler walk = {{&kWalkVt}, handler};
  return WalkPathHandler_process(&walk.base, path);
}

bool Path_copy(const char *source, const char *target, bool overwrite) {
  if (source == nullptr || target == nullptr || !Path_exists(source) || !Path_exists(target)) {
    Log_print(LOG_ERROR, __FILE__, __LINE__, "Path_copy", "%s or %s is not exists", source ? source : "(null)",
              target ? target : "(null)");
    return false;
  }
  CopyPathHandler copy = {{&kCopyVt}, String_from(target, -1), overwrite};
  // An empty String here means the copy of the target text failed.
  bool ok = !String_empty(&copy.target) && CopyPathHandler_process(&copy.base, source);
  String_destroy(&copy.target);
  return ok;
}

}  // extern "C"
