/*
 * The C interface of libWujApi, the crypto-service client API: one
 * crypto-service session per process (Wuj_Init .. Wuj_DeInit), SM4 keys that
 * the key service issues, the data operations on them, MAC records, and
 * device events.
 *
 * Every function returns an int result code: WUJ_OK (0), or a code of one of
 * the families below, named by the leading hexadecimal digit. The caller
 * owns every record and buffer it passes; the library keeps no pointer to
 * them after the call and never returns memory for the caller to free. A key
 * handle stays valid until Wuj_DestroyKey releases it; Wuj_DeInit releases
 * none.
 *
 * Texts are NUL-terminated within their limits; a text that is not
 * terminated within its limit is too long (the library never reads past
 * limit + 1 bytes).
 *
 * Threads: Wuj_Init and Wuj_DeInit must not run while any other function of
 * this interface runs. The others may run on several threads at once.
 */
#ifndef KELVO_WUJ_API_H
#define KELVO_WUJ_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Marks a function of the library's C interface. */
#define WUJ_EXPORT __attribute__((visibility("default")))

/* Result codes. */
#define WUJ_OK 0
/* General and argument errors. */
#define WUJ_ERR_FAIL 0xA00001          /* general failure, also a MAC that does not match */
#define WUJ_ERR_EXCEPTION 0xA00002     /* an internal failure was caught */
#define WUJ_ERR_NOT_SUPPORTED 0xA00003 /* medium type not supported */
#define WUJ_ERR_FILE 0xA00004
#define WUJ_ERR_INVALID_HANDLE 0xA00005  /* unknown key handle, or no login */
#define WUJ_ERR_INVALID_PARAM 0xA00006   /* null pointer, bad length or mode */
#define WUJ_ERR_NOT_INITIALIZED 0xA00007 /* no session open */
#define WUJ_ERR_BUFFER_TOO_SMALL 0xA00009
#define WUJ_ERR_SKF_LIBRARY 0xA000010 /* device library missing or not loadable */
/* Device and PIN. */
#define WUJ_ERR_NO_DEVICE 0xB00001
#define WUJ_ERR_NO_APPLICATION 0xB00002
#define WUJ_ERR_PIN_INCORRECT 0xB00003
#define WUJ_ERR_PIN_LOCKED 0xB00004
#define WUJ_ERR_PIN_INVALID 0xB00005
#define WUJ_ERR_DEVICE_REMOVED 0xB00006
#define WUJ_ERR_DEVICE 0xB0FFFF /* any other device failure */
/* Network. */
#define WUJ_ERR_REPLY_UNPARSABLE 0xC00001
#define WUJ_ERR_NETWORK_TIMEOUT 0xC00002
#define WUJ_ERR_NETWORK 0xC00003
/* Key service. */
#define WUJ_ERR_KMS_SYSTEM 0xD00001
#define WUJ_ERR_KMS_NOT_ACTIVATED 0xD00002
#define WUJ_ERR_TOKEN 0xD00003     /* token check failed, expired or invalid */
#define WUJ_ERR_LOGIN_MAC 0xD00004 /* second login step refused */
#define WUJ_ERR_FILL_QUERY 0xD00005
#define WUJ_ERR_FILL_KEY_EXHAUSTED 0xD00006
#define WUJ_ERR_KEY_HASH 0xD00007
#define WUJ_ERR_GROUP_AUTH_ADDRESS 0xD00008
#define WUJ_ERR_KEY_PULL 0xD00009
#define WUJ_ERR_MEDIUM_NOT_BOUND 0xD000010
#define WUJ_ERR_MEDIUM_BOUND_TWICE 0xD000011
#define WUJ_ERR_MEDIUM_NOT_FOUND 0xD000012
#define WUJ_ERR_LOGIN_AGAIN 0xD000013 /* the library has logged in again; retry */
#define WUJ_ERR_NO_PERMISSION 0xD000014
#define WUJ_ERR_KEY_AUTHORIZATION 0xD000015
#define WUJ_ERR_KMS_PARAMETER 0xD000016
#define WUJ_ERR_PREFILL_AUTH 0xD000017
#define WUJ_ERR_KMS_OTHER 0xD00FFFF /* any other code of the key service or library */

