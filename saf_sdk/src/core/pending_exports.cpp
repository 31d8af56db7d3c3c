/* Exports whose operations are not built yet: each answers 0x0A000003
 * (not supported). The ones that will use the device context or send a
 * request already stand behind the initialisation gate, which comes before
 * any argument check. */
#include "core/saf_error.h"
#include "core/saf_frame.h"
#include "saf_api.h"

namespace {

SafResultCode notBuilt() { return SAF_ERR_NOT_SUPPORTED; }

SafResultCode gatedNotBuilt() { return Saf_requireInit() ? SAF_ERR_NOT_SUPPORTED : Saf_failure(); }

}  // namespace

/* Devices and communication information. */
SafResultCode SAF_GetDevType(int32_t *) { return notBuilt(); }
SafResultCode SAF_RegDevCallback(regEvcb) { return notBuilt(); }
SafResultCode SAF_GetDevSN(void *, char *) { return gatedNotBuilt(); }
SafResultCode SAF_SaveCommInfo(void *, const char *, const uint8_t *, uint32_t) { return gatedNotBuilt(); }
SafResultCode SAF_GetCommInfo(void *, uint8_t *) { return gatedNotBuilt(); }
SafResultCode SAF_DeleteFile(void *, const char *) { return gatedNotBuilt(); }
SafResultCode SAF_GetRandom(void *, uint8_t *, uint32_t *) { return notBuilt(); }
SafResultCode SAF_EnumApp(void *, char *, uint32_t *) { return gatedNotBuilt(); }
SafResultCode SAF_GetSPMSourceInfo(LoginToken *, SPM_SOURCE_INFO *) { return gatedNotBuilt(); }
SafResultCode SAF_KeySource(int32_t *) { return gatedNotBuilt(); }
