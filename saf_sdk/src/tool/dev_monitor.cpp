/* Device monitors: newMonitor, startMonitor, runMonitor, changeState,
 * freeMonitor. */
#include "tool/dev_monitor.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "mox/common/util/dl.h"
#include "mox/common/util/log_manager.h"
#include "mox/common/util/memory.h"
#include "tool/dev_ctx.h"
#include "tool/skf_binding.h"

namespace {

constexpr ULONG kEnumListSize = 128;

/* freeMonitor's waits: for a starting thread 10 times, then once more; for
 * the cancel 6 times; each 1000 ms. Then the join is bounded by 2 s. */
constexpr int kStartWaits = 10;
constexpr int kCancelTries = 6;
constexpr int64_t kWaitMillis = 1000;
constexpr int64_t kJoinMillis = 2000;

constexpr RunnableVt kMonitorVt = {runMonitor};

/* Monitors given up by freeMonitor, never freed: their threads may still
 * be inside the library and come back to them. A plain list from a global
 * pointer, so that the leak checker sees them reachable. */
std::atomic<Monitor *> abandonedMonitors{nullptr};
std::atomic<uint32_t> abandonedRunning{0};

bool allowed(int32_t from, int32_t to) {
  if (from < MONITOR_NEW || from >= MONITOR_STOPPED) return false;
  return to == from + 1 || to == MONITOR_ERROR;
}

/* Under m->mut, after a library call returned: true when freeMonitor gave
 * the thread up meanwhile; the thread then ends at once. */
bool isAbandoned(Monitor *m) {
  if (!m->abandoned) return false;
  LOG_LOG(LOG_WARNING, "dev %s monitor was given up, its thread ends", m->dl_name);
  abandonedRunning.fetch_sub(1);
  return true;
}

/* Under m->mut: the thread's last look at the monitor. */
void finish(Monitor *m, int32_t state) {
  if (m->state != state) changeState(m, state, true);
  m->done = true;
}

/* The thread's wait for device events: hands events on while the monitor
 * is waiting. False when the monitor was given up meanwhile. */
bool waitEvents(Monitor *m) {
  for (;;) {
    {
      MutexGuard guard(m->mut);
      if (m->state != MONITOR_WAITING) return true;
    }
    LOG_LOG(LOG_INFO, "saf wait for dev event start");
    char name[kDevNameSize] = {};
    ULONG length = sizeof name;
    ULONG event = 0;
    ULONG rc = SKF_CALL(m->dl, WaitForDevEvent, name, &length, &event);

    MutexGuard guard(m->mut);
    if (isAbandoned(m)) return false;
    if (rc != SAR_OK || name[0] == '\0' || length == 0) {
      LOG_LOG(LOG_ERROR, "wait for dev event error:%x", rc);
      return true;
    }
    /* A library may fill all 32 bytes without a NUL. */
    name[std::min<size_t>(length, sizeof name - 1)] = '\0';
    LOG_LOG(LOG_INFO, "saf wait for dev event (%u) end:%d ", rc, static_cast<int>(event));
    /* Called with the mutex held: freeMonitor cannot give the thread up
     * (and the presence manager go away) while the callback runs. */
    if (event == DEV_EVENT_INSERTED || event == DEV_EVENT_REMOVED) m->callback(name, event, m->dl);
  }
}

void releaseMonitor(Monitor *m) {
  LOG_LOG(LOG_INFO, "freeMonitor monitor->mut: %p", static_cast<void *>(m->mut));
  if (m->mut != nullptr) Mutex_delete(m->mut);
  LOG_LOG(LOG_INFO, "freeMonitor monitor->cv: %p", static_cast<void *>(m->cv));
  if (m->cv != nullptr) Cond_delete(m->cv);
  if (m->dl != nullptr) closeDl(m->dl);
  pfree(m);
}

void keepForEver(Monitor *m) {
  m->next_abandoned = abandonedMonitors.load();
  while (!abandonedMonitors.compare_exchange_weak(m->next_abandoned, m)) {
  }
}

/* freeMonitor's wait for the start, under m->mut: a thread that has not
 * reached its wait gets time to get there; one that does not is marked
 * failed. */
void awaitStart(Monitor *m) {
  for (int i = 0; i < kStartWaits && m->state == MONITOR_STARTING; ++i) Cond_waitFor(m->mut, m->cv, kWaitMillis);
  if (m->state != MONITOR_STARTING) return;
  Cond_waitFor(m->mut, m->cv, kWaitMillis);
  if (m->state == MONITOR_STARTING) changeState(m, MONITOR_ERROR, false);
}

/* freeMonitor's cancel, under m->mut with the monitor cancelling: cancels
 * the library's wait until the thread leaves it, at most 6 times a second
 * apart. */
void cancelWait(Monitor *m) {
  for (int i = 0; i < kCancelTries && m->state == MONITOR_CANCEL; ++i) {
    ULONG rc = SKF_CALL(m->dl, CancelWaitForDevEvent);
    if (rc != SAR_OK) LOG_LOG(LOG_ERROR, "cancel wait device failed:%x", rc);
    Cond_waitFor(m->mut, m->cv, kWaitMillis);
  }
  if (m->state != MONITOR_CANCEL) return;
  LOG_LOG(LOG_ERROR, "change to cancle state failed monitor->mut %p, monitor->cv %p", static_cast<void *>(m->mut),
          static_cast<void *>(m->cv));
  changeState(m, MONITOR_ERROR, false);
}

/* Joins the thread within 2 s. A thread that is still inside the library
 * is given up: marked abandoned, detached, and its monitor kept for ever
 * with its mutex, condition and library. False in that case. */
bool joinOrAbandon(Monitor *m) {
  int joined = Thread_timedJoin(m->thd, kJoinMillis);
  bool done = true;
  if (joined != 1) {
    MutexGuard guard(m->mut);
    done = m->done;
    if (!done) {
      m->abandoned = true;
      abandonedRunning.fetch_add(1);
    }
  }
  /* Past its last look at the monitor the thread is only returning. */
  if (joined == 0 && done) joined = Thread_join(m->thd) ? 1 : -1;
  if (joined == 1) {
    LOG_LOG(LOG_DEBUG, "The device %s monitoring thread has been successfully recycled", m->dl_name);
    m->thd = THREAD_NONE;
    return true;
  }
  LOG_LOG(LOG_WARNING, "The device %s thread recycling exception", m->dl_name);
  Thread_detach(m->thd);
  m->thd = THREAD_NONE;
  keepForEver(m);
  return false;
}

}  // namespace

