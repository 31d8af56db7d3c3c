/*
 * The public header as a C11 caller sees it: every record and code, and a
 * call of each of the 19 functions. It is compiled, not run (the build's
 * test compiles it with -std=c11 -Wall -Wextra -Werror).
 */
#include <stdio.h>
#include <string.h>

#include "WujApi.h"

static void onDeviceEvent(int status, char *devName) { printf("%d %s\n", status, devName); }

int wuj_api_c_use(void) {
  APP_INFO app;
  char url[] = "https://127.0.0.1:8443";
  char keyID[128];
  char peer[] = "peer@example";
  char group[] = "group-1";
  KEYHANDLE key = NULL;
  uint8_t factor[16] = {0};
  uint8_t in[32] = {0};
  uint8_t out[64];
  uint32_t outLen = sizeof out;
  uint8_t mac[WUJ_MAC_DATA_LEN];
  uint32_t macLen = sizeof mac;
  LOCATION_INFO where;
  SpmType type = 6;
  int r = WUJ_OK;

  memset(&app, 0, sizeof app);
  strcpy(app.account, "user@example");
  strcpy(app.appID, "app1");

  r |= Wuj_Init(NULL, &app, url, type);
  r |= Wuj_CreateSessionKey(peer, keyID, &key);
  r |= Wuj_QuerySessionKey(keyID, &key);
  r |= Wuj_CreateGroupKey(group, 0, keyID, &key);
  r |= Wuj_QueryGroupKey(keyID, &key);
  r |= Wuj_Encrypt(key, 0x11, in, sizeof in, out, &outLen);
  r |= Wuj_Decrypt(key, 0x11, out, outLen, in, &outLen);
  r |= Wuj_DoEncrypt(key, factor, 0x11, in, sizeof in, out, &outLen);
  r |= Wuj_DoDecrypt(key, factor, 0x11, out, outLen, in, &outLen);
  r |= Wuj_DestroyKey(key);
  r |= Wuj_SessionKeyEncrypt(peer, in, sizeof in, out, &outLen, keyID);
  r |= Wuj_SessionKeyDecrypt(keyID, out, outLen, in, &outLen);
  r |= Wuj_GroupKeyEncrypt(group, in, sizeof in, out, &outLen, keyID);
  r |= Wuj_GroupKeyDecrypt(keyID, out, outLen, in, &outLen);
  r |= Wuj_GenMacData(peer, in, sizeof in, mac, &macLen);
  r |= Wuj_VerifyMacData(mac, macLen, in, sizeof in);
  r |= (int)Wuj_SetDeviceWaitEvent(onDeviceEvent);
  r |= Wuj_GetSpmRegistLocation(&where);
  r |= Wuj_DeInit();
  return r == WUJ_ERR_KMS_OTHER ? WUJ_ERR_TOKEN : r;
}
