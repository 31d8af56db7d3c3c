/* Session and group keys and their handles: SAF_JwDestoryKey. */
#include "saf_api.h"
#include "tool/key_handle.h"

SafResultCode SAF_JwDestoryKey(KEYHANDLE key) {
  if (key == nullptr || !KeyHandle_destroy(key)) return SAF_ERR_INVALID_HANDLE;
  return SAF_OK;
}
