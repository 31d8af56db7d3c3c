/* Threads, recursive mutexes, condition variables, clocks and ids over POSIX.
 * Like the rest of the OS layer it logs nothing: it answers, and its callers
 * write the records. */
#include <pthread.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "mox/common/lang/thread.h"
#include "mox/common/util/memory.h"

struct Mutex {
  pthread_mutex_t mutex;
};

struct Cond {
  pthread_cond_t cond;
};

/* What a Thread points to. `finished` is set by the thread itself when its
 * body returns: glibc answers 0 to pthread_kill(t, 0) for a finished thread
 * that was not joined, so the system cannot tell us. The record is shared by
 * the thread and its owner and freed by whichever lets go last. */
struct MoxThread {
  pthread_t thread;
  Runnable *runnable;
  int finished; /* atomic */
  int refs;     /* atomic: the thread itself and the owner */
  bool foreign; /* a thread not made by Thread_create: the record is static */
};

namespace {

// Nanoseconds per millisecond and per second. Deadlines are kept as one nanosecond count and split
// into timespec fields with these.
constexpr int64_t kNanosPerMilli = 1000000;
constexpr int64_t kNanosPerSecond = 1000000000;
// A negative wait given to deadlineAfter is replaced by this many milliseconds, so an unlimited
// wait becomes a long but finite deadline.
constexpr int64_t kLongestWaitMillis = 4294967295LL;

/* The deadline `millis` from now in wall-clock nanoseconds, saturating. */
int64_t deadlineAfter(int64_t millis) {
  // A negative value means no limit and becomes the longest wait. If the multiply or the add
  // overflows, the result is INT64_MAX instead of a wrapped value. For example, millis = 5 gives
  // nanos() + 5,000,000, while millis = INT64_MAX overflows the multiply and gives INT64_MAX.
  if (millis < 0) millis = kLongestWaitMillis;
  int64_t span, deadline;
  if (__builtin_mul_overflow(millis, kNanosPerMilli, &span) || __builtin_add_overflow(nanos(), span, &deadline))
    return INT64_MAX;
  return deadline;
}

/* A wall-clock time in nanoseconds as the absolute deadline POSIX takes. */
timespec wallClockAt(int64_t deadline) {
  timespec ts;
  // This splits nanoseconds since the epoch into whole seconds and the remainder, so INT64_MAX
  // becomes 9223372036 s and 854775807 ns. The count comes from nanos(), which reads
  // CLOCK_REALTIME. That is the clock pthread_cond_timedwait uses for a condition made with
  // default attributes, and the one pthread_timedjoin_np takes.
  ts.tv_sec = static_cast<time_t>(deadline / kNanosPerSecond);
  ts.tv_nsec = static_cast<long>(deadline % kNanosPerSecond);
  return ts;
}

void releaseThread(MoxThread *t) {
  // Each call drops one of the two references, and the second drop frees the record. Records of
  // foreign threads are thread-local statics, so they are never counted or freed.
  if (t->foreign) return;
  if (__atomic_sub_fetch(&t->refs, 1, __ATOMIC_ACQ_REL) == 0) pfree(t);
}

// The record of the thread now running a Runnable. It is set only inside threadMain.
thread_local MoxThread *t_current = nullptr;
// The record that Thread_current hands out on threads not started by Thread_create. Its foreign
// flag is false until first use, so it also marks whether the record has been filled.
thread_local MoxThread t_foreign = {};

void *threadMain(void *arg) {
  auto *self = static_cast<MoxThread *>(arg);
  // This is set before run, so Thread_current called inside the body returns this record.
  t_current = self;
  self->runnable->vt->run(self->runnable);
  // The flag is stored with release ordering before the thread drops its reference, because after
  // releaseThread the owner may already have freed the record. t_current is cleared first for the
  // same reason: it must not point at freed memory.
  __atomic_store_n(&self->finished, 1, __ATOMIC_RELEASE);
  t_current = nullptr;
  releaseThread(self);
  return nullptr;
}

// Rejects both null and THREAD_NONE, the failure value Thread_create returns.
bool valid(Thread t) { return t != nullptr && t != THREAD_NONE; }

}  // namespace

