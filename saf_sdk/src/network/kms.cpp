/* The seven requests to the key management and key-address services. */
#include "network/kms.h"

#include <cstring>
#include <string>

#include "core/saf_error.h"
#include "mox/common/util/json.h"
#include "mox/common/util/log_manager.h"
#include "network/net.h"
#include "network/request_body.h"
#include "tool/config.h"
#include "tool/json_text.h"

namespace {

// Each path is appended to the device's baseUrl by serviceUrl, which has no trailing slash, so
// each path starts with one.
constexpr char kAuth1Path[] = "/iam-auth/auth/firstRequest";
constexpr char kAuth2Path[] = "/iam-auth/auth/secondRequest";
constexpr char kCreateKeyPath[] = "/kms-server/murn/v1/sessionKey/add";
constexpr char kQueryKeyPath[] = "/kms-server/murn/v1/sessionKey/query";
constexpr char kSystemIdPath[] = "/kms-server/murn/v1/sys/getSystemId";
constexpr char kKmsInfoPath[] = "/kms-server/murn/v1/common/medium/kmsInfo";

// Sent as "type" only in the soft-module lookups of KMS_qdns; other media send the serial alone.
constexpr int64_t kQdnsType = 2;
/* What a new key asks for: 16 bytes, algorithm 3, calculation mode 1, one
 * account of type 1. */
constexpr int64_t kKeyLength = 16;
constexpr int64_t kKeyAlgorithm = 3;
constexpr int64_t kCalcMode = 1;
constexpr int64_t kAccountType = 1;

/* A text field of a caller's record that need not end with a NUL. */
template <size_t N>
std::string fieldText(const char (&field)[N]) {
  // strnlen stops at N, so a field filled to its last byte without a NUL is copied whole: a
  // char[8] holding "abcdefgh" gives an eight-character string.
  return std::string(field, strnlen(field, N));
}

/* One exchange: trace ids (logged), the token when given. A null body is a
 * GET. A reply may hold the access token (the second login step) or a
 * wrapped key: its strings are wiped with it. */
SecretJson exchange(const char *url, const json_t *body, const char *accessToken, bool logTrace) {
  NetTrace trace;
  // Without trace ids no request is sent; the null SecretJson makes send return false.
  if (!Net_newTrace(&trace)) return SecretJson(nullptr);
  if (logTrace) LOG_LOG(LOG_INFO, "traceid is %s", trace.traceId);
  LOG_LOG(LOG_INFO, "header is traceId:%s, spanId:%s", trace.traceId, trace.spanId);
  // Authorization is the last entry so that a count of 2 drops it: the lookup and both login steps
  // pass no token and send only the trace headers.
  NetHeader headers[3] = {{"traceId", trace.traceId}, {"spanId", trace.spanId}, {"Authorization", accessToken}};
  uint32_t count = accessToken != nullptr ? 3 : 2;
  return SecretJson(body != nullptr ? Net_post(url, body, headers, count) : Net_get(url, nullptr, headers, count));
}

/* One request and its reply through processResponse into `out`. */
template <typename Record>
bool send(const char *url, const json_t *body, const char *accessToken, KmsParser<Record> parse, Record *out,
          bool logTrace = false) {
  SecretJson reply = exchange(url, body, accessToken, logTrace);
  // A null reply means the transport already failed; otherwise processResponse checks the
  // envelope's code before the parser fills out.
  return reply && processResponse(reply.get(), parse, out);
}

/* The key service's base address of `device` + `path`; false without an
 * address, the caller's lookup having left its code. */
bool serviceUrl(const KmsDevice *device, const char *path, std::string *url) {
  // No code is set here, so the failure keeps whatever code the caller's address lookup left.
  if (device->baseUrl == nullptr) return false;
  *url = std::string(device->baseUrl) + path;
  return true;
}

template <typename Record>
bool post(const KmsDevice *device, const char *path, const RequestBody &body, const char *accessToken,
          KmsParser<Record> parse, Record *out) {
  std::string url;
  const json_t *json = body.get();
  // A body that did not build ends the request before any URL is formed or anything is sent.
  return json != nullptr && serviceUrl(device, path, &url) && send(url.c_str(), json, accessToken, parse, out);
}

}  // namespace

