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

/* Login and token. */
SafResultCode SAF_JwLogin(void *, JwAppInfo *, JwAuthInfo *, LoginToken **, int32_t *, char *, uint32_t *) {
  return gatedNotBuilt();
}
SafResultCode SAF_JwLogout(LoginToken *) { return gatedNotBuilt(); }
SafResultCode SAF_JwTokenExpire(LoginToken *, int32_t *) { return notBuilt(); }
SafResultCode SAF_JwSPMKeyInfo(LoginToken *, JwKeyInfo *) { return notBuilt(); }
SafResultCode SAF_JwGetCspId(LoginToken *, char *, uint32_t) { return gatedNotBuilt(); }

/* Session and group keys. */
SafResultCode SAF_JwCreateSessionKey(LoginToken *, JwAppInfo *, uint32_t, char *, uint32_t, KEYHANDLE *) {
  return gatedNotBuilt();
}
SafResultCode SAF_JwQuerySessionKey(LoginToken *, const char *, KEYHANDLE *) { return gatedNotBuilt(); }
SafResultCode SAF_JwCreateGroupKey(LoginToken *, int32_t, uint32_t, char *, uint32_t, const char *, KEYHANDLE *) {
  return gatedNotBuilt();
}
SafResultCode SAF_JwQueryGroupKey(LoginToken *, const char *, KEYHANDLE *) { return gatedNotBuilt(); }

/* Operations on a key handle. */
SafResultCode SAF_GenMacData(LoginToken *, JwAppInfo *, const uint8_t *, uint32_t, uint8_t *, int32_t *) {
  return gatedNotBuilt();
}
SafResultCode SAF_VerifyMacData(LoginToken *, const uint8_t *, uint32_t, const uint8_t *, uint32_t) {
  return gatedNotBuilt();
}
