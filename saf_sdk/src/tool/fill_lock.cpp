/* The fill lock. */
#include "tool/fill_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "core/saf_error.h"
#include "mox/common/io/path.h"
#include "mox/common/util/log_manager.h"

namespace {

using Clock = std::chrono::steady_clock;

/* How long a waiter sleeps between two LOCK_NB attempts. */
constexpr auto kPoll = std::chrono::milliseconds(20);
constexpr mode_t kLockMode = 0600;

/* Held by the thread that holds the lock, for as long as it does; the other
 * threads of the process wait on it before they poll the file. */
std::mutex owner_mutex;
/* The holding thread; only it reads or writes `depth` and `lock_fd`. */
std::atomic<std::thread::id> owner;
int depth = 0;
int lock_fd = -1;

bool heldHere() { return owner.load(std::memory_order_acquire) == std::this_thread::get_id(); }

int openLockFile(const char *dataDir) {
  char path[PATH_BUFFER_SIZE];
  if (dataDir == nullptr || dataDir[0] == '\0' || Path_child(path, sizeof path, dataDir, kFillLockName) == nullptr) {
    LOG_LOG(LOG_ERROR, "no place for the fill lock");
    return -1;
  }
  int fd = -1;
  do {
    fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kLockMode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) LOG_LOG(LOG_ERROR, "open fill lock %s failed: %s", path, std::strerror(errno));
  return fd;
}

/* The holder's record in the lock file: its pid and a newline, written
 * over whatever an earlier holder left (truncated first, so that a shorter
 * pid leaves no digits of a longer one). Only logged when it fails: the
 * record helps a person, the lock does not depend on it. */
void recordHolder(int fd) {
  char text[24];
  int n = std::snprintf(text, sizeof text, "%ld\n", static_cast<long>(getpid()));
  if (ftruncate(fd, 0) != 0 || pwrite(fd, text, static_cast<size_t>(n), 0) != n)
    LOG_LOG(LOG_WARNING, "record the fill lock's holder failed: %s", std::strerror(errno));
}

/* The pid the last holder recorded in the lock file, "" when it recorded
 * none (an older build, or a failed write). */
std::string recordedHolder(int fd) {
  char text[24] = {};
  ssize_t n = pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return {};
  std::string pid(text, static_cast<size_t>(n));
  pid.resize(std::min(pid.find('\n'), pid.size()));
  return pid.find_first_not_of("0123456789") == std::string::npos ? pid : std::string();
}

/* Polls the owner mutex until `deadline`, as the file is polled: a timed
 * wait on the mutex itself goes through pthread_mutex_clocklock, which the
 * thread sanitizer does not see, so that it would take every release for an
 * unlock of a mutex never locked. */
bool takeOwner(Clock::time_point deadline) {
  while (!owner_mutex.try_lock()) {
    Clock::time_point now = Clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(kPoll, deadline - now));
  }
  return true;
}

/* Polls the exclusive lock on `fd` until `deadline`: 0 locked, else the
 * per-thread code to fail with. */
uint32_t lockBy(int fd, Clock::time_point deadline) {
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      LOG_LOG(LOG_ERROR, "flock fill lock failed: %s", std::strerror(errno));
      return SAF_ERR_FAIL;
    }
    Clock::time_point now = Clock::now();
    if (now >= deadline) return SAF_ERR_NETWORK_TIMEOUT;
    std::this_thread::sleep_for(std::min<Clock::duration>(kPoll, deadline - now));
  }
  return SAF_OK;
}

}  // namespace

FillLockHold::FillLockHold(const char *dataDir, uint32_t waitMs) {
  if (heldHere()) {
    ++depth;
    held_ = nested_ = true;
    return;
  }
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(waitMs);
  if (!takeOwner(deadline)) {
    LOG_LOG(LOG_ERROR, "fill lock still held by another thread after %u ms", waitMs);
    Saf_fail(SAF_ERR_NETWORK_TIMEOUT);
    return;
  }
  int fd = openLockFile(dataDir);
  uint32_t code = fd >= 0 ? lockBy(fd, deadline) : SAF_ERR_FAIL;
  if (code != SAF_OK) {
    if (code == SAF_ERR_NETWORK_TIMEOUT) {
      std::string pid = recordedHolder(fd);
      LOG_LOG(LOG_ERROR, "the fill lock is held by another process (last recorded holder: %s%s); gave up after %u ms",
              pid.empty() ? "none" : "pid ", pid.c_str(), waitMs);
    }
    if (fd >= 0) close(fd);
    owner_mutex.unlock();
    Saf_fail(code);
    return;
  }
  recordHolder(fd);
  lock_fd = fd;
  depth = 1;
  owner.store(std::this_thread::get_id(), std::memory_order_release);
  held_ = true;
}

FillLockHold::~FillLockHold() {
  if (!held_ || --depth > 0) return;
  owner.store(std::thread::id(), std::memory_order_release);
  /* Closing the only descriptor releases the flock. */
  close(lock_fd);
  lock_fd = -1;
  owner_mutex.unlock();
}

int FillLock_depth() { return heldHere() ? depth : 0; }
