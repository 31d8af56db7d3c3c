// The path module's calls into the file system and the loader, over POSIX:
// status, directories, removal and copying of files, and the location of
// the running program and of loaded libraries.
#include "mox/unix/io/os_path.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mox/common/io/path.h"
#include "mox/common/util/log_manager.h"

#define PATH_ERROR(function, ...) \
  Log_print(LOG_ERROR, __FILE__, __LINE__, function, __VA_ARGS__)

namespace {

// Closes a file descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

PathKind kindOf(mode_t mode) {
  if (S_ISREG(mode)) return PATH_KIND_FILE;
  if (S_ISDIR(mode)) return PATH_KIND_DIR;
  if (S_ISLNK(mode)) return PATH_KIND_LINK;
  return PATH_KIND_OTHER;
}

// Removes every entry of the open directory `dir` (named `path` in
// messages), never following a link: entries are reached relative to the
// directory's descriptor and subdirectories are opened with O_NOFOLLOW, so
// a link swapped in meanwhile is not entered either.
bool removeEntries(int dir, const std::string &path) {
  int listing = dup(dir);
  if (listing < 0) return false;
  DIR *stream = fdopendir(listing);
  if (stream == nullptr) {
    close(listing);
    return false;
  }
  bool ok = true;
  while (ok) {
    errno = 0;
    struct dirent *entry = readdir(stream);
    if (entry == nullptr) {
      ok = errno == 0;
      break;
    }
    const char *name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    std::string child = path + "/" + name;
    struct stat st;
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      PATH_ERROR("RemovePathHandler_process", "stat %s error:%d", child.c_str(), errno);
      ok = false;
    } else if (S_ISDIR(st.st_mode)) {
      Fd sub(openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      ok = sub.get() >= 0 && removeEntries(sub.get(), child);
      if (ok && unlinkat(dir, name, AT_REMOVEDIR) != 0) {
        PATH_ERROR("RemovePathHandler_process", "remove directory %s error:%d", child.c_str(),
                   errno);
        ok = false;
      }
    } else if (unlinkat(dir, name, 0) != 0) {
      PATH_ERROR("RemovePathHandler_process", "remove file %s error:%d", child.c_str(), errno);
      ok = false;
    }
  }
  closedir(stream);
  return ok;
}

// Writes every byte of `fd` from the current position to `out`.
bool copyBytes(int in, int out) {
  char buffer[65536];
  for (;;) {
    ssize_t n = read(in, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      PATH_ERROR("Path_fcopy", "read failed:%d", errno);
      return false;
    }
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out, buffer + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        PATH_ERROR("Path_fcopy", "write failed:%d", errno);
        return false;
      }
      done += w;
    }
  }
}

// Sets the source's permission bits, then its owner and group, on `out`.
// Failures are only reported: the copy still counts.
void Path_copyAttr(int in, int out) {
  struct stat st;
  if (fstat(in, &st) != 0) {
    PATH_ERROR("Path_copyAttr", "fstat error:%d", errno);
    return;
  }
  if (fchmod(out, st.st_mode & 0777) != 0) {
    PATH_ERROR("Path_copyAttr", "fchmod %d failed:%d", out, errno);
  }
  if (fchown(out, st.st_uid, st.st_gid) != 0) {
    PATH_ERROR("Path_copyAttr", "fchown %d [%d,%d] failed:%d", out, static_cast<int>(st.st_uid),
               static_cast<int>(st.st_gid), errno);
  }
}

// Moves `from` to `to`; without `overwrite` an existing `to` is kept and
// the move fails.
bool moveInto(const char *from, const char *to, bool overwrite) {
  if (overwrite) return rename(from, to) == 0;
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without RENAME_NOREPLACE: link() refuses an existing name too.
  if (link(from, to) != 0) return false;
  unlink(from);
  return true;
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
  DIR *stream;
  char dir[PATH_BUFFER_SIZE];
};

extern "C" {

bool osPathStatus(const char *path, bool follow, PathStatus *out) {
  struct stat st;
  if (path == nullptr) {
    errno = EINVAL;
    return false;
  }
  if ((follow ? stat(path, &st) : lstat(path, &st)) != 0) return false;
  out->kind = kindOf(st.st_mode);
  out->mode = st.st_mode & 07777;
  out->size = st.st_size;
  out->ctimeMillis = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000 + st.st_ctim.tv_nsec / 1000000;
  return true;
}

bool Path_exists(const char *path) {
  struct stat st;
  return path != nullptr && lstat(path, &st) == 0;
}

bool Path_mkdir(bool failIfExists, const char *path, int mode) {
  if (path == nullptr) return false;
  mode = mode > 0 ? (mode & 0777) : 0755;
  if (Path_exists(path)) {
    if (!failIfExists) return true;
    PATH_ERROR("Path_mkdir", "directory %s already exists", path);
    return false;
  }
  if (mkdir(path, static_cast<mode_t>(mode)) != 0) {
    PATH_ERROR("Path_mkdir", "mkdir %s failed:%d,%o", path, errno, static_cast<unsigned>(mode));
    return false;
  }
  return true;
}

PathIter *Path_iter(const char *directory) {
  if (directory == nullptr || strlen(directory) >= PATH_BUFFER_SIZE) return nullptr;
  auto *iter = static_cast<PathIter *>(malloc(sizeof(PathIter)));
  if (iter == nullptr) return nullptr;
  iter->stream = opendir(directory);
  if (iter->stream == nullptr) {
    free(iter);
    return nullptr;
  }
  strcpy(iter->dir, directory);
  return iter;
}

const char *PathIter_next(PathIter *iter) {
  if (iter == nullptr) return nullptr;
  for (;;) {
    struct dirent *entry = readdir(iter->stream);
    if (entry == nullptr) return nullptr;
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) return entry->d_name;
  }
}

