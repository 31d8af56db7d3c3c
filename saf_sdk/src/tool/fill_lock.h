/*
 * The fill lock: one exclusive flock on <SDK data directory>/.fill.lock. It
 * serialises, across the processes that use this library on one data
 * directory and across the threads of one process, every stretch of work
 * that looks at the soft devices and may then reset, create, rename or write
 * one (the filling's entries and the start's tests take it through
 * ScmFillHold, tool/scm_fill.h). Without it a second process sees the first
 * one's half-built device and wipes it, or two fills race on one database.
 *
 * What it covers: this library in every process on the same data directory.
 * What it does not: programs that use the soft module directly (they never
 * take the lock), and data directories on network file systems, where flock
 * may only lock against processes of the same host or not at all.
 *
 * The file is created 0600 with O_CLOEXEC and is never removed: a holder
 * that removed it would let the next process lock a new file while a waiter
 * still waits on the old one. It holds the pid of the last process that took
 * the lock (a decimal number and a newline, written once the lock is had),
 * which a waiter that gives up names in its record; the lock itself never
 * reads it, and a holder that died leaves its pid behind. The kernel releases the
 * lock when its holder closes the file or dies, SIGKILL included, so a fill
 * cut short never leaves the lock taken.
 *
 * The lock is re-entrant within a process: the thread that holds it takes it
 * again at once (a depth count), since a second descriptor of the same
 * process would wait on its own lock for ever. Other threads of the process
 * wait on a mutex first. A waiter polls with LOCK_NB until the hold's wait
 * bound has passed, then gives up with the per-thread error 0x0A00005B (a
 * time-out) and nothing changed. A hold must never be taken while a SQLite
 * transaction or blob of this process is open on a device: the holder of the
 * lock may need to write that device.
 */
#ifndef KELVO_SAF_TOOL_FILL_LOCK_H
#define KELVO_SAF_TOOL_FILL_LOCK_H

#include <cstdint>

/* The lock file's name inside the data directory. */
constexpr char kFillLockName[] = ".fill.lock";

/* One hold of the fill lock, released when it goes (on the thread that took
 * it). A hold that could not be had is false, with the per-thread error set:
 * 0x0A00005B when the lock stayed busy for `waitMs` (the record names the
 * last recorded holder), 0x0A000001 when the file cannot be opened or
 * locked. */
class FillLockHold {
 public:
  FillLockHold(const char *dataDir, uint32_t waitMs);
  ~FillLockHold();
  FillLockHold(const FillLockHold &) = delete;
  FillLockHold &operator=(const FillLockHold &) = delete;

  explicit operator bool() const { return held_; }
  /* Whether this hold took the lock, rather than entering it again. */
  bool outermost() const { return held_ && !nested_; }

 private:
  bool held_ = false;
  bool nested_ = false;
};

/* How deep the calling thread holds the lock (0: not at all). */
int FillLock_depth();

#endif
