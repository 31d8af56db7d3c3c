/*
 * The C interface of libKelvoSafApi, the SAF crypto-service library: start
 * and end of the library, login and token, session and group keys, the
 * operations on a key handle, the filling of the soft module, the device
 * and communication-info exports, and the texts of the result codes.
 *
 * Every function but sar_error returns a SafResultCode: 0 on success, else
 * one of the codes below (or a code a device library or the key service
 * reported). The caller owns every record and buffer it passes; the library
 * never returns memory for the caller to free. Key handles are released
 * with SAF_JwDestoryKey, login tokens with SAF_JwLogout.
 *
 * The records keep the layouts their peers rely on; their sizes are checked
 * at compile time below.
 */
#ifndef KELVO_SAF_API_H
#define KELVO_SAF_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Marks a function of the library's C interface. */
#define SAF_EXPORT __attribute__((visibility("default")))

typedef uint32_t SafResultCode;

/* Result codes the library raises itself. The rest of the range
 * (0x0A000001..0x0A0000D3) reaches callers from device libraries or from the
 * key service's code table; sar_error gives the text of each. */
#define SAF_OK 0x00000000u
#define SAF_ERR_FAIL 0x0A000001u           /* general failure */
#define SAF_ERR_FILL_KEY_SLICE 0x0A000002u /* fill-key slice refused */
#define SAF_ERR_NOT_SUPPORTED 0x0A000003u  /* only the soft module, or not built */
#define SAF_ERR_INVALID_HANDLE 0x0A000005u
#define SAF_ERR_INVALID_PARAM 0x0A000006u
#define SAF_ERR_NOT_INITIALIZED 0x0A00000Cu /* not initialised, or no device */
#define SAF_ERR_MEMORY 0x0A00000Eu
#define SAF_ERR_DATA_TOO_LONG 0x0A000011u /* communication value too long */
#define SAF_ERR_BUFFER_TOO_SMALL 0x0A000020u
#define SAF_ERR_EMPTY_TOKEN 0x0A00002Du
#define SAF_ERR_COMM_INFO_EXISTS 0x0A000036u
#define SAF_ERR_TOKEN_EXPIRED 0x0A000046u
#define SAF_ERR_FILL_KEY_EXHAUSTED 0x0A000049u
#define SAF_ERR_FILLING_FAILED 0x0A00004Bu
#define SAF_ERR_KEY_TAG 0x0A000054u   /* key-tag check failed */
#define SAF_ERR_LOGIN_MAC 0x0A000058u /* login MAC mismatch */
#define SAF_ERR_REPLY_UNPARSABLE 0x0A000059u
#define SAF_ERR_NETWORK 0x0A00005Au
#define SAF_ERR_NETWORK_TIMEOUT 0x0A00005Bu
#define SAF_ERR_KEY_SERVICE 0x0A00005Cu /* unmapped key-service code */
#define SAF_ERR_CONFIG 0x0A00005Du      /* configuration refused */
#define SAF_ERR_NO_DEVICE 0x0A000061u
#define SAF_ERR_DEVICE_CHANGED 0x0A000062u

/* Medium types (SpmType) of SAF_Initialize. */
#define SAF_SPM_SIM_KEY 1u
#define SAF_SPM_USB_KEY 2u
#define SAF_SPM_TF_CARD 3u
#define SAF_SPM_SOFT_MODULE 6u

/* Algorithm ids of SAF_JwEncrypt and SAF_JwDecrypt, and their padding. */
#define SAF_ALG_SM4_ECB 0x00000401u
#define SAF_ALG_SM4_CBC 0x00000402u
#define SAF_ALG_SM4_CTR 0x00000420u
#define SAF_PADDING_NONE 0u
#define SAF_PADDING_PKCS7 1u

/* SAF_GetVersion's value, 2.3.0. */
#define SAF_VERSION 0x00020300u

/* Argument of SAF_Initialize, read once: three NUL-terminated texts (an
 * empty log or data directory takes its default under HOME). */
typedef struct SafInitConfig {
  char log_prefix[256];  /* log directory */
  char data_prefix[256]; /* data directory */
  char server_url[256];  /* key-address service: scheme, host and port */
} SafInitConfig;

#pragma pack(push, 1)

/* An application or a peer, for the login and the key requests. */
typedef struct JwAppInfo {
  uint32_t type;
  char account[64]; /* the user's account; the peer in key requests */
  char phone[16];
  char imei[256];
  char reserved[32]; /* never read */
  char appId[64];
  uint8_t firstLoginFlag; /* sent as "firstLoginFlag": true when not 0 */
} JwAppInfo;

