/*
 * Calls into an SKF device library (the soft module or a hardware token's
 * library), which is loaded by name and never linked: every call resolves
 * "SKF_" + name in the library right before it is made. A library or symbol
 * that is not there gives the general failure 0x0A000001.
 */
#ifndef KELVO_SAF_TOOL_SKF_BINDING_H
#define KELVO_SAF_TOOL_SKF_BINDING_H

#include <cstdint>

#include "mox/common/util/dl.h"
#include "saf_api.h"

/* Until the soft module's public header is shared: the one SKF function the
 * frame calls. Declared only, never defined here; the call goes through the
 * resolved address. */
extern "C" uint32_t SKF_Config(int type, const void *data, uint32_t length);
constexpr int kSkfConfigLogDir = 0;
constexpr int kSkfConfigDataPrefix = 1;
constexpr int kSkfConfigLogLevel = 2;

template <typename Fn, typename... Args>
uint32_t Skf_invoke(void *dl, const char *symbol, Args... args) {
  void *address = dl != nullptr ? loadDlSymbol(dl, symbol) : nullptr;
  if (address == nullptr) return SAF_ERR_FAIL;
  return reinterpret_cast<Fn>(address)(args...);
}

/* SKF_CALL(dl, Config, 2, &level, 4): the SKF result code of the call. */
#define SKF_CALL(dl, name, ...) Skf_invoke<decltype(&::SKF_##name)>((dl), "SKF_" #name, __VA_ARGS__)

#endif
