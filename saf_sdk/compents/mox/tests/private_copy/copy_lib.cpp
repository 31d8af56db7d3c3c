/* A library holding its own copy of mox; COPY_PREFIX names its interface. */
#include <cstdint>

#include "mox/common/lang/thread_local.h"
#include "mox/common/util/handle_table.h"

// CAT goes through CAT2 so that COPY_PREFIX is expanded before pasting: with COPY_PREFIX defined
// as MoxCopyA, FN(error) becomes MoxCopyA_error, one of the names the test declares.
#define CAT2(a, b) a##_##b
#define CAT(a, b) CAT2(a, b)
#define FN(name) CAT(COPY_PREFIX, name)
#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT void FN(setError)(int32_t code) { *_usr_err() = code; }

EXPORT int32_t FN(error)(void) { return *_usr_err(); }

EXPORT uint64_t FN(newHandle)(uintptr_t value) {
  return Handle_new(reinterpret_cast<void *>(value), nullptr, nullptr, 1);
}

// This reads with the same last argument, 1, that newHandle creates with; a handle from the other
// copy's table reads here as 0.
EXPORT uintptr_t FN(handleValue)(uint64_t handle) { return reinterpret_cast<uintptr_t>(Handle_value(handle, 1)); }

EXPORT void *FN(storage)(void) { return Local_storage(); }
