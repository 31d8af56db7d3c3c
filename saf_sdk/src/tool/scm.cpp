/* The soft-module binding. Until it is built no device is ever found: the
 * library initialises and reports 0x0A000061, as on a first run. */
#include "tool/scm.h"

#include "core/saf_error.h"

bool Scm_init() { return Saf_fail(SAF_ERR_NO_DEVICE); }

bool Scm_open() { return Saf_fail(SAF_ERR_NO_DEVICE); }

void Scm_cleanup() {}
