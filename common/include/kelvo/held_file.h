/*
 * A file in the making that its maker holds: a temporary that is written,
 * then renamed into place, and that nobody but its maker may take away
 * meanwhile. The maker holds an exclusive flock on it from the moment it is
 * made until after it is renamed or removed. A temporary that nobody holds
 * is left over from a maker that was stopped (killed between the creation
 * and the rename), and a later maker removes it.
 *
 *   kelvo::HeldFile temp;
 *   if (!temp.make(target + ".XXXXXX")) ...          // errno says why
 *   write(temp.fd(), ...);
 *   if (rename(temp.path().c_str(), target) == 0) temp.placed();
 *   // the destructor removes the temporary unless placed, then unlocks
 *
 *   kelvo::removeUnheldFiles(dir, [](std::string_view name) { return isMine(name); });
 *
 * Two rules make the pair safe against each other:
 *  - A remover removes a file only while it holds the file's lock, had at
 *    once (LOCK_NB), and only while the name is still that file (lstat
 *    against fstat): a file renamed into place meanwhile is not touched.
 *  - A maker takes its lock after the creation, so a remover may open the
 *    new file first, lock it and take its name. The maker then finds that
 *    the name is no longer its file, and makes another.
 * The descriptor, and with it the lock, is closed only after the name is
 * gone (renamed or removed).
 */
#ifndef KELVO_HELD_FILE_H
#define KELVO_HELD_FILE_H

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvo {

/* Whether `path` still names the file open as `fd`. */
inline bool namesFile(const char *path, int fd) noexcept {
  struct stat held = {}, named = {};
  return ::fstat(fd, &held) == 0 && ::lstat(path, &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

/* For the tests: when set, called with a file's path at the two moments
 * a maker and a remover can meet: `made`, right after make() created the
 * file and before it is locked; `opened`, right after removeUnheldFiles
 * opened a file and before it tries the lock. Null in use. */
enum class HeldFileStep { made, opened };
inline void (*heldFileSeam)(HeldFileStep step, const std::string &path) = nullptr;

/* A temporary made by mkostemp (mode 0600, close-on-exec), locked and held
 * by this object for its whole life. */
class HeldFile {
 public:
  /* How many names make() tries when removers keep taking its file. */
  static constexpr int kAttempts = 3;

  HeldFile() = default;
  ~HeldFile() { release(); }
  HeldFile(const HeldFile &) = delete;
  HeldFile &operator=(const HeldFile &) = delete;
  HeldFile(HeldFile &&other) noexcept
      : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), placed_(other.placed_) {}
  HeldFile &operator=(HeldFile &&other) noexcept {
    if (this != &other) {
      release();
      path_ = std::move(other.path_);
      fd_ = std::exchange(other.fd_, -1);
      placed_ = other.placed_;
    }
    return *this;
  }

  /* Makes the file from `pattern`, whose last six characters are
   * "XXXXXX". False with errno set when no file could be made or locked;
   * EAGAIN when removers took every name tried. */
  bool make(const std::string &pattern) noexcept {
    release();
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      std::string path = pattern;
      int fd = ::mkostemp(path.data(), O_CLOEXEC);
      if (fd < 0) return false;
      if (heldFileSeam != nullptr) heldFileSeam(HeldFileStep::made, path);
      int rc;
      while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
      }
      if (rc != 0) {
        int error = errno;
        ::unlink(path.c_str());
        ::close(fd);
        errno = error;
        return false;
      }
      if (namesFile(path.c_str(), fd)) {
        path_ = std::move(path);
        fd_ = fd;
        placed_ = false;
        return true;
      }
      ::close(fd); /* a remover took it: its name is gone already */
    }
    errno = EAGAIN;
    return false;
  }

  int fd() const noexcept { return fd_; }
  const std::string &path() const noexcept { return path_; }

  /* The file now has another name (renamed into place): the destructor
   * leaves its name alone and only unlocks it. */
  void placed() noexcept { placed_ = true; }

 private:
  void release() noexcept {
    if (fd_ < 0) return;
    if (!placed_) ::unlink(path_.c_str());
    ::close(fd_); /* after the name is gone: the lock holds until then */
    fd_ = -1;
  }

  std::string path_;
  int fd_ = -1;
  bool placed_ = false;
};

/* Removes the regular files of `dir` that `isOurs` takes for temporaries
 * (it is given the name alone) and that no maker holds. `remove` is called
 * with the file's path while this holds the file's lock, and does the
 * removal (unlink, and whatever belongs to the file). Returns how many were
 * removed; a folder that cannot be read has none. */
template <class IsOurs, class Remove>
size_t removeUnheldFiles(const std::string &dir, IsOurs isOurs, Remove remove) {
  std::vector<std::string> names;
  if (DIR *folder = ::opendir(dir.c_str())) {
    while (const dirent *entry = ::readdir(folder))
      if (isOurs(std::string_view(entry->d_name))) names.emplace_back(entry->d_name);
    ::closedir(folder);
  }
  size_t removed = 0;
  for (const std::string &name : names) {
    std::string path = dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    if (heldFileSeam != nullptr) heldFileSeam(HeldFileStep::opened, path);
    struct stat st = {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        namesFile(path.c_str(), fd)) {
      remove(path);
      ++removed;
    }
    ::close(fd);
  }
  return removed;
}

template <class IsOurs>
size_t removeUnheldFiles(const std::string &dir, IsOurs isOurs) {
  return removeUnheldFiles(dir, isOurs, [](const std::string &path) { ::unlink(path.c_str()); });
}

/* Whether `name` is `head` followed by the six characters that mkstemp
 * puts in place of "XXXXXX". */
inline bool isTemporaryOf(std::string_view name, std::string_view head) noexcept {
  constexpr size_t kRandom = 6;
  if (name.size() != head.size() + kRandom || name.substr(0, head.size()) != head) return false;
  for (char c : name.substr(head.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  return true;
}

}  // namespace kelvo

#endif
