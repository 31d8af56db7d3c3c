/* The filling's reading of the filling service's replies. */
#include "tool/scm_fill_reply.h"

#include <openssl/crypto.h>

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/saf_error.h"
#include "mox/common/util/bytes.h"
#include "mox/common/util/json.h"
#include "mox/common/util/log_manager.h"
#include "network/kms_err.h"
#include "network/reply_mask.h"
#include "tool/json_text.h"

namespace {

constexpr int64_t kCodeOk = 200;

/* Heap bytes from malloc, so that a large buffer costs memory only where
 * it is written. */
struct FreeBytes {
  void operator()(uint8_t *p) const { std::free(p); }
};
using HeapBytes = std::unique_ptr<uint8_t, FreeBytes>;

HeapBytes allocate(size_t n) { return HeapBytes(static_cast<uint8_t *>(std::malloc(n))); }

/* The bytes a base64 text of n characters stands for; false when n is not
 * a multiple of 4. */
bool decodedLength(const char *text, size_t n, size_t *length) {
  if (n % 4 != 0) return false;
  size_t pad = n == 0 ? 0 : (text[n - 1] == '=') + (n > 1 && text[n - 2] == '=');
  *length = 3 * n / 4 - pad;
  return true;
}

/* A base64 text member that decodes to exactly `n` bytes. */
bool base64Exact(const json_t *object, const char *name, uint8_t *out, size_t n) {
  const json_t *item = Json_find(object, name);
  size_t length = 0;
  if (item == nullptr || !json_is_string(item)) return false;
  const char *text = json_string_value(item);
  size_t chars = json_string_length(item);
  if (!decodedLength(text, chars, &length) || length != n) return false;
  HeapBytes room = allocate(3 * chars / 4 + 1);
  if (!room || base64_decode(text, chars, room.get()) != n) return false;
  std::memcpy(out, room.get(), n);
  return true;
}

/* A hex text member of exactly 2 * n digits. */
bool hexExact(const json_t *object, const char *name, uint8_t *out, size_t n) {
  const json_t *item = Json_find(object, name);
  return item != nullptr && json_is_string(item) && json_string_length(item) == 2 * n &&
         hex2byte(json_string_value(item), 2 * n, out) == n;
}

bool isText(const json_t *object, const char *name) {
  const json_t *item = Json_find(object, name);
  return item != nullptr && json_is_string(item);
}

/* A member whose text a diversion took: "" in the tree, the text kept by
 * the diversion. Null when the member is not there as a text. The
 * diversion takes the member this look-up finds, so a "" found here is the
 * one it replaced. */
const std::string *divertedText(const json_t *object, const char *name, JsonDivert *divert) {
  const json_t *item = Json_find(object, name);
  bool placeholder = item != nullptr && json_is_string(item) && json_string_length(item) == 0;
  return placeholder && divert->complete() ? &divert->value() : nullptr;
}

/* Base64 text of at most `room` decoded bytes into a new buffer. */
bool decodeInto(const std::string &text, uint64_t room, kelvo::SecretBuffer *out, size_t *length,
                const char **failure) {
  if (!decodedLength(text.data(), text.size(), length) || 3 * text.size() / 4 > room) return false;
  if (!out->allocate(3 * text.size() / 4 + 1)) {
    *failure = "failed to malloc";
    return false;
  }
  return base64_decode(text.data(), text.size(), out->data()) == *length;
}

/* The room fillKeyDataEnc may take: twice the fill length and 2 KiB. */
uint64_t encRoom(uint32_t fillLength) { return 2 * uint64_t{fillLength} + 2048; }

/* Base64 characters of n bytes. */
size_t base64Chars(uint64_t n) { return static_cast<size_t>(4 * ((n + 2) / 3)); }

/* Every text of a parsed Plain is wiped before the tree is freed. */
void wipeTexts(json_t *object) {
  const char *name;
  json_t *value;
  json_object_foreach(object, name, value) {
    if (json_is_string(value)) OPENSSL_cleanse(const_cast<char *>(json_string_value(value)), json_string_length(value));
  }
}

}  // namespace