/* A key held by the SAF library, handed through unchanged. */
typedef void *KEYHANDLE;

/* Medium type: 1 SIM key, 2 USB key, 3 TF card, 6 soft module. Wuj_Init
 * accepts 2 and 6. */
typedef int SpmType;

/* The application record of Wuj_Init, owned by the caller. */
typedef struct APP_INFO {
  char account[64];    /* the user's account at the key service; required */
  char appID[64];      /* the application id, 1 to 63 bytes, no "/", not "." or "..";
                          names the log and data folders */
  char pin[16];        /* application PIN, 8 to 15 bytes, or empty; Wuj_Init writes
                          the default PIN here for the soft module or an empty PIN */
  char authCode[2560]; /* base64 of the key service's Kyber-1024 public key */
} APP_INFO;

/* Where the medium's fill keys are registered (Wuj_GetSpmRegistLocation).
 * Each text ends in zero bytes when shorter than its field. */
typedef struct LOCATION_INFO {
  char kmsId[64];
  char reserved[64]; /* not written: keeps what the caller put there */
  char kmsName[128];
  char regionCode[64];
} LOCATION_INFO;

/* Device event (hardware media): status 1 a device was inserted, 2 removed
 * (the status as it was for an event of another kind), and the device name
 * the SAF library reported. It runs on the SAF library's device-monitor
 * thread, which waits for it before it watches for the next event; it must
 * not call Wuj_Init or Wuj_DeInit. */
typedef void (*DevEventCallback)(int status, char *devName);

/* The length of the MAC record of Wuj_GenMacData and Wuj_VerifyMacData: the
 * key id text in bytes 0..127, the MAC in bytes 128..143. */
#define WUJ_MAC_DATA_LEN 144

#ifdef __cplusplus
#define WUJ_STATIC_ASSERT(condition, message) static_assert(condition, message)
#else
#define WUJ_STATIC_ASSERT(condition, message) _Static_assert(condition, message)
#endif
WUJ_STATIC_ASSERT(sizeof(APP_INFO) == 2704, "APP_INFO is 2704 bytes");
WUJ_STATIC_ASSERT(offsetof(APP_INFO, account) == 0, "account at 0");
WUJ_STATIC_ASSERT(offsetof(APP_INFO, appID) == 64, "appID at 64");
WUJ_STATIC_ASSERT(offsetof(APP_INFO, pin) == 128, "pin at 128");
WUJ_STATIC_ASSERT(offsetof(APP_INFO, authCode) == 144, "authCode at 144");
WUJ_STATIC_ASSERT(sizeof(LOCATION_INFO) == 320, "LOCATION_INFO is 320 bytes");
WUJ_STATIC_ASSERT(offsetof(LOCATION_INFO, kmsId) == 0, "kmsId at 0");
WUJ_STATIC_ASSERT(offsetof(LOCATION_INFO, kmsName) == 128, "kmsName at 128");
WUJ_STATIC_ASSERT(offsetof(LOCATION_INFO, regionCode) == 256, "regionCode at 256");
WUJ_STATIC_ASSERT(sizeof(KEYHANDLE) == sizeof(void *), "KEYHANDLE is a pointer");
WUJ_STATIC_ASSERT(sizeof(SpmType) == sizeof(int), "SpmType is an int");

/* Session. reserved is not used and may be NULL; qdnsUrl is the key-address
 * service, "https://" host ":" port, at most 128 bytes. */
WUJ_EXPORT int Wuj_Init(void *reserved, APP_INFO *appInfo, char *qdnsUrl, SpmType type);
WUJ_EXPORT int Wuj_DeInit(void);

