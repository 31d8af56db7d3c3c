/*
 * The per-thread error code as the SDK uses it: inner functions store a
 * result code and return false (or null); an export returns the code its
 * failing step left. No export clears the code on entry.
 */
#ifndef KELVO_SAF_CORE_SAF_ERROR_H
#define KELVO_SAF_CORE_SAF_ERROR_H

#include <cstdint>

#include "mox/common/lang/thread_local.h"
#include "saf_api.h"

/* Stores `code` as the calling thread's error code; returns false. */
inline bool Saf_fail(uint32_t code) {
  *_usr_err() = static_cast<int32_t>(code);
  return false;
}

inline uint32_t Saf_lastError() { return static_cast<uint32_t>(*_usr_err()); }

/* What an export returns after a failed step: the step's code. A step that
 * set none (a lookup, a write that is only logged) still fails, as
 * 0x0A000001: a failure never reads as success. */
inline SafResultCode Saf_failure() {
  uint32_t code = Saf_lastError();
  return code != SAF_OK ? code : SAF_ERR_FAIL;
}

#endif
