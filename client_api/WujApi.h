/*
 * The C interface of libWujApi, the crypto-service client API: the records
 * a caller passes in. (The exported functions follow.)
 */
#ifndef KELVO_WUJ_API_H
#define KELVO_WUJ_API_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A key held by the SAF library, handed through unchanged. */
typedef void *KEYHANDLE;

/* Medium type: 1 SIM key, 2 USB key, 3 TF card, 6 soft module. */
typedef int SpmType;

/* The application record of Wuj_Init, owned by the caller; texts are
 * NUL-terminated within their fields. */
typedef struct APP_INFO {
  char account[64];    /* the user's account at the key service */
  char appID[64];      /* the application id; names the log and data folders */
  char pin[16];        /* application PIN, 8 to 15 bytes, or empty */
  char authCode[2560]; /* base64 of the key service's Kyber-1024 public key */
} APP_INFO;

#ifdef __cplusplus
#define WUJ_STATIC_ASSERT(condition, message) static_assert(condition, message)
#else
#define WUJ_STATIC_ASSERT(condition, message) _Static_assert(condition, message)
#endif
WUJ_STATIC_ASSERT(sizeof(APP_INFO) == 2704, "APP_INFO is 2704 bytes");
WUJ_STATIC_ASSERT(offsetof(APP_INFO, appID) == 64, "appID at 64");
WUJ_STATIC_ASSERT(offsetof(APP_INFO, pin) == 128, "pin at 128");
WUJ_STATIC_ASSERT(offsetof(APP_INFO, authCode) == 144, "authCode at 144");

#ifdef __cplusplus
}
#endif

#endif
