/*
 * The client side of the key management service and of the key-address
 * service: seven JSON requests over the key-service transport (network/
 * net.h), the reply envelope {"code", "msg", "data"}, and the parsers that
 * turn a reply into a fixed record. Service codes other than 200 are mapped
 * through kms_err_table (network/kms_err.h).
 *
 * Each request returns true with its record filled (zeroed first, texts
 * NUL-terminated), or false with the per-thread error code set:
 *   0x0A000001  no trace or span id
 *   0x0A00005A, 0x0A00005B, 0x0A000059  the transport's failures
 *   0x0A000059  no "code", a negative code, or a reply its parser refuses
 *               (a member missing, of another type, a text longer than its
 *               field, a hex text of another length)
 *   the mapped code for a service code other than 200
 * The caller names the device (its serial, sent as "spmId") and the key
 * service's base address for it (tool/qdns.h finds it); a null address
 * means the caller's lookup failed, and the request fails with the code the
 * lookup left. Requests made with a login token carry its access text as
 * "Authorization", unchanged and never logged. Whether a failure asks the
 * device to join again (kKmsRejoin) is the caller's to act on.
 */
#ifndef KELVO_SAF_NETWORK_KMS_H
#define KELVO_SAF_NETWORK_KMS_H

#include <cstdint>

#include <jansson.h>

#include "core/saf_error.h"
#include "saf_api.h"

/* "decKeyAlg" names (alg_map); any other name is kKmsAlgUnknown. */
constexpr uint32_t kKmsAlgSm2 = 0x00020400;
constexpr uint32_t kKmsAlgSm4Ecb = 0x00000401;
constexpr uint32_t kKmsAlgSm4Cbc = 0x00000402;
constexpr uint32_t kKmsAlgXor = 0x00001000;
constexpr uint32_t kKmsAlgUnknown = 0xFFFFFFFF;
uint32_t alg_map(const char *name);

/* keyType of the key requests. */
constexpr uint32_t kKmsSessionKey = 1;
constexpr uint32_t kKmsGroupKey = 2;
/* "auth" of a new session key. */
constexpr int32_t kKmsSessionAuth = 1;

/* The key service asks the device to join again: the caller fetches the
 * key-address entry anew (rejoinQdns, tool/qdns.h). */
constexpr uint32_t kKmsRejoin = 0x0A000063;

/* The device a request is about and where it goes. */
struct KmsDevice {
  const char *baseUrl; /* without a trailing "/"; null: no address found */
  const char *serial;
};

struct KmsQdnsResp {
  char msg[1024];
  char kmsUrl[256];   /* without one trailing "/" */
  int32_t dataSource; /* 1 or 2; any other value 0 */
};

struct KmsAuth1Resp {
  char msg[256];
  char keyTag[32]; /* a whole decimal number that fits 32 bits */
  uint32_t tag;    /* its bit pattern, as the fill-key head holds tags */
  uint32_t keySn;
  uint8_t randomB[16];
};

struct KmsAuth2Resp {
  char msg[256];
  char accessToken[1024]; /* a secret: the caller wipes the record */
  uint32_t expire;        /* seconds */
  char keyTag[32];
  uint32_t tag;
  uint8_t randomA[16];
  uint8_t randomB[16];
  uint8_t macBA[16];
};

struct KmsKeyResp {
  char msg[1024];
  char keyId[128];    /* at most 127 characters */
  char decKeyTag[64]; /* the number as decimal text */
  uint32_t tag;       /* its bit pattern */
  uint32_t decKeySn;
  uint32_t decKeyAlg; /* alg_map of "decKeyAlg" */
  uint8_t keyHash[32];
  uint8_t keyCipher[256];
  uint32_t cipherLen; /* bytes decoded from "keyCipher" */
};

struct KmsIdResp {
  char msg[1024];
  char id[16]; /* decimal text of the number in "data" */
};

/* Key-address lookup at kms_addr_url. The soft module sends {"spmId":
 * serial, "type": 2}, or without a serial {"account": pull_account,
 * "appId": pull_app_id, "type": 2}; other media {"spmId": serial}, and
 * without a serial nothing (0x0A00000C). */
bool KMS_qdns(const char *serial, KmsQdnsResp *resp);

/* Login, first step: "requestSn" (32 lowercase hex digits), "spmId" (the
 * device serial), "account", "appId" (of `app`), "spmType". */
bool KMS_auth1(const KmsDevice *device, const JwAppInfo *app, const char *requestSn, KmsAuth1Resp *resp);

/* Login, second step: the first step's requestSn, randomA and macAB (16
 * bytes each), the first reply's randomB and keySn. */
bool KMS_auth2(const KmsDevice *device, const JwAppInfo *app, const char *requestSn, const uint8_t randomA[16],
               const uint8_t macAB[16], const KmsAuth1Resp *first, KmsAuth2Resp *resp);

/* A new session (keyType 1) or group key (2) for `account` (the peer's
 * account or the group id), with "auth" as given and "appId" of the
 * token's application `tokenApp`. */
bool KMS_createKey(const KmsDevice *device, const char *accessToken, const JwAppInfo *tokenApp, const char *account,
                   int32_t auth, uint32_t keyType, KmsKeyResp *resp);

/* An existing key by id. */
bool KMS_queryKey(const KmsDevice *device, const char *accessToken, const char *keyId, uint32_t keyType,
                  KmsKeyResp *resp);

/* The key service's system id (a GET). */
bool KMS_id(const KmsDevice *device, const char *accessToken, KmsIdResp *resp);

/* The key service's record of the medium, into `info` (zeroed first): 0,
 * or 0x0A000001 on every failure (the failing step's code is logged). */
SafResultCode KMS_GetSPMSourceInfo(const char *accessToken, const KmsDevice *device, SPM_SOURCE_INFO *info);

/* Whether the reply's envelope says 200: "code" a number or a text holding
 * a decimal number. A missing or negative code: 0x0A000059; any other:
 * KMS_convertErr of it. */
bool KMS_replyOk(const json_t *reply);

/* The parser of a reply into its record, on a whole reply with code 200:
 * false when the reply does not fit the record. */
template <typename Record>
using KmsParser = bool (*)(const json_t *reply, Record *out);

/* The reply envelope, then on 200 `parse` into `out` (false: 0x0A000059). */
template <typename Record>
bool processResponse(const json_t *reply, KmsParser<Record> parse, Record *out) {
  if (!KMS_replyOk(reply)) return false;
  return parse(reply, out) || Saf_fail(SAF_ERR_REPLY_UNPARSABLE);
}

bool KMS_parseQdnsResp(const json_t *reply, KmsQdnsResp *out);
bool KMS_parseAuth1Resp(const json_t *reply, KmsAuth1Resp *out);
bool KMS_parseAuth2Resp(const json_t *reply, KmsAuth2Resp *out);
bool KMS_parseKeyResp(const json_t *reply, KmsKeyResp *out);
bool KMS_parseIdResp(const json_t *reply, KmsIdResp *out);
bool KMS_parseKmsInfoResp(const json_t *reply, SPM_SOURCE_INFO *out);

/* A key tag: a whole decimal number (an optional "-" and digits) that fits
 * 32 bits signed or unsigned, as its unsigned bit pattern. */
bool KMS_parseTag(const char *text, uint32_t *tag);

#endif
