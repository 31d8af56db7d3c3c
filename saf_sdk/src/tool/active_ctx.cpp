/* The device context in use, by medium. */
#include "tool/active_ctx.h"

#include "tool/config.h"
#include "tool/pm.h"
#include "tool/scm.h"

DevCtx getCtx() { return saf_cfg.spm_type == kSpmSoftModule ? *Scm_ctx() : PM_get(); }

bool setCtx(const DevCtx *copy) {
  // The presence manager may refuse the copy.
  if (saf_cfg.spm_type != kSpmSoftModule) return PM_set(copy);
  DevCtx *scm = Scm_ctx();
  // Skips the copy when the caller passed the soft module's context itself.
  if (scm != copy) *scm = *copy;
  return true;
}