/* Keys. keyID buffers of the create functions hold at least 128 bytes; a
 * peer account or group id has 1 to 64 bytes, a key id 1 to 128; authMode
 * is 0 or 1. */
WUJ_EXPORT int Wuj_CreateSessionKey(char *peerInfo, char *keyID, KEYHANDLE *keyHandle);
WUJ_EXPORT int Wuj_QuerySessionKey(char *keyID, KEYHANDLE *keyHandle);
WUJ_EXPORT int Wuj_CreateGroupKey(char *groupID, int authMode, char *keyID, KEYHANDLE *keyHandle);
WUJ_EXPORT int Wuj_QueryGroupKey(char *keyID, KEYHANDLE *keyHandle);
WUJ_EXPORT int Wuj_DestroyKey(KEYHANDLE keyHandle);

/* Data. mode: low nibble padding (0 none, 1 PKCS#7), high nibble chaining
 * (0 SM4-ECB, 1 SM4-CBC); only 0x00, 0x01, 0x10 and 0x11. CBC always runs
 * under the library's fixed IV, so put 16 random bytes before a plaintext.
 * outLen: the capacity of out on entry (at least inLen + 16 to encrypt,
 * inLen to decrypt), the bytes written on success. factor: 16 bytes. */
WUJ_EXPORT int Wuj_Encrypt(KEYHANDLE keyHandle, int mode, uint8_t *in, uint32_t inLen, uint8_t *out, uint32_t *outLen);
WUJ_EXPORT int Wuj_Decrypt(KEYHANDLE keyHandle, int mode, uint8_t *in, uint32_t inLen, uint8_t *out, uint32_t *outLen);
WUJ_EXPORT int Wuj_DoEncrypt(KEYHANDLE keyHandle, uint8_t *factor, int mode, uint8_t *in, uint32_t inLen, uint8_t *out,
                             uint32_t *outLen);
WUJ_EXPORT int Wuj_DoDecrypt(KEYHANDLE keyHandle, uint8_t *factor, int mode, uint8_t *in, uint32_t inLen, uint8_t *out,
                             uint32_t *outLen);

/* A key fetched, used once with mode 0x11 and released. The encrypting
 * forms write the new key id into keyID (at least 128 bytes). */
WUJ_EXPORT int Wuj_SessionKeyEncrypt(char *peerAccount, uint8_t *in, uint32_t inLen, uint8_t *out, uint32_t *outLen,
                                     char *keyID);
WUJ_EXPORT int Wuj_SessionKeyDecrypt(char *keyID, uint8_t *in, uint32_t inLen, uint8_t *out, uint32_t *outLen);
WUJ_EXPORT int Wuj_GroupKeyEncrypt(char *groupID, uint8_t *in, uint32_t inLen, uint8_t *out, uint32_t *outLen,
                                   char *keyID);
WUJ_EXPORT int Wuj_GroupKeyDecrypt(char *keyID, uint8_t *in, uint32_t inLen, uint8_t *out, uint32_t *outLen);

/* MAC records over user data, under a new session key for the peer.
 * macDataLen: at least WUJ_MAC_DATA_LEN on entry, WUJ_MAC_DATA_LEN after. */
WUJ_EXPORT int Wuj_GenMacData(char *peerInfo, uint8_t *userData, uint32_t userDataLen, uint8_t *macData,
                              uint32_t *macDataLen);
WUJ_EXPORT int Wuj_VerifyMacData(uint8_t *macData, uint32_t macDataLen, uint8_t *userData, uint32_t userDataLen);

/* Device events of hardware media: callback replaces any earlier one. The
 * registration lasts until Wuj_DeInit (or a failed Wuj_Init): register after
 * each successful Wuj_Init. */
WUJ_EXPORT int32_t Wuj_SetDeviceWaitEvent(DevEventCallback callback);
/* Needs an open session. */
WUJ_EXPORT int Wuj_GetSpmRegistLocation(LOCATION_INFO *info);

#ifdef __cplusplus
}
#endif

#endif
