/*
 * Login and token: SAF_JwLogin, SAF_JwLogout, SAF_JwTokenExpire,
 * SAF_JwSPMKeyInfo, SAF_JwGetCspId.
 *
 * The login has the key service hand out the device's next fill-key slice
 * (first step), proves with the login MAC over that slice that the device
 * holds it, and checks the service's MAC in return (second step). The
 * token it makes is a handle (tool/login_token.h); the store keeps the
 * digest of its access text, so that only the latest login's token reports
 * a remaining life.
 */
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>

#include "core/saf_error.h"
#include "core/saf_frame.h"
#include "kelvo/field.h"
#include "mox/common/util/bytes.h"
#include "mox/common/util/log_manager.h"
#include "network/kms.h"
#include "saf_api.h"
#include "tool/active_ctx.h"
#include "tool/cal_mac.h"
#include "tool/config.h"
#include "tool/dev_ctx.h"
#include "tool/fill_key_file.h"
#include "tool/fill_key_use.h"
#include "tool/login_token.h"
#include "tool/pm.h"
#include "tool/qdns.h"
#include "tool/saf_clock.h"
#include "tool/scm.h"
#include "tool/scm_fill.h"
#include "tool/sm3_digest.h"
#include "tool/store.h"

namespace {

constexpr size_t kRandomSize = 16;
constexpr size_t kRequestSnSize = 2 * kRandomSize + 1;

/* A field of a caller's record, which need not end with a NUL. */
template <size_t N>
int fieldLength(const char (&field)[N]) {
  return static_cast<int>(strnlen(field, N));
}

bool randomBytes(uint8_t *out, size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) == 1) return true;
  LOG_LOG(LOG_ERROR, "RAND_bytes failed");
  return Saf_fail(SAF_ERR_FAIL);
}

/* A request serial: 16 random bytes in lowercase hex. */
bool newRequestSn(char out[kRequestSnSize]) {
  uint8_t bytes[kRandomSize];
  if (!randomBytes(bytes, sizeof bytes)) return false;
  byte2hex(bytes, sizeof bytes, out);
  out[kRequestSnSize - 1] = '\0';
  LOG_LOG(LOG_INFO, "request_sn_hex:%s", out);
  LOG_LOG(LOG_INFO, "request sn:%s", out);
  return true;
}

/* The token fields of the store cleared and written for the device of
 * `ctx`. */
void clearStoredToken(const DevCtx *ctx) {
  Store_clearToken();
  if (!Store_write(ctx->serial, ctx->appName)) LOG_LOG(LOG_ERROR, "write user data failed");
}

/* What a failed login and a logout leave: no token in the store, the
 * application closed and forgotten. False when the presence manager
 * refuses the write-back (0x0A000062). */
bool dropLogin() {
  CtxCopy fresh;
  clearStoredToken(fresh.get());
  clearAuth(fresh.get());
  return setCtx(fresh.get());
}

/* The login's device application: the soft module's own name and PIN
 * replace the caller's. */
bool openAuthApp(JwAuthInfo *auth) {
  if (saf_cfg.spm_type == kSpmSoftModule) {
    kelvo::copyField(auth->appName, saf_cfg.scm_app_name);
    kelvo::copyField(auth->pin, saf_cfg.scm_pin);
    return Scm_authApp(auth->appName, auth->pin);
  }
  char name[sizeof auth->appName + 1] = {};
  char pin[sizeof auth->pin + 1] = {};
  std::memcpy(name, auth->appName, sizeof auth->appName);
  std::memcpy(pin, auth->pin, sizeof auth->pin);
  bool ok = PM_authApp(name, pin);
  OPENSSL_cleanse(pin, sizeof pin);
  return ok;
}

/* Whether the fill key on the device of `ctx` carries `tag` (the kept
 * head, read again by the refill that came before). */
bool fillKeyTagIs(const DevCtx *ctx, uint32_t tag) {
  FkHead head = {};
  if (!fkHeadOf(ctx, &head)) return false;
  if (head.tag == tag) return true;
  LOG_LOG(LOG_ERROR, "ScmFill_UpdateKeyBySign failed");
  return Saf_fail(SAF_ERR_KEY_TAG);
}

/* The slices the first steps hand out are recorded in the store; the file
 * is written once, with the token at the end or cleared in the failure
 * path. */