ScmFillKeyData::~ScmFillKeyData() { OPENSSL_cleanse(envelopePrivate, sizeof envelopePrivate); }

json_t *ScmFill_readEnvelope(std::string_view text) {
  json_t *reply = Json_parse(text.data(), text.size());
  if (reply == nullptr) {
    std::string masked = Net_maskReply(text);
    LOG_LOG(LOG_ERROR, "parse response failed! %s", masked.c_str());
    Saf_fail(SAF_ERR_REPLY_UNPARSABLE);
    return nullptr;
  }
  const json_t *code = Json_find(reply, "code");
  if (code != nullptr && json_is_integer(code) && json_integer_value(code) == kCodeOk) return reply;
  std::string masked = Net_maskReply(text);
  LOG_LOG(LOG_ERROR, "scm fill parse resp failed: %s", masked.c_str());
  /* A "code" that is not an integer reads as 0, which no service code is. */
  Saf_fail(code == nullptr ? SAF_ERR_REPLY_UNPARSABLE : KMS_convertErr(Json_getInt(reply, "code", 0)));
  json_decref(reply);
  return nullptr;
}

bool ScmFill_readDeviceId(const json_t *reply, ScmDeviceId *out) {
  *out = {};
  const json_t *data = Json_find(reply, "data");
  if (data == nullptr) {
    LOG_LOG(LOG_ERROR, "missing data in response");
    return Saf_fail(SAF_ERR_REPLY_UNPARSABLE);
  }
  const char *spmId = Json_getStr(data, "spmId", "");
  size_t n = std::strlen(spmId);
  if (n >= sizeof out->spmId) {
    LOG_LOG(LOG_ERROR, "spmId of %zu characters refused", n);
    return Saf_fail(SAF_ERR_REPLY_UNPARSABLE);
  }
  std::memcpy(out->spmId, spmId, n);
  int64_t keyLength = Json_getInt(data, "keyLength", 0);
  int64_t used = Json_getInt(data, "useNumber", 0);
  out->pullAgain = true;
  if (keyLength == 0) return true;
  /* The capacity may become the fill length: it must be one a pull may ask
   * for, and the used part must lie inside it, before the two are
   * subtracted (each may be any 64-bit number). */
  if (!ScmFill_isFillLength(keyLength) || used < 0 || used > keyLength) {
    LOG_LOG(LOG_ERROR, "keyLength %" PRId64 ", useNumber %" PRId64 " refused", keyLength, used);
    out->spmId[0] = '\0';
    return Saf_fail(SAF_ERR_REPLY_UNPARSABLE);
  }
  if (keyLength - used > kScmLowFill) {
    out->pullAgain = false;
    out->capacity = static_cast<uint32_t>(keyLength);
    out->remainder = static_cast<uint64_t>(keyLength - used);
  }
  return true;
}

JsonDivert ScmFill_keyReplyDivert(uint32_t fillLength) {
  return JsonDivert({"data", "fillKeyDataEnc"}, base64Chars(encRoom(fillLength)) + 4);
}