bool KMS_qdns(const char *serial, KmsQdnsResp *resp) {
  RequestBody body;
  // The soft module identifies itself by serial when it has one, else by the configured pull
  // account and application; other media must have a serial.
  if (saf_cfg.spm_type == kSpmSoftModule) {
    if (serial[0] != '\0') {
      body.text("spmId", serial).number("type", kQdnsType);
    } else {
      body.text("account", fieldText(saf_cfg.pull_account))
          .text("appId", fieldText(saf_cfg.pull_app_id))
          .number("type", kQdnsType);
    }
  } else {
    if (serial[0] == '\0') return Saf_fail(SAF_ERR_NOT_INITIALIZED);
    body.text("spmId", serial);
  }
  const json_t *json = body.get();
  // The lookup goes to the configured key-address URL rather than a device's base address, without
  // a token, and logs its trace id.
  return json != nullptr && send(saf_cfg.kms_addr_url, json, nullptr, KMS_parseQdnsResp, resp, true);
}

bool KMS_auth1(const KmsDevice *device, const JwAppInfo *app, const char *requestSn, KmsAuth1Resp *resp) {
  RequestBody body;
  body.text("requestSn", requestSn)
      .text("spmId", device->serial)
      .text("account", fieldText(app->account))
      .text("appId", fieldText(app->appId))
      .number("spmType", saf_cfg.spm_type);
  return post(device, kAuth1Path, body, nullptr, KMS_parseAuth1Resp, resp);
}

bool KMS_auth2(const KmsDevice *device, const JwAppInfo *app, const char *requestSn, const uint8_t randomA[16],
               const uint8_t macAB[16], const KmsAuth1Resp *first, KmsAuth2Resp *resp) {
  RequestBody body;
  // randomB comes from the first step's reply and is sent back as 32 hex digits next to its keySn,
  // tying the two steps together.
  body.text("requestSn", requestSn)
      .text("spmId", device->serial)
      .text("account", fieldText(app->account))
      .text("appId", fieldText(app->appId))
      .hex("randomA", randomA, 16)
      .hex("macAB", macAB, 16)
      .hex("randomB", first->randomB, sizeof first->randomB)
      .number("keySn", first->keySn)
      .number("spmType", saf_cfg.spm_type)
      .flag("firstLoginFlag", app->firstLoginFlag != 0);
  return post(device, kAuth2Path, body, nullptr, KMS_parseAuth2Resp, resp);
}

bool KMS_createKey(const KmsDevice *device, const char *accessToken, const JwAppInfo *tokenApp, const char *account,
                   int32_t auth, uint32_t keyType, KmsKeyResp *resp) {
  RequestBody body;
  // The peer's account or group id goes out as a one-element "accounts" list; length, algorithm,
  // mode and account type are fixed.
  body.text("spmId", device->serial)
      .number("keyLength", kKeyLength)
      .number("algorithm", kKeyAlgorithm)
      .number("calcMode", kCalcMode)
      .list("accounts", account)
      .number("accountType", kAccountType)
      .number("auth", auth)
      .text("appId", fieldText(tokenApp->appId))
      .number("keyType", keyType)
      .number("spmType", saf_cfg.spm_type);
  return post(device, kCreateKeyPath, body, accessToken, KMS_parseKeyResp, resp);
}

bool KMS_queryKey(const KmsDevice *device, const char *accessToken, const char *keyId, uint32_t keyType,
                  KmsKeyResp *resp) {
  RequestBody body;
  body.text("spmId", device->serial).text("keyId", keyId).number("keyType", keyType);
  return post(device, kQueryKeyPath, body, accessToken, KMS_parseKeyResp, resp);
}

bool KMS_id(const KmsDevice *device, const char *accessToken, KmsIdResp *resp) {
  std::string url;
  // A GET without a body, so it builds its URL and calls send directly instead of going through
  // post.
  return serviceUrl(device, kSystemIdPath, &url) && send(url.c_str(), nullptr, accessToken, KMS_parseIdResp, resp);
}

SafResultCode KMS_GetSPMSourceInfo(const char *accessToken, const KmsDevice *device, SPM_SOURCE_INFO *info) {
  *info = {};
  RequestBody body;
  body.text("spmId", device->serial);
  if (post(device, kKmsInfoPath, body, accessToken, KMS_parseKmsInfoResp, info)) return SAF_OK;
  LOG_LOG(LOG_ERROR, "KMS_postkmsInfoResp fail");
  *info = {};
  return SAF_ERR_FAIL;
}