/* The device application the login opens. For the soft module the library
 * overwrites appName and pin with its own values. */
typedef struct JwAuthInfo {
  uint32_t type;
  char appName[17];
  char pin[16];
} JwAuthInfo;

#pragma pack(pop)

/* Fill-key usage (SAF_JwSPMKeyInfo). */
typedef struct JwKeyInfo {
  char blockId[128]; /* left empty */
  char source[256];  /* left empty */
  uint32_t total;    /* bytes of fill key */
  uint32_t used;     /* bytes consumed */
} JwKeyInfo;

/* Argument of SAF_PullKey. */
typedef struct PullKeyInfo {
  uint32_t keyLen; /* fill length in bytes; 0 means 1048576 */
  char account[64];
  char appId[64];
  char authCode[2560]; /* base64 of the key service's Kyber-1024 public key */
} PullKeyInfo;

/* The key service's record of the medium (SAF_GetSPMSourceInfo). */
typedef struct SPM_SOURCE_INFO {
  char kmsId[64];
  char kmsName[128];
  char regionCode[64];
} SPM_SOURCE_INFO;

/* The MAC record of SAF_GenMacData and SAF_VerifyMacData: the key id text
 * without terminator (a reader stops at the first NUL within the 128
 * bytes), then the 16-byte MAC. Passed as a 144-byte buffer. */
typedef struct MacData {
  char keyId[128];
  uint8_t mac[16];
} MacData;
#define SAF_MAC_DATA_LEN 144u

/* An SM2 public key, big-endian coordinates. */
typedef struct JwPubKey {
  uint8_t x[32];
  uint8_t y[32];
} JwPubKey;

/* A key held by the library; never dereferenced by the caller. */
typedef void *KEYHANDLE;

/* A login token, made by SAF_JwLogin and released by SAF_JwLogout; its
 * content is private to the library. */
typedef struct LoginToken LoginToken;

/* Device-event callback (hardware media): device name, event 1 inserted or
 * 2 removed. Called on the library's device-monitor thread. */
typedef void (*regEvcb)(char *name, uint32_t event);

#ifdef __cplusplus
#define SAF_STATIC_ASSERT(condition, message) static_assert(condition, message)
#else
#define SAF_STATIC_ASSERT(condition, message) _Static_assert(condition, message)
#endif
SAF_STATIC_ASSERT(sizeof(SafInitConfig) == 768, "SafInitConfig is 768 bytes");
SAF_STATIC_ASSERT(sizeof(JwAppInfo) == 437, "JwAppInfo is 437 bytes, packed");
SAF_STATIC_ASSERT(sizeof(JwAuthInfo) == 37, "JwAuthInfo is 37 bytes, packed");
SAF_STATIC_ASSERT(sizeof(JwKeyInfo) == 392, "JwKeyInfo is 392 bytes");
SAF_STATIC_ASSERT(sizeof(PullKeyInfo) == 2692, "PullKeyInfo is 2692 bytes");
SAF_STATIC_ASSERT(sizeof(SPM_SOURCE_INFO) == 256, "SPM_SOURCE_INFO is 256 bytes");
SAF_STATIC_ASSERT(sizeof(MacData) == SAF_MAC_DATA_LEN, "the MAC record is 144 bytes");
SAF_STATIC_ASSERT(sizeof(JwPubKey) == 64, "JwPubKey is 64 bytes");

/* Start and end, options, version, result texts. */
SAF_EXPORT SafResultCode SAF_Initialize(void **appHandle, uint32_t spmType, SafInitConfig *config);
SAF_EXPORT SafResultCode SAF_Finalize(void *appHandle);
SAF_EXPORT SafResultCode SAF_GetVersion(uint32_t *version);
SAF_EXPORT SafResultCode SAF_JwCustom(const char *option, const char *value);
SAF_EXPORT SafResultCode SAF_SetProxyServer(const char *proxyUrl, const char *user, const char *userAndPassword);
/* The fixed Chinese text of a result code; "未知错误" for a code not in the
 * table. Usable from any thread, before initialisation too. */
SAF_EXPORT const char *sar_error(int32_t code);

/* Login and token. */
SAF_EXPORT SafResultCode SAF_JwLogin(void *appHandle, JwAppInfo *app, JwAuthInfo *auth, LoginToken **token,
                                     int32_t *validity, char *accessText, uint32_t *accessTextLen);
SAF_EXPORT SafResultCode SAF_JwLogout(LoginToken *token);
SAF_EXPORT SafResultCode SAF_JwTokenExpire(LoginToken *token, int32_t *secondsLeft);
SAF_EXPORT SafResultCode SAF_JwSPMKeyInfo(LoginToken *token, JwKeyInfo *out);
SAF_EXPORT SafResultCode SAF_JwGetCspId(LoginToken *token, char *out, uint32_t outSize);

