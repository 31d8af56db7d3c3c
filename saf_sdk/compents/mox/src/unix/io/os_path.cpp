// The path module's calls into the file system and the loader, over POSIX:
// status, directories, removal and copying of files, and the location of
// the running program and of loaded libraries. Failures go back to the
// caller (mox/unix/io/os_path.h), never to a record.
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
#include <string_view>

#include "kelvo/held_file.h"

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

// Hands one failure to the caller's receiver, with the system error of now.
void report(OsPathFailed failed, OsPathStep step, const char *path, int fd = -1, unsigned uid = 0, unsigned gid = 0) {
  OsPathFailure f = {step, errno, path, nullptr, fd, uid, gid};
  if (failed != nullptr) failed(&f);
}

// Removes every entry of the open directory `dir` (named `path` in
// failures), never following a link: entries are reached relative to the
// directory's descriptor and subdirectories are opened with O_NOFOLLOW, so
// a link swapped in meanwhile is not entered either.
bool removeEntries(int dir, const std::string &path, OsPathFailed failed) {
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
      report(failed, OS_PATH_STAT, child.c_str());
      ok = false;
    } else if (S_ISDIR(st.st_mode)) {
      Fd sub(openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      ok = sub.get() >= 0 && removeEntries(sub.get(), child, failed);
      if (ok && unlinkat(dir, name, AT_REMOVEDIR) != 0) {
        report(failed, OS_PATH_REMOVE_DIR, child.c_str());
        ok = false;
      }
    } else if (unlinkat(dir, name, 0) != 0) {
      report(failed, OS_PATH_REMOVE_FILE, child.c_str());
      ok = false;
    }
  }
  closedir(stream);
  return ok;
}

// Writes every byte of `fd` from the current position to `out`.
bool copyBytes(int in, int out, OsPathFailed failed) {
  char buffer[65536];
  for (;;) {
    ssize_t n = read(in, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      report(failed, OS_PATH_READ, nullptr);
      return false;
    }
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out, buffer + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        report(failed, OS_PATH_WRITE, nullptr);
        return false;
      }
      done += w;
    }
  }
}

// Sets the source's permission bits, then its owner and group, on `out`.
// Failures are only reported: the copy still counts.
void copyAttr(int in, int out, OsPathFailed failed) {
  struct stat st;
  if (fstat(in, &st) != 0) {
    report(failed, OS_PATH_FSTAT, nullptr);
    return;
  }
  if (fchmod(out, st.st_mode & 0777) != 0) {
    report(failed, OS_PATH_CHMOD, nullptr, out);
  }
  if (fchown(out, st.st_uid, st.st_gid) != 0) {
    report(failed, OS_PATH_CHOWN, nullptr, out, st.st_uid, st.st_gid);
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

}  // namespace

struct OsDir {
  DIR *stream;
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

bool osPathExists(const char *path) {
  struct stat st;
  return path != nullptr && lstat(path, &st) == 0;
}

int osMkdir(const char *path, int mode) { return mkdir(path, static_cast<mode_t>(mode)) == 0 ? 0 : errno; }

OsDir *osDirOpen(const char *directory) {
  auto *dir = static_cast<OsDir *>(malloc(sizeof(OsDir)));
  if (dir == nullptr) return nullptr;
  dir->stream = opendir(directory);
  if (dir->stream == nullptr) {
    int error = errno;
    free(dir);
    errno = error;
    return nullptr;
  }
  return dir;
}

const char *osDirNext(OsDir *dir) {
  for (;;) {
    struct dirent *entry = readdir(dir->stream);
    if (entry == nullptr) return nullptr;
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) return entry->d_name;
  }
}

void osDirClose(OsDir *dir) {
  if (dir == nullptr) return;
  closedir(dir->stream);
  free(dir);
}

bool osRemove(const char *path, OsPathFailed failed) {
  // Trailing slashes would make lstat resolve a final link: drop them.
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  struct stat st;
  if (lstat(p.c_str(), &st) != 0) {
    report(failed, OS_PATH_STAT, p.c_str());
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    if (unlink(p.c_str()) != 0) {
      report(failed, OS_PATH_REMOVE_FILE, p.c_str());
      return false;
    }
    return true;
  }
  Fd dir(open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0 || !removeEntries(dir.get(), p, failed)) return false;
  dir.reset();
  if (rmdir(p.c_str()) != 0) {
    report(failed, OS_PATH_REMOVE_DIR, p.c_str());
    return false;
  }
  return true;
}

bool osCopyReg(const char *source, const char *target, bool overwrite, size_t nameMax, OsPathFailed failed) {
  Fd in(open(source, O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) {
    report(failed, OS_PATH_OPEN_SOURCE, source);
    return false;
  }
  // The temporary file, ".<name>.XXXXXX", lies beside the target, so the
  // final rename stays within one file system; it is made 0600 and held
  // locked until it is renamed or removed (kelvo/held_file.h).
  const char *slash = strrchr(target, '/');
  const std::string dir = slash ? std::string(target, static_cast<size_t>(slash - target) + 1) : "";
  const std::string head = std::string(".") + (slash ? slash + 1 : target) + ".";
  const std::string tmp = dir + head + "XXXXXX";
  if (tmp.size() >= nameMax) {
    errno = ENAMETOOLONG;
    report(failed, OS_PATH_OPEN_TARGET, target);
    return false;
  }
  // The temporaries of this target that nobody holds were left by copies
  // killed before their rename: they go before a new copy to it.
  kelvo::removeUnheldFiles(dir.empty() ? std::string(".") : dir,
                           [&](std::string_view name) { return kelvo::isTemporaryOf(name, head); });
  kelvo::HeldFile out;
  if (!out.make(tmp)) {
    report(failed, OS_PATH_OPEN_TARGET, target);
    return false;
  }
  bool ok = copyBytes(in.get(), out.fd(), failed) && fsync(out.fd()) == 0;
  if (ok) copyAttr(in.get(), out.fd(), failed);
  ok = ok && moveInto(out.path().c_str(), target, overwrite);
  if (ok) {
    out.placed();
  } else {
    OsPathFailure f = {OS_PATH_COPY, 0, source, target, -1, 0, 0};
    if (failed != nullptr) failed(&f);
  }
  return ok;  // a temporary not placed goes with `out`
}

bool osWorkingDir(char *out, size_t size) { return getcwd(out, size) != nullptr; }

bool osExePath(char *out, size_t size) {
  ssize_t n = readlink("/proc/self/exe", out, size);
  // A result that fills the whole buffer may have been cut: refuse it.
  if (n <= 0 || static_cast<size_t>(n) >= size) return false;
  out[n] = '\0';
  return true;
}

char *osModulePath(const void *address, bool *isMain, const char **why) {
  *isMain = false;
  Dl_info info;
  struct link_map *map = nullptr;
  if (dladdr1(address, &info, reinterpret_cast<void **>(&map), RTLD_DL_LINKMAP) == 0 || info.dli_fname == nullptr) {
    const char *error = dlerror();
    *why = error ? error : "no loaded image";
    return nullptr;
  }
  // The main program's link map has an empty name; its dli_fname is only
  // argv[0], so ask the kernel.
  if (map != nullptr && map->l_name != nullptr && map->l_name[0] == '\0') {
    *isMain = true;
    return nullptr;
  }
  char *real = realpath(info.dli_fname, nullptr);
  if (real == nullptr) *why = strerror(errno);
  return real;
}

}  // extern "C"
