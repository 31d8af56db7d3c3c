/* The soft-module binding. Until the filling is built no device is ever
 * found: the library initialises and reports 0x0A000061, as on a first run. */
#include "tool/scm.h"

#include "core/saf_error.h"

namespace {

DevCtx scm;

}  // namespace

DevCtx *Scm_ctx() { return &scm; }

bool Scm_init() { return Saf_fail(SAF_ERR_NO_DEVICE); }

bool Scm_open() { return Saf_fail(SAF_ERR_NO_DEVICE); }

void Scm_cleanup() { cleanCtx(&scm); }
