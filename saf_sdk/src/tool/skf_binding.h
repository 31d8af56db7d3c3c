/*
 * Calls into an SKF device library (the soft module or a hardware token's
 * library), which is loaded by name and never linked: every call resolves
 * "SKF_" + name in the library right before it is made. A library or symbol
 * that is not there gives the general failure 0x0A000001. Prototypes,
 * pointer types and records are the soft module's public header's.
 */
#ifndef KELVO_SAF_TOOL_SKF_BINDING_H
#define KELVO_SAF_TOOL_SKF_BINDING_H

#include <cstdint>

#include "mox/common/util/dl.h"
#include "saf_api.h"
#include "skf/skf.h"

/* SKF_EnumDev's first argument: present devices only. */
constexpr BOOL kSkfPresentOnly = 1;

/* What a call that answered SAR_DB_DAMAGED answers instead (tool/scm.h):
 * for the soft module's calls on an open device, the device is set aside
 * first; any other call keeps the library's code. */
ULONG Scm_damagedAnswer(void *dl, const char *symbol);

template <typename Fn, typename... Args>
ULONG Skf_invoke(void *dl, const char *symbol, Args... args) {
  void *address = dl != nullptr ? loadDlSymbol(dl, symbol) : nullptr;
  if (address == nullptr) return SAF_ERR_FAIL;
  ULONG rc = reinterpret_cast<Fn>(address)(args...);
  return rc == SAR_DB_DAMAGED ? Scm_damagedAnswer(dl, symbol) : rc;
}

/* SKF_CALL(dl, Config, SKF_CONFIG_LOG_LEVEL, &level, 4): the SKF result code
 * of the call (a damaged soft device's as Scm_damagedAnswer gives it);
 * SKF_CALL(dl, CancelWaitForDevEvent) for one without arguments. */
#define SKF_CALL(dl, name, ...) Skf_invoke<PFN_SKF_##name>((dl), "SKF_" #name __VA_OPT__(, ) __VA_ARGS__)

#endif
