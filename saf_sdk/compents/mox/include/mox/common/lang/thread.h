/* Threads, recursive mutexes, condition variables, clocks and ids. Objects
 * are heap records made by _new and released by _delete; on failure the
 * system's error number is left in errno, never in the per-thread error code.
 * All timing uses the wall clock. */
#ifndef MOX_COMMON_LANG_THREAD_H
#define MOX_COMMON_LANG_THREAD_H

#include <stdbool.h>
#include <stdint.h>

#include "mox/mox.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Mutex (always recursive) and Cond are opaque; Mutex and Cond are declared
 * in mox.h. */
Mutex *Mutex_new(void);
bool Mutex_delete(Mutex *mutex);
bool Mutex_lock(Mutex *mutex);
bool Mutex_unlock(Mutex *mutex);
bool Mutex_tryLock(Mutex *mutex);
/* Retries every millisecond until `millis` have passed (negative: 4294967295). */
bool Mutex_timedLock(Mutex *mutex, int64_t millis);

Cond *Cond_new(void);
bool Cond_delete(Cond *cond);
bool Cond_wait(Mutex *mutex, Cond *cond);
/* Waits until the wall-clock deadline now + millis; false at the time-out. */
bool Cond_waitFor(Mutex *mutex, Cond *cond, int64_t millis);
bool Cond_signal(Cond *cond);
bool Cond_broadcast(Cond *cond);

/* A thread body: the first word of the object points to this table. */
typedef struct RunnableVt {
  void (*run)(void *self);
} RunnableVt;

typedef struct Runnable {
  const RunnableVt *vt;
} Runnable;

/* A thread: pointer to a small record of our own that carries the POSIX
 * handle and a finished flag; THREAD_NONE stands for no thread. */
typedef struct MoxThread *Thread;
#define THREAD_NONE ((Thread)(intptr_t)-1)

Thread Thread_create(Runnable *runnable);
bool Thread_join(Thread thread);
/* 1 when the thread ended within `millis` and was detached, 0 for
 * THREAD_NONE or when the time passed first, -1 when the detach fails. */
int Thread_join2(Thread thread, int64_t millis);
/* Joins the thread if it ends within `millis`: 1 when joined; 0 when the
 * time passed first (the thread is still the caller's to join or detach);
 * -1 for THREAD_NONE or a failed join (errno set). */
int Thread_timedJoin(Thread thread, int64_t millis);
bool Thread_detach(Thread thread);
/* 1 alive, 0 ended, -1 for THREAD_NONE. */
int Thread_alive(Thread thread);
Thread Thread_current(void);
uint64_t Thread_currentId(void);
uint64_t Process_currentId(void);

int64_t currentMillis(void);
int64_t nanos(void);
typedef struct MoxTimeval {
  int64_t tv_sec;
  int64_t tv_usec;
} MoxTimeval;
int _gettimeofday(MoxTimeval *out, void *zone);
int msleep(uint32_t millis);

/* Time-ordered 64-bit ids: 42 bits of milliseconds since 1728628057000,
 * 10 bits of worker id, 12 bits of sequence. 0 when the clock went back. */
uint64_t Snowflake_next(void);
/* Snowflake_next on the given millisecond clock (for tests of its rules). */
uint64_t Snowflake_nextAt(int64_t (*clock)(void));

#ifdef __cplusplus
}

/* Holds a Mutex for the scope (a null mutex is not locked). */
class MutexGuard {
 public:
  explicit MutexGuard(Mutex *mutex) : mutex_(Mutex_lock(mutex) ? mutex : nullptr) {}
  ~MutexGuard() {
    if (mutex_ != nullptr) Mutex_unlock(mutex_);
  }
  MutexGuard(const MutexGuard &) = delete;
  MutexGuard &operator=(const MutexGuard &) = delete;

 private:
  Mutex *mutex_;
};
#endif

#endif
