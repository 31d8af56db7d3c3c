/*
 * Device monitors: one thread per hardware device library, waiting in the
 * library's SKF_WaitForDevEvent and handing insertions (1) and removals (2)
 * to a callback, the presence manager's PM_onEvent.
 *
 * A monitor goes new (0) -> ready (1, made) -> starting (2, thread
 * started) -> waiting (3, devices listed) -> cancel requested (4, being
 * stopped) -> stopped (5), or to error (6) from any state before 5. Its
 * state is guarded by its own mutex; every change the thread makes is
 * broadcast on its condition, so that freeMonitor's waits end as soon as
 * the thread moves.
 *
 * freeMonitor gives up a thread that a library holds for good (a wait that
 * ignores the cancel, an enumeration that never returns): the thread is
 * detached and its monitor kept for ever, and once the library lets it go
 * it ends without calling back.
 */
#ifndef KELVO_SAF_TOOL_DEV_MONITOR_H
#define KELVO_SAF_TOOL_DEV_MONITOR_H

#include <cstdint>

#include "mox/common/lang/thread.h"
#include "tool/config.h"

enum MonitorState : int32_t {
  MONITOR_NEW = 0,
  MONITOR_READY = 1,
  MONITOR_STARTING = 2,
  MONITOR_WAITING = 3,
  MONITOR_CANCEL = 4,
  MONITOR_STOPPED = 5,
  MONITOR_ERROR = 6
};

/* The device events a monitor hands on; a library's other values are
 * dropped. */
enum DevEvent : uint32_t { DEV_EVENT_INSERTED = 1, DEV_EVENT_REMOVED = 2 };

/* Device name (at most 31 characters), event (1 or 2), library handle.
 * Called on the monitor thread with the monitor's mutex held. */
typedef void (*MonitorCallback)(const char *name, uint32_t event, void *dl);

struct Monitor {
  Runnable runnable; /* its operation is runMonitor; first member */
  char dl_name[kSafDevLibNameSize];
  Thread thd; /* THREAD_NONE until started and after the join */
  Mutex *mut;
  Cond *cv;
  void *dl;
  int32_t state; /* MonitorState, under mut */
  MonitorCallback callback;
  /* Under mut. `done`: the thread took its last look at the monitor and
   * only returns. `abandoned`: freeMonitor gave the thread up. */
  bool done;
  bool abandoned;
  Monitor *next_abandoned;
};

/* Loads the library and makes a ready monitor; NULL on failure. */
Monitor *newMonitor(const char *dl_name, MonitorCallback callback);
/* Starts the thread of a ready monitor. */
bool startMonitor(Monitor *m);
/* The thread body (the Runnable operation), `self` being the monitor. */
void runMonitor(void *self);
/* A change along the allowed transitions, logged; a refused one is logged
 * as illegal and returns false. */
bool changeState(Monitor *m, int32_t state, bool broadcast);
/* Stops the thread, joins it and frees the monitor; a thread still held
 * by its library 2 s after the stop is given up instead. NULL: nothing. */
void freeMonitor(Monitor *m);

/* Threads freeMonitor gave up that have not yet ended. */
uint32_t Monitor_abandonedRunning();

#endif