/* Session and group keys. */
SAF_EXPORT SafResultCode SAF_JwCreateSessionKey(LoginToken *token, JwAppInfo *peer, uint32_t ignored, char *keyIdOut,
                                                uint32_t keyIdSize, KEYHANDLE *keyOut);
SAF_EXPORT SafResultCode SAF_JwQuerySessionKey(LoginToken *token, const char *keyId, KEYHANDLE *keyOut);
SAF_EXPORT SafResultCode SAF_JwCreateGroupKey(LoginToken *token, int32_t auth, uint32_t ignored, char *keyIdOut,
                                              uint32_t keyIdSize, const char *groupId, KEYHANDLE *keyOut);
SAF_EXPORT SafResultCode SAF_JwQueryGroupKey(LoginToken *token, const char *keyId, KEYHANDLE *keyOut);
SAF_EXPORT SafResultCode SAF_JwDestoryKey(KEYHANDLE key);

/* Operations on a key handle. */
SAF_EXPORT SafResultCode SAF_JwEncrypt(KEYHANDLE key, uint32_t alg, uint32_t padding, const uint8_t *iv, uint32_t ivLen,
                                       const uint8_t *in, uint32_t inLen, uint8_t *out, uint32_t *outLen);
SAF_EXPORT SafResultCode SAF_JwDecrypt(KEYHANDLE key, uint32_t alg, uint32_t padding, const uint8_t *iv, uint32_t ivLen,
                                       const uint8_t *in, uint32_t inLen, uint8_t *out, uint32_t *outLen);
SAF_EXPORT SafResultCode SAF_DoEncrypt(KEYHANDLE key, const uint8_t factor[16], uint8_t mode, const uint8_t *in,
                                       uint32_t inLen, uint8_t *out, uint32_t *outLen);
SAF_EXPORT SafResultCode SAF_DoDecrypt(KEYHANDLE key, const uint8_t factor[16], uint8_t mode, const uint8_t *in,
                                       uint32_t inLen, uint8_t *out, uint32_t *outLen);
SAF_EXPORT SafResultCode SAF_JwCalcHMAC(KEYHANDLE key, int32_t number, const char *text, uint8_t out[32],
                                        uint32_t *outLen);
SAF_EXPORT SafResultCode SAF_JwSM3HMAC(KEYHANDLE key, const uint8_t *data, uint32_t len, uint8_t out[32],
                                       uint32_t *outLen);
SAF_EXPORT SafResultCode SAF_GenMacData(LoginToken *token, JwAppInfo *peer, const uint8_t *data, uint32_t len,
                                        uint8_t macData[144], int32_t *macDataLen);
SAF_EXPORT SafResultCode SAF_VerifyMacData(LoginToken *token, const uint8_t *macData, uint32_t macDataLen,
                                           const uint8_t *data, uint32_t len);
SAF_EXPORT SafResultCode SAF_JwExportSessionKey(KEYHANDLE key, const char *org, uint8_t *out, uint8_t digest[32]);
SAF_EXPORT SafResultCode SAF_JwExportCipherKey(KEYHANDLE key, const JwPubKey *pub, uint8_t *out, uint32_t *outLen);

/* Filling of the soft module. */
SAF_EXPORT SafResultCode SAF_PullKey(const PullKeyInfo *info);

/* Devices and communication information. */
SAF_EXPORT SafResultCode SAF_GetDevType(int32_t *type);
SAF_EXPORT SafResultCode SAF_RegDevCallback(regEvcb callback);
SAF_EXPORT SafResultCode SAF_GetDevSN(void *appHandle, char *serial);
SAF_EXPORT SafResultCode SAF_SaveCommInfo(void *appHandle, const char *value, const uint8_t *bytes_hash,
                                          uint32_t hash_len);
SAF_EXPORT SafResultCode SAF_GetCommInfo(void *appHandle, uint8_t *value);
SAF_EXPORT SafResultCode SAF_DeleteFile(void *appHandle, const char *name);
SAF_EXPORT SafResultCode SAF_GetRandom(void *appHandle, uint8_t *out, uint32_t *outLen);
SAF_EXPORT SafResultCode SAF_EnumApp(void *appHandle, char *names, uint32_t *size);
SAF_EXPORT SafResultCode SAF_GetSPMSourceInfo(LoginToken *token, SPM_SOURCE_INFO *info);
SAF_EXPORT SafResultCode SAF_KeySource(int32_t *source);

#ifdef __cplusplus
}
#endif

#endif
