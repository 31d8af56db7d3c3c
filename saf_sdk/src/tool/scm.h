/*
 * The binding of the soft module (medium 6): starting the filling context,
 * opening the first device, application and container, and the clean-up at
 * SAF_Finalize. Each function returns true, or false with the per-thread
 * error code set.
 */
#ifndef KELVO_SAF_TOOL_SCM_H
#define KELVO_SAF_TOOL_SCM_H

bool Scm_init();
bool Scm_open();
void Scm_cleanup();

#endif