bool ScmFill_ProcessKeyResp(const json_t *data, JsonDivert *enc, uint32_t fillLength, ScmKeyResp *out) {
  const char *failure = nullptr;
  const json_t *keyLength = Json_find(data, "keyLength");
  const json_t *tag = Json_find(data, "keyTag");
  const std::string *encText = divertedText(data, "fillKeyDataEnc", enc);
  if (!isText(data, "appId")) {
    failure = "failed to parse appId";
  } else if (!isText(data, "account")) {
    failure = "failed to parse account";
  } else if (!isText(data, "spmId")) {
    failure = "failed to parse spmId";
  } else if (!base64Exact(data, "ct", out->ct, sizeof out->ct)) {
    failure = "failed to parse ct";
  } else if (keyLength == nullptr || !json_is_integer(keyLength)) {
    failure = "failed to parse keyLength";
  } else if (json_integer_value(keyLength) != fillLength) {
    LOG_LOG(LOG_ERROR, "keyLength %" PRId64 " != fill length %u", static_cast<int64_t>(json_integer_value(keyLength)),
            fillLength);
    failure = "failed to parse keyLength";
  } else if (encText == nullptr || !decodeInto(*encText, encRoom(fillLength), &out->enc, &out->encLength, &failure)) {
    if (failure == nullptr) failure = "failed to parse fillKeyDataEnc";
  } else if (!base64Exact(data, "fillKeyDataPlainTextHash", out->plainHash, sizeof out->plainHash)) {
    failure = "failed to parse fillKeyDataPlainTextHash";
  } else if (tag == nullptr || !json_is_integer(tag) || json_integer_value(tag) < INT32_MIN ||
             json_integer_value(tag) > static_cast<json_int_t>(UINT32_MAX)) {
    failure = "failed to parse keyTag";
  } else if (json_integer_value(tag) == 0) {
    /* A head with tag 0 is one never filled: stored, it would fail every
     * later login's tag check without ever being refilled. */
    failure = "keyTag 0 refused";
  }
  enc->wipe();
  if (failure != nullptr) {
    LOG_LOG(LOG_ERROR, "%s", failure);
    LOG_LOG(LOG_ERROR, "parse response failed");
    return Saf_fail(SAF_ERR_REPLY_UNPARSABLE);
  }
  out->tag = static_cast<uint32_t>(json_integer_value(tag));
  LOG_LOG(LOG_INFO, "process keyresp succ");
  return true;
}

/* Plain's large member, the encrypted fill key, is taken out as Plain
 * passes, so that the parser never copies it. */
bool ScmFill_ProcessFillKeyDataEnc(kelvo::SecretBuffer *plain, size_t length, uint32_t fillLength,
                                   ScmFillKeyData *out) {
  JsonDivert fill({"cipherFillKey"}, base64Chars(fillLength) + 4);
  fill.reserve(base64Chars(fillLength));
  bool fed = fill.feed(reinterpret_cast<const char *>(plain->data()), length);
  plain->reset();
  JsonPtr tree(fed ? Json_parse(fill.kept().data(), fill.kept().size()) : nullptr);
  if (!tree || !json_is_object(tree.get())) {
    LOG_LOG(LOG_ERROR, "parse fillkey response failed");
    return Saf_fail(SAF_ERR_REPLY_UNPARSABLE);
  }
  const json_t *t = tree.get();
  const char *missing = nullptr;
  if (!hexExact(t, "fillKeyCipherHash", out->cipherHash, kScmHash)) {
    missing = "fillKeyCipherHash";
  } else if (!hexExact(t, "fillKeyPlainHash", out->plainHash, kScmHash)) {
    missing = "fillKeyPlainHash";
  } else if (!hexExact(t, "envelopePublicKey", out->envelopePublic, kScmEnvelopePublic)) {
    missing = "envelopePublicKey";
  } else if (!hexExact(t, "envelopeEncPrivateKey", out->envelopePrivate, kScmEnvelopePrivate)) {
    missing = "envelopeEncPrivateKey";
  } else if (!hexExact(t, "cipherKa", out->cipherKa, kScmSm2Cipher)) {
    missing = "cipherKa";
  } else if (!hexExact(t, "symCipher", out->symCipher, kScmSm2Cipher)) {
    missing = "symCipher";
  }
  wipeTexts(tree.get());
  if (missing == nullptr) {
    /* The encrypted fill key: exactly the fill length, so that it neither
     * falls short of nor passes the file made for it. */
    const std::string *text = divertedText(t, "cipherFillKey", &fill);
    const char *failure = nullptr;
    size_t bytes = 0;
    if (text == nullptr || !decodeInto(*text, uint64_t{fillLength} + 2, &out->cipherFill, &bytes, &failure) ||
        bytes != fillLength) {
      if (failure != nullptr) LOG_LOG(LOG_ERROR, "malloc fillkey failed");
      missing = "cipherFillKey";
    }
  }
  fill.wipe();
  if (missing == nullptr) return true;
  LOG_LOG(LOG_ERROR, "failed to parse %s", missing);
  LOG_LOG(LOG_ERROR, "parse fillKeyDataEnc response failed");
  return Saf_fail(SAF_ERR_REPLY_UNPARSABLE);
}
