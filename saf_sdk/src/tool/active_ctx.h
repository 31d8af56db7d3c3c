/*
 * The device context in use: the soft module's one context (Scm_ctx,
 * tool/scm.h) for medium 6, the presence manager's (PM_get, tool/pm.h) for
 * the hardware media. The operations above the device work on a copy and
 * write it back; the device steps themselves are in tool/dev_ctx.h.
 */
#ifndef KELVO_SAF_TOOL_ACTIVE_CTX_H
#define KELVO_SAF_TOOL_ACTIVE_CTX_H

#include "tool/dev_ctx.h"

/* A copy of the current context: the soft module's (Scm_ctx) or the
 * presence manager's (PM_get, under its mutex for the copy only). */
DevCtx getCtx();
/* Writes a copy back: the soft module always takes it; the presence manager
 * refuses a copy of a device that was replaced meanwhile (0x0A000062). */
bool setCtx(const DevCtx *copy);

/* A copy of the current context whose PIN is wiped when it goes; refresh()
 * takes a fresh one. */
class CtxCopy : public DevCtxCopy {
 public:
  CtxCopy() : DevCtxCopy(getCtx) {}
};

#endif
