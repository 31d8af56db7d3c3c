/*
 * The binding of the soft module (medium 6): starting the filling context,
 * opening the first device, application and container, and the clean-up at
 * SAF_Finalize. Each function returns true, or false with the per-thread
 * error code set.
 */
#ifndef KELVO_SAF_TOOL_SCM_H
#define KELVO_SAF_TOOL_SCM_H

#include "tool/dev_ctx.h"

bool Scm_init();
bool Scm_open();
void Scm_cleanup();

/* The soft module's one device context (no lock: the client API serialises
 * the calls that touch it). */
DevCtx *Scm_ctx();

#endif