bool changeState(Monitor *m, int32_t state, bool broadcast) {
  MutexGuard guard(m->mut);
  if (!allowed(m->state, state)) {
    LOG_LOG(LOG_ERROR, "dev %s Illegal state transition: %d -> %d", m->dl_name, m->state, state);
    return false;
  }
  LOG_LOG(LOG_DEBUG, "dev %s state changed: %d -> %d", m->dl_name, m->state, state);
  m->state = state;
  if (broadcast) Cond_broadcast(m->cv);
  return true;
}

Monitor *newMonitor(const char *dl_name, MonitorCallback callback) {
  auto *m = static_cast<Monitor *>(pcalloc(1, sizeof(Monitor)));
  if (m == nullptr) {
    LOG_LOG(LOG_ERROR, "Memory allocation failed");
    return nullptr;
  }
  m->runnable.vt = &kMonitorVt;
  m->thd = THREAD_NONE;
  std::strncpy(m->dl_name, dl_name, sizeof m->dl_name - 1);
  m->dl = openDl(dl_name, nullptr);
  m->mut = Mutex_new();
  m->cv = Cond_new();
  if (m->dl == nullptr || m->mut == nullptr || m->cv == nullptr) {
    LOG_LOG(LOG_ERROR, "open monitor for %s failed", dl_name);
    releaseMonitor(m);
    return nullptr;
  }
  m->callback = callback;
  changeState(m, MONITOR_READY, false);
  LOG_LOG(LOG_INFO, "open monitor for %s succ", m->dl_name);
  return m;
}

bool startMonitor(Monitor *m) {
  MutexGuard guard(m->mut);
  if (m->state != MONITOR_READY) {
    LOG_LOG(LOG_ERROR, "Invalid startup status: %d", m->state);
    return false;
  }
  changeState(m, MONITOR_STARTING, false);
  /* The thread's first step takes the mutex, so it sees `thd` set. */
  m->thd = Thread_create(&m->runnable);
  if (m->thd == THREAD_NONE) {
    LOG_LOG(LOG_ERROR, "Thread creation failed");
    changeState(m, MONITOR_ERROR, true);
    return false;
  }
  LOG_LOG(LOG_INFO, "monitor->thd: %p", static_cast<void *>(m->thd));
  return true;
}

void runMonitor(void *self) {
  auto *m = static_cast<Monitor *>(self);
  {
    MutexGuard guard(m->mut);
    if (m->state != MONITOR_STARTING) {
      LOG_LOG(LOG_ERROR, "Incorrect startup status: %d", m->state);
      finish(m, MONITOR_ERROR);
      return;
    }
  }
  LOG_LOG(LOG_DEBUG, "monitor->dl_name: %s", m->dl_name);
  char list[kEnumListSize];
  ULONG size = sizeof list;
  ULONG rc = SKF_CALL(m->dl, EnumDev, kSkfPresentOnly, list, &size);
  {
    MutexGuard guard(m->mut);
    if (isAbandoned(m)) return;
    if (rc != SAR_OK) {
      LOG_LOG(LOG_ERROR, "enum device failed:%x", rc);
      finish(m, MONITOR_ERROR);
      return;
    }
    /* Refused when freeMonitor gave up waiting for the start. */
    if (m->state == MONITOR_STARTING) changeState(m, MONITOR_WAITING, true);
  }
  if (!waitEvents(m)) return;
  {
    MutexGuard guard(m->mut);
    if (isAbandoned(m)) return;
    LOG_LOG(LOG_INFO, "runMonitor getMonitorState");
    finish(m, m->state == MONITOR_CANCEL ? MONITOR_STOPPED : MONITOR_ERROR);
  }
  LOG_LOG(LOG_INFO, "runMonitor over");
}

void freeMonitor(Monitor *m) {
  if (m == nullptr) return;
  {
    MutexGuard guard(m->mut);
    if (m->state == MONITOR_STARTING) awaitStart(m);
    if (m->thd == THREAD_NONE || m->state == MONITOR_ERROR) {
      LOG_LOG(LOG_ERROR, "monitor is err, thd is %p, state is %d", static_cast<void *>(m->thd), m->state);
    } else if (m->state != MONITOR_WAITING) {
      LOG_LOG(LOG_INFO, "The current status [%d] does not require operation to be stopped, monitor->mut: %p", m->state,
              static_cast<void *>(m->mut));
    } else if (changeState(m, MONITOR_CANCEL, false)) {
      cancelWait(m);
    } else {
      LOG_LOG(LOG_DEBUG, "notify cancle request");
    }
  }
  if (m->thd != THREAD_NONE) {
    LOG_LOG(LOG_INFO, "Thread_join start %p", static_cast<void *>(m->thd));
    if (!joinOrAbandon(m)) return;
    LOG_LOG(LOG_INFO, "Thread_join over");
  }
  releaseMonitor(m);
}

uint32_t Monitor_abandonedRunning() { return abandonedRunning.load(); }
