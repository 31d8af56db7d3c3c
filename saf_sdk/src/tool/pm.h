/*
 * The presence manager of hardware media (types 1 to 5): device libraries,
 * the current device and its monitors. Functions returning bool give false
 * with the per-thread error code set.
 */
#ifndef KELVO_SAF_TOOL_PM_H
#define KELVO_SAF_TOOL_PM_H

bool PM_init();
bool PM_open();
/* From now on device events are ignored. */
void PM_NotifyFinsh();
void PM_cleanup();

#endif