/* The first step, with a refill when the key service says the fill key is
 * used up or carries another tag; then the first step once more on the
 * refilled device, with a new request serial. `first` is the reply the
 * second step answers. */
bool firstStep(CtxCopy &ctx, const JwAppInfo *app, const char *requestSn, KmsAuth1Resp *first) {
  bool soft = saf_cfg.spm_type == kSpmSoftModule;
  bool runOut = false;
  bool refilled = false;
  if (!KMS_auth1(KmsTarget(ctx.get()).get(), app, requestSn, first)) {
    if (!soft || Saf_lastError() != SAF_ERR_FILL_KEY_EXHAUSTED) return false;
    if (!ScmFill_UpdateKeyForRunOut(&refilled)) {
      LOG_LOG(LOG_INFO, "ScmFill_UpdateKeyForRunOut failed");
      return false;
    }
    runOut = true;
  } else {
    noteKeyUse(ctx.get(), first->keySn, kFillSlice);
    if (soft && !fillTagMatches(ctx.get(), first->tag) && !ScmFill_UpdateKeyBySign(first->tag, &refilled)) return false;
  }
  if (!runOut && !refilled) return true;
  ctx.refresh();
  char again[kRequestSnSize];
  if (!newRequestSn(again) || !KMS_auth1(KmsTarget(ctx.get()).get(), app, again, first)) return false;
  noteKeyUse(ctx.get(), first->keySn, kFillSlice);
  /* After a refill for a used-up key the tag is checked once; a second
   * mismatch fails instead of filling again. */
  return !runOut || fillKeyTagIs(ctx.get(), first->tag);
}

/* The login with the key service, after the application is open; the caller
 * undoes it all when this fails. */
bool kmsAuth(const JwAppInfo *app, LoginToken **token, int32_t *validity, char *accessText, uint32_t *accessTextLen) {
  CtxCopy ctx;
  char requestSn[kRequestSnSize];
  if (!newRequestSn(requestSn)) return false;
  KmsAuth1Resp first = {};
  if (!firstStep(ctx, app, requestSn, &first) || !ensureDevFk(ctx.get())) return false;

  /* The MAC the service must answer with (over B and A) is made with ours
   * (over A and B), from one reading of the slice. */
  uint8_t randomA[kRandomSize], macAB[kRandomSize], macBA[kRandomSize];
  if (!randomBytes(randomA, sizeof randomA) || !calMac(ctx.get(), first.keySn, randomA, first.randomB, macAB, macBA))
    return false;
  /* The second step carries the first request serial, also after the first
   * step was repeated. */
  KmsAuth2Resp second = {};
  bool ok = KMS_auth2(KmsTarget(ctx.get()).get(), app, requestSn, randomA, macAB, &first, &second);
  if (ok && CRYPTO_memcmp(macBA, second.macBA, sizeof macBA) != 0) {
    LOG_LOG(LOG_ERROR, "login mac not match");
    ok = Saf_fail(SAF_ERR_LOGIN_MAC);
  }
  /* A token with no text would make a login that no key request can use. */
  if (ok && second.accessToken[0] == '\0') {
    LOG_LOG(LOG_ERROR, "token data is null");
    ok = Saf_fail(SAF_ERR_EMPTY_TOKEN);
  }

  TokenRecord record = {};
  if (ok) {
    std::memcpy(&record.app, app, sizeof record.app);
    kelvo::copyField(record.accessToken, second.accessToken);
    record.validity = second.expire;
    record.loginTime = Saf_now();
    size_t length = std::strlen(record.accessToken);
    uint8_t digest[kSm3DigestSize];
    sm3_digest(reinterpret_cast<const uint8_t *>(record.accessToken), length, digest);
    Store_setToken(digest, record.loginTime, record.validity);
    if (!Store_write(ctx->serial, ctx->appName)) LOG_LOG(LOG_ERROR, "write user data failed");
    if (*accessTextLen <= length) {
      LOG_LOG(LOG_ERROR, "access text buffer too small");
      ok = Saf_fail(SAF_ERR_BUFFER_TOO_SMALL);
    }
    LoginToken *made = ok ? Token_create(&record) : nullptr;
    if (made != nullptr) {
      std::memcpy(accessText, record.accessToken, length + 1);
      *accessTextLen = static_cast<uint32_t>(length);
      *validity = static_cast<int32_t>(record.validity);
      *token = made;
    }
    ok = made != nullptr;
  }
  OPENSSL_cleanse(&record, sizeof record);
  OPENSSL_cleanse(&second, sizeof second);
  return ok;
}

}  // namespace

