/* The reply envelope of the key services and the parsers of their replies.
 * A parser requires every member it reads to be present with its type; a
 * text must fit its field and a hex text must have exactly its digits. */
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "core/saf_error.h"
#include "mox/common/util/bytes.h"
#include "mox/common/util/json.h"
#include "mox/common/util/log_manager.h"
#include "network/kms.h"
#include "network/kms_err.h"

namespace {

// Only this code counts as success; any other non-negative code is mapped through the code table.
constexpr int64_t kCodeOk = 200;

/* The first of `names` that `object` lacks is logged with the reply's
 * label; false then. */
bool checkJsonResp(const json_t *object, const char *label, std::initializer_list<const char *> names) {
  // Stops at the first missing name, so a reply lacking several members logs only one of them.
  for (const char *name : names) {
    if (Json_find(object, name) == nullptr) {
      LOG_LOG(LOG_ERROR, "%s resp missing item %s", label, name);
      return false;
    }
  }
  return true;
}

/* A text member into a field of `size` bytes; false when it is not a text
 * or does not fit. */
bool textMember(const json_t *object, const char *name, char *field, size_t size) {
  const json_t *item = Json_find(object, name);
  if (item == nullptr || !json_is_string(item)) return false;
  size_t n = json_string_length(item);
  // The field needs room for the terminator: a 256-byte field takes at most 255 characters, and a
  // longer text fails rather than being cut.
  if (n >= size) return false;
  std::memcpy(field, json_string_value(item), n);
  field[n] = '\0';
  return true;
}

/* A hex text member of exactly 2 * n digits into n bytes. */
bool hexMember(const json_t *object, const char *name, uint8_t *out, size_t n) {
  const json_t *item = Json_find(object, name);
  // The length is checked before decoding, so a 16-byte field needs exactly 32 digits, and the
  // decoder must report all n bytes written.
  if (item == nullptr || !json_is_string(item) || json_string_length(item) != 2 * n) return false;
  return hex2byte(json_string_value(item), 2 * n, out) == n;
}

/* A number member that fits a u32. */
bool u32Member(const json_t *object, const char *name, uint32_t *out) {
  const json_t *item = Json_find(object, name);
  // Only JSON integers count, so 5.0 or "5" is refused, as is anything below 0 or above
  // 4294967295.
  if (item == nullptr || !json_is_integer(item)) return false;
  json_int_t v = json_integer_value(item);
  if (v < 0 || v > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

/* A whole decimal number in text: an optional "-", then digits only. */
bool decimalText(const char *text, int64_t *value) {
  const char *digits = text[0] == '-' ? text + 1 : text;
  // Only an optional leading "-" followed by digits passes: "", "-", "+5", " 5" and "12a" are
  // refused before strtoll sees them.
  if (digits[0] == '\0' || std::strspn(digits, "0123456789") != std::strlen(digits)) return false;
  errno = 0;
  char *end = nullptr;
  long long v = std::strtoll(text, &end, 10);
  // errno catches a value beyond the 64-bit range, such as twenty nines, which strtoll clamps.
  if (errno != 0 || *end != '\0') return false;
  *value = v;
  return true;
}

bool tagOf(int64_t value, uint32_t *tag) {
  // Accepts both signed and unsigned 32-bit readings: -1 and 4294967295 both give 0xFFFFFFFF,
  // while -2147483649 and 4294967296 are refused.
  if (value < INT32_MIN || value > static_cast<int64_t>(UINT32_MAX)) return false;
  *tag = static_cast<uint32_t>(value);
  return true;
}

/* "msg" and "data" of a reply whose label logs a missing one. */
const json_t *envelopeData(const json_t *reply, const char *label, char *msg, size_t msgSize) {
  // Both members must be present and msg must be a text that fits the record; data may be of any
  // type, and each parser checks it.
  if (!checkJsonResp(reply, label, {"msg", "data"})) return nullptr;
  if (!textMember(reply, "msg", msg, msgSize)) return nullptr;
  return Json_find(reply, "data");
}

/* "data" of a key or medium reply, whose missing "msg" or "data" is
 * logged in the key service's words. */
const json_t *applyKeyData(const json_t *reply) {
  // Only presence is checked here; the key parser reads msg as text itself.
  if (Json_find(reply, "msg") == nullptr) {
    LOG_LOG(LOG_ERROR, "apply key resp missing msg");
    return nullptr;
  }
  const json_t *data = Json_find(reply, "data");
  if (data == nullptr) LOG_LOG(LOG_ERROR, "apply key resp missing data");
  return data;
}

/* The text key tag of a login reply. */
bool tagMember(const json_t *data, char *field, size_t size, uint32_t *tag) {
  int64_t value = 0;
  // In login replies the tag is a decimal text, kept as given in the field and then converted to
  // its bit pattern.
  return textMember(data, "keyTag", field, size) && decimalText(field, &value) && tagOf(value, tag);
}

}  // namespace

uint32_t alg_map(const char *name) {
  static const struct {
    const char *name;
    uint32_t alg;
  } kNames[] = {{"sm2", kKmsAlgSm2}, {"sm4-ecb", kKmsAlgSm4Ecb}, {"sm4-cbc", kKmsAlgSm4Cbc}, {"xor", kKmsAlgXor}};
  for (const auto &entry : kNames) {
    // Names must match exactly, case included: "SM4-ECB" is unknown.
    if (std::strcmp(entry.name, name) == 0) return entry.alg;
  }
  return kKmsAlgUnknown;
}

bool KMS_parseTag(const char *text, uint32_t *tag) {
  int64_t value = 0;
  return decimalText(text, &value) && tagOf(value, tag);
}

bool KMS_replyOk(const json_t *reply) {
  const json_t *item = Json_find(reply, "code");
  int64_t code = -1;
  // The code may be a JSON integer or a decimal text: 200 and "200" both pass, while 200.0, null
  // or "abc" leave -1.
  if (item != nullptr && json_is_integer(item)) {
    code = json_integer_value(item);
  } else if (item != nullptr && json_is_string(item)) {
    decimalText(json_string_value(item), &code); /* a text that is no number stays -1 */
  }
  if (code < 0) return Saf_fail(SAF_ERR_REPLY_UNPARSABLE);
  // A code such as 404, absent from the table, becomes SAF_ERR_KEY_SERVICE through KMS_convertErr.
  if (code != kCodeOk) return Saf_fail(KMS_convertErr(code));
  return true;
}

bool KMS_parseQdnsResp(const json_t *reply, KmsQdnsResp *r) {
  *r = {};
  const json_t *data = envelopeData(reply, "kms get qdns", r->msg, sizeof r->msg);
  if (data == nullptr) return false;
  if (!json_is_object(data)) {
    LOG_LOG(LOG_ERROR, "data is missing or not an object");
    return false;
  }
  if (!textMember(data, "kmsUrl", r->kmsUrl, sizeof r->kmsUrl)) {
    LOG_LOG(LOG_ERROR, "kmsUrl is missing or not a string");
    return false;
  }
  char source[32];
  if (!textMember(data, "dataSource", source, sizeof source)) {
    LOG_LOG(LOG_ERROR, "dataSource is missing or not a string");
    return false;
  }
  int64_t value = 0;
  // An unreadable or out-of-range source such as "3" is stored as 0 without failing the parse.
  r->dataSource = decimalText(source, &value) && (value == 1 || value == 2) ? static_cast<int32_t>(value) : 0;
  size_t n = std::strlen(r->kmsUrl);
  if (n > 0 && r->kmsUrl[n - 1] == '/') r->kmsUrl[n - 1] = '\0';
  return true;
}

bool KMS_parseAuth1Resp(const json_t *reply, KmsAuth1Resp *r) {
  *r = {};
  const json_t *data = envelopeData(reply, "kms auth1", r->msg, sizeof r->msg);
  return data != nullptr && checkJsonResp(data, "kms auth1", {"keyTag", "keySn", "randomB"}) &&
         tagMember(data, r->keyTag, sizeof r->keyTag, &r->tag) && u32Member(data, "keySn", &r->keySn) &&
         hexMember(data, "randomB", r->randomB, sizeof r->randomB);
}

bool KMS_parseAuth2Resp(const json_t *reply, KmsAuth2Resp *r) {
  *r = {};
  const json_t *data = envelopeData(reply, "kms auth2", r->msg, sizeof r->msg);
  return data != nullptr &&
         checkJsonResp(data, "kms auth2", {"keyTag", "accessToken", "randomB", "randomA", "expire", "macBA"}) &&
         tagMember(data, r->keyTag, sizeof r->keyTag, &r->tag) &&
         textMember(data, "accessToken", r->accessToken, sizeof r->accessToken) &&
         hexMember(data, "randomB", r->randomB, sizeof r->randomB) &&
         hexMember(data, "randomA", r->randomA, sizeof r->randomA) && u32Member(data, "expire", &r->expire) &&
         hexMember(data, "macBA", r->macBA, sizeof r->macBA);
}

bool KMS_parseKeyResp(const json_t *reply, KmsKeyResp *r) {
  *r = {};
  const json_t *data = applyKeyData(reply);
  if (data == nullptr) return false;
  // msg is copied here because applyKeyData checked only its presence.
  if (!textMember(reply, "msg", r->msg, sizeof r->msg) ||
      !checkJsonResp(data, "dax session key",
                     {"keyId", "decKeyTag", "decKeySn", "decKeyAlg", "keyCipher", "keyHash"}) ||
      !textMember(data, "keyId", r->keyId, sizeof r->keyId) || !u32Member(data, "decKeySn", &r->decKeySn) ||
      !hexMember(data, "keyHash", r->keyHash, sizeof r->keyHash)) {
    return false;
  }
  const json_t *tag = Json_find(data, "decKeyTag");
  // Unlike the login replies, the key tag here is a JSON integer; -1 gives tag 0xFFFFFFFF and the
  // text "-1".
  if (!json_is_integer(tag) || !tagOf(json_integer_value(tag), &r->tag)) return false;
  std::snprintf(r->decKeyTag, sizeof r->decKeyTag, "%" PRId64, static_cast<int64_t>(json_integer_value(tag)));

  char alg[32];
  if (!textMember(data, "decKeyAlg", alg, sizeof alg)) return false;
  // An unknown algorithm name does not fail the parse; decKeyAlg is then kKmsAlgUnknown.
  r->decKeyAlg = alg_map(alg);

  const json_t *cipher = Json_find(data, "keyCipher");
  if (!json_is_string(cipher)) return false;
  size_t digits = json_string_length(cipher);
  // The cipher may be empty or hold up to 512 digits, an even count, for the 256-byte field; an
  // empty text skips decoding and leaves cipherLen 0.
  if (digits % 2 != 0 || digits > 2 * sizeof r->keyCipher) return false;
  if (digits > 0 && hex2byte(json_string_value(cipher), digits, r->keyCipher) != digits / 2) return false;
  r->cipherLen = static_cast<uint32_t>(digits / 2);
  return true;
}

bool KMS_parseIdResp(const json_t *reply, KmsIdResp *r) {
  *r = {};
  const json_t *data = envelopeData(reply, "kms get csp id", r->msg, sizeof r->msg);
  if (data == nullptr || !json_is_integer(data)) return false;
  int n = std::snprintf(r->id, sizeof r->id, "%" PRId64, static_cast<int64_t>(json_integer_value(data)));
  // snprintf returns the full length it wanted, so a number of 16 or more characters, such as
  // 1234567890123456, fails instead of being cut to 15.
  return n > 0 && static_cast<size_t>(n) < sizeof r->id;
}

bool KMS_parseKmsInfoResp(const json_t *reply, SPM_SOURCE_INFO *info) {
  *info = {};
  const json_t *data = applyKeyData(reply);
  // msg is only checked for presence and is not stored.
  return data != nullptr && checkJsonResp(data, "kms info", {"kmsId", "kmsName", "regionCode"}) &&
         textMember(data, "kmsId", info->kmsId, sizeof info->kmsId) &&
         textMember(data, "kmsName", info->kmsName, sizeof info->kmsName) &&
         textMember(data, "regionCode", info->regionCode, sizeof info->regionCode);
}