const char *PathIter_dir(const PathIter *iter) { return iter ? iter->dir : nullptr; }

void PathIter_close(PathIter *iter) {
  if (iter == nullptr) return;
  closedir(iter->stream);
  free(iter);
}

bool Path_remove(const char *path) {
  if (path == nullptr || *path == '\0') return false;
  // Trailing slashes would make lstat resolve a final link: drop them.
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  struct stat st;
  if (lstat(p.c_str(), &st) != 0) {
    PATH_ERROR("RemovePathHandler_process", "stat %s error:%d", p.c_str(), errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    if (unlink(p.c_str()) != 0) {
      PATH_ERROR("RemovePathHandler_process", "remove file %s error:%d", p.c_str(), errno);
      return false;
    }
    return true;
  }
  Fd dir(open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0 || !removeEntries(dir.get(), p)) return false;
  dir.reset();
  if (rmdir(p.c_str()) != 0) {
    PATH_ERROR("RemovePathHandler_process", "remove directory %s error:%d", p.c_str(), errno);
    return false;
  }
  return true;
}

bool Path_copyReg(const char *source, const char *target, bool overwrite) {
  if (source == nullptr || target == nullptr) return false;
  if (!overwrite && Path_exists(target)) {
    PATH_ERROR("Path_copyReg", "file %s already exists", target);
    return false;
  }
  Fd in(open(source, O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) {
    PATH_ERROR("Path_copyReg", "open %s failed:%d", source, errno);
    return false;
  }
  // The temporary file lies beside the target, so the final rename stays
  // within one file system; mkstemp creates it 0600.
  const char *slash = strrchr(target, '/');
  std::string tmp = slash ? std::string(target, static_cast<size_t>(slash - target) + 1) : "";
  tmp += ".";
  tmp += slash ? slash + 1 : target;
  tmp += ".XXXXXX";
  if (tmp.size() >= PATH_BUFFER_SIZE) {
    PATH_ERROR("Path_copyReg", "open %s failed:%d", target, ENAMETOOLONG);
    return false;
  }
  Fd out(mkostemp(tmp.data(), O_CLOEXEC));
  if (out.get() < 0) {
    PATH_ERROR("Path_copyReg", "open %s failed:%d", target, errno);
    return false;
  }
  bool ok = copyBytes(in.get(), out.get()) && fsync(out.get()) == 0;
  if (ok) Path_copyAttr(in.get(), out.get());
  ok = ok && close(out.get()) == 0;
  out.reset();  // closed above, or to be closed now on failure
  if (ok && !moveInto(tmp.c_str(), target, overwrite)) ok = false;
  if (!ok) {
    unlink(tmp.c_str());
    PATH_ERROR("Path_copyReg", "copy %s -> %s failed", source, target);
  }
  return ok;
}

const char *Path_exe(void) {
  char *buffer = Path_locals();
  if (buffer == nullptr) return nullptr;
  ssize_t n = readlink("/proc/self/exe", buffer, PATH_BUFFER_SIZE);
  // A result that fills the whole buffer may have been cut: refuse it.
  if (n <= 0 || n >= PATH_BUFFER_SIZE) {
    PATH_ERROR("Path_exe", "_NSGetExecutablePath failed,buffer too small");
    return nullptr;
  }
  buffer[n] = '\0';
  return buffer;
}

const char *Path_module(const void *address) {
  if (address == nullptr) return Path_exe();
  Dl_info info;
  struct link_map *map = nullptr;
  if (dladdr1(address, &info, reinterpret_cast<void **>(&map), RTLD_DL_LINKMAP) == 0 ||
      info.dli_fname == nullptr) {
    const char *why = dlerror();
    PATH_ERROR("Path_module", "can not find module contains %p,%s", address,
               why ? why : "no loaded image");
    return nullptr;
  }
  // The main program's link map has an empty name; its dli_fname is only
  // argv[0], so ask the kernel.
  if (map != nullptr && map->l_name != nullptr && map->l_name[0] == '\0') return Path_exe();
  char *real = realpath(info.dli_fname, nullptr);
  if (real == nullptr) {
    PATH_ERROR("Path_module", "can not find module contains %p,%s", address, strerror(errno));
    return nullptr;
  }
  const char *result = toLocals(real);
  free(real);
  return result;
}

}  // extern "C"