Mutex *Mutex_new(void) {
  // The mutex is recursive, so the owning thread may lock it again; each lock needs a matching
  // unlock. The attribute object is destroyed whether or not init succeeded. Any pthread error
  // code is moved into errno.
  auto *m = static_cast<Mutex *>(palloc(sizeof(Mutex)));
  if (m == nullptr) return nullptr;
  pthread_mutexattr_t attr;
  int rc = pthread_mutexattr_init(&attr);
  if (rc == 0) {
    rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (rc == 0) rc = pthread_mutex_init(&m->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  if (rc != 0) {
    pfree(m);
    errno = rc;
    return nullptr;
  }
  return m;
}

bool Mutex_delete(Mutex *mutex) {
  if (mutex == nullptr) return false;
  // The memory is released even when destroy reports an error, so the pointer is dead after either
  // result. pthread calls return codes rather than setting errno, which is why the code is copied
  // here and in the wrappers below.
  int rc = pthread_mutex_destroy(&mutex->mutex);
  pfree(mutex);
  if (rc != 0) errno = rc;
  return rc == 0;
}

bool Mutex_lock(Mutex *mutex) {
  if (mutex == nullptr) return false;
  int rc = pthread_mutex_lock(&mutex->mutex);
  if (rc != 0) errno = rc;
  return rc == 0;
}

bool Mutex_unlock(Mutex *mutex) {
  if (mutex == nullptr) return false;
  int rc = pthread_mutex_unlock(&mutex->mutex);
  if (rc != 0) errno = rc;
  return rc == 0;
}

bool Mutex_tryLock(Mutex *mutex) {
  if (mutex == nullptr) return false;
  // Fails with errno EBUSY while another thread holds the mutex. The holder itself succeeds and
  // goes one level deeper.
  int rc = pthread_mutex_trylock(&mutex->mutex);
  if (rc != 0) errno = rc;
  return rc == 0;
}

bool Mutex_timedLock(Mutex *mutex, int64_t millis) {
  if (mutex == nullptr) return false;
  // Polls trylock once a millisecond until the deadline. The last trylock code, normally EBUSY,
  // becomes errno. With millis = 0 the deadline is the current time, so exactly one attempt is
  // made.
  int64_t deadline = deadlineAfter(millis);
  int rc;
  while ((rc = pthread_mutex_trylock(&mutex->mutex)) != 0 && nanos() < deadline) msleep(1);
  if (rc != 0) errno = rc;
  return rc == 0;
}

Cond *Cond_new(void) {
  auto *c = static_cast<Cond *>(palloc(sizeof(Cond)));
  if (c == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  int rc = pthread_cond_init(&c->cond, nullptr);
  if (rc != 0) {
    pfree(c);
    errno = rc;
    return nullptr;
  }
  return c;
}

bool Cond_delete(Cond *cond) {
  if (cond == nullptr) return false;
  int rc = pthread_cond_destroy(&cond->cond);
  pfree(cond);
  if (rc != 0) errno = rc;
  return rc == 0;
}

bool Cond_wait(Mutex *mutex, Cond *cond) {
  if (mutex == nullptr || cond == nullptr) return false;
  // The caller must hold the mutex. Wake-ups can be spurious, so callers re-check their condition
  // around this call.
  int rc = pthread_cond_wait(&cond->cond, &mutex->mutex);
  if (rc != 0) errno = rc;
  return rc == 0;
}

bool Cond_waitFor(Mutex *mutex, Cond *cond, int64_t millis) {
  if (mutex == nullptr || cond == nullptr) return false;
  // On timeout this returns false with errno ETIMEDOUT. A negative millis waits for the longest
  // time deadlineAfter allows.
  timespec ts = wallClockAt(deadlineAfter(millis));
  int rc = pthread_cond_timedwait(&cond->cond, &mutex->mutex, &ts);
  if (rc != 0) errno = rc;
  return rc == 0;
}

bool Cond_signal(Cond *cond) {
  if (cond == nullptr) return false;
  int rc = pthread_cond_signal(&cond->cond);
  if (rc != 0) errno = rc;
  return rc == 0;
}

bool Cond_broadcast(Cond *cond) {
  if (cond == nullptr) return false;
  int rc = pthread_cond_broadcast(&cond->cond);
  if (rc != 0) errno = rc;
  return rc == 0;
}

Thread Thread_create(Runnable *runnable) {
  if (runnable == nullptr || runnable->vt == nullptr || runnable->vt->run == nullptr) {
    errno = EINVAL;
    return THREAD_NONE;
  }
  // pcalloc zeroes finished and foreign. Both references are set before pthread_create, because
  // the new thread may finish and drop its own reference before create returns.
  auto *t = static_cast<MoxThread *>(pcalloc(1, sizeof(MoxThread)));
  if (t == nullptr) {
    errno = ENOMEM;
    return THREAD_NONE;
  }
  t->runnable = runnable;
  t->refs = 2;
  int rc = pthread_create(&t->thread, nullptr, threadMain, t);
  if (rc != 0) {
    // The thread never started, so nothing else holds the record and it is freed directly.
    pfree(t);
    errno = rc;
    return THREAD_NONE;
  }
  return t;
}

bool Thread_join(Thread thread) {
  if (!valid(thread)) {
    errno = EINVAL;
    return false;
  }
  // After a successful join the thread has already dropped its reference. This release therefore
  // frees the record, and the handle must not be used again.
  int rc = pthread_join(thread->thread, nullptr);
  if (rc != 0) {
    errno = rc;
    return false;
  }
  releaseThread(thread);
  return true;
}

int Thread_join2(Thread thread, int64_t millis) {
  // Waits on the finished flag instead of joining. It returns 1 once the thread is done and
  // detached, -1 if detach fails, and 0 on timeout or an invalid handle; in the 0 cases errno is
  // not set.
  if (!valid(thread)) return 0;
  int64_t deadline = deadlineAfter(millis);
  while (!__atomic_load_n(&thread->finished, __ATOMIC_ACQUIRE)) {
    if (nanos() >= deadline) return 0;
    msleep(1);
  }
  return Thread_detach(thread) ? 1 : -1;
}

int Thread_timedJoin(Thread thread, int64_t millis) {
  if (!valid(thread)) {
    errno = EINVAL;
    return -1;
  }
  timespec ts = wallClockAt(deadlineAfter(millis));
  int rc = pthread_timedjoin_np(thread->thread, nullptr, &ts);
  // On timeout the handle keeps its reference and may be joined again.
  if (rc == ETIMEDOUT) return 0;
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  releaseThread(thread);
  return 1;
}

bool Thread_detach(Thread thread) {
  if (!valid(thread)) {
    errno = EINVAL;
    return false;
  }
  // The owner's reference is dropped, so the record is freed when the thread's body returns. The
  // handle must not be used afterwards.
  int rc = pthread_detach(thread->thread);
  if (rc != 0) {
    errno = rc;
    return false;
  }
  releaseThread(thread);
  return true;
}

int Thread_alive(Thread thread) {
  if (!valid(thread)) {
    errno = EINVAL;
    return -1;
  }
  // A foreign record never has finished set, so such threads always report 1.
  return __atomic_load_n(&thread->finished, __ATOMIC_ACQUIRE) ? 0 : 1;
}

Thread Thread_current(void) {
  if (t_current != nullptr) return t_current;
  if (!t_foreign.foreign) {
    t_foreign.thread = pthread_self();
    t_foreign.foreign = true;
  }
  return &t_foreign;
}

// The kernel thread id, which is distinct from the pthread_t kept in the records.
uint64_t Thread_currentId(void) { return static_cast<uint64_t>(gettid()); }

uint64_t Process_currentId(void) { return static_cast<uint64_t>(getpid()); }

int _gettimeofday(MoxTimeval *out, void *zone) {
  (void)zone;
  timeval tv;
  // Returns the errno code on failure and 0 on success. zone is ignored.
  if (gettimeofday(&tv, nullptr) != 0) return errno;
  out->tv_sec = tv.tv_sec;
  out->tv_usec = tv.tv_usec;
  return 0;
}

int64_t currentMillis(void) {
  timeval tv;
  gettimeofday(&tv, nullptr);
  // Wall-clock milliseconds: tv_sec 2 and tv_usec 345678 give 2345.
  return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

int64_t nanos(void) {
  timespec ts;
  // This is realtime, not monotonic. All deadlines in this file are measured against it, so
  // setting the system clock shifts them.
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int msleep(uint32_t millis) {
  timespec ts;
  ts.tv_sec = static_cast<time_t>(millis / 1000);
  // 1500 ms becomes 1 s plus 500,000,000 ns. The result is nanosleep's own: -1 with errno EINTR if
  // a signal cuts the sleep short, and the sleep is not resumed.
  ts.tv_nsec = static_cast<long>(millis % 1000) * kNanosPerMilli;
  return nanosleep(&ts, nullptr);
}