SafResultCode SAF_JwLogin(void *, JwAppInfo *app, JwAuthInfo *auth, LoginToken **token, int32_t *validity,
                          char *accessText, uint32_t *accessTextLen) {
  if (!Saf_requireInit()) return Saf_failure();
  if (app == nullptr || auth == nullptr || token == nullptr || validity == nullptr || accessText == nullptr ||
      accessTextLen == nullptr)
    return SAF_ERR_INVALID_PARAM;
  LOG_LOG(LOG_DEBUG, "account := %.*s", fieldLength(app->account), app->account);
  LOG_LOG(LOG_DEBUG, "type := %d", static_cast<int>(app->type));
  LOG_LOG(LOG_DEBUG, "phone := %.*s", fieldLength(app->phone), app->phone);
  LOG_LOG(LOG_DEBUG, "imei := %.*s", fieldLength(app->imei), app->imei);
  LOG_LOG(LOG_DEBUG, "app id := %.*s", fieldLength(app->appId), app->appId);
  if (!openAuthApp(auth)) return Saf_failure();
  LOG_LOG(LOG_DEBUG, "app name := %.*s", fieldLength(auth->appName), auth->appName);
  if (kmsAuth(app, token, validity, accessText, accessTextLen)) return SAF_OK;
  uint32_t code = Saf_failure();
  dropLogin();
  LOG_LOG(LOG_ERROR, "kmsAuth failed");
  return code;
}

SafResultCode SAF_JwLogout(LoginToken *token) {
  if (!Saf_requireInit()) return Saf_failure();
  if (token == nullptr || !Token_destroy(token)) return SAF_ERR_INVALID_HANDLE;
  return dropLogin() ? SAF_OK : Saf_failure();
}

SafResultCode SAF_JwTokenExpire(LoginToken *token, int32_t *secondsLeft) {
  if (token == nullptr || secondsLeft == nullptr) return SAF_ERR_INVALID_PARAM;
  TokenHold held(token);
  if (!held) return SAF_ERR_INVALID_HANDLE;
  size_t length = strnlen(held->accessToken, sizeof held->accessToken);
  if (length == 0) {
    LOG_LOG(LOG_ERROR, "token data is null");
    return SAF_ERR_EMPTY_TOKEN;
  }
  uint8_t digest[kSm3DigestSize];
  sm3_digest(reinterpret_cast<const uint8_t *>(held->accessToken), length, digest);
  if (!Store_tokenIs(digest)) {
    LOG_LOG(LOG_ERROR, "token hash not match");
    return SAF_ERR_FAIL;
  }
  LOG_LOG(LOG_DEBUG, "token hash matched");
  int64_t age = Saf_now() - held->loginTime;
  if (age >= static_cast<int64_t>(held->validity)) return SAF_ERR_TOKEN_EXPIRED;
  *secondsLeft = static_cast<int32_t>(static_cast<int64_t>(held->validity) - age);
  return SAF_OK;
}

SafResultCode SAF_JwSPMKeyInfo(LoginToken *token, JwKeyInfo *out) {
  if (token == nullptr || out == nullptr) return SAF_ERR_INVALID_PARAM;
  std::memset(out, 0, sizeof *out);
  out->used = static_cast<uint32_t>(store.key_position);
  out->total = static_cast<uint32_t>(store.key_position + store.key_remainder);
  return SAF_OK;
}

SafResultCode SAF_JwGetCspId(LoginToken *token, char *out, uint32_t outSize) {
  if (!Saf_requireInit()) return Saf_failure();
  if (token == nullptr) return SAF_ERR_INVALID_HANDLE;
  if (out == nullptr) return SAF_ERR_INVALID_PARAM;
  TokenHold held(token);
  if (!held) return SAF_ERR_INVALID_HANDLE;
  CtxCopy ctx;
  KmsIdResp resp = {};
  if (!KMS_id(KmsTarget(ctx.get()).get(), held->accessToken, &resp)) return Saf_failure();
  size_t length = std::strlen(resp.id);
  if (length >= outSize) return SAF_ERR_BUFFER_TOO_SMALL;
  std::memcpy(out, resp.id, length + 1);
  return SAF_OK;
}
