// The key services' replies at the parser level: the reply as the
// transport logs it (masked) and every parser of a reply with code 200.
// The mask check: no member the parser would read as "accessToken" (any
// case, any spelling) keeps its value, and no text that names it is logged.
#include <strings.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "mox/common/util/json.h"
#include "network/kms.h"
#include "network/reply_mask.h"
#include "tool/json_text.h"

namespace {

bool isTokenName(const char *name) { return strcasecmp(name, "accessToken") == 0; }

/* The texts of every "accessToken" member, at any depth. */
void tokens(const json_t *value, std::vector<std::string> *out) {
  if (json_is_object(value)) {
    const char *name;
    json_t *member;
    json_object_foreach(const_cast<json_t *>(value), name, member) {
      if (isTokenName(name) && json_is_string(member))
        out->emplace_back(json_string_value(member), json_string_length(member));
      tokens(member, out);
    }
  } else if (json_is_array(value)) {
    size_t i;
    json_t *item;
    json_array_foreach(value, i, item) tokens(item, out);
  }
}

/* Whether `text` holds the name in any letter case. */
bool holdsName(std::string_view text) {
  for (size_t i = 0; i + 11 <= text.size(); ++i) {
    if (strncasecmp(text.data() + i, "accessToken", 11) == 0) return true;
  }
  return false;
}

/* Whether a text value of the tree, at any depth, holds the name. */
bool textHoldsName(const json_t *value) {
  if (json_is_string(value)) return holdsName(std::string_view(json_string_value(value), json_string_length(value)));
  if (json_is_object(value)) {
    const char *name;
    json_t *member;
    json_object_foreach(const_cast<json_t *>(value), name, member) {
      if (textHoldsName(member)) return true;
    }
  } else if (json_is_array(value)) {
    size_t i;
    json_t *item;
    json_array_foreach(value, i, item) {
      if (textHoldsName(item)) return true;
    }
  }
  return false;
}

/* A reply the parser reads is logged as JSON in which no token member
 * keeps its value and no text holds the name. Any other reply is logged as
 * it came, unless it may spell the name: then nothing logged can. */
void checkMask(std::string_view reply) {
  std::string masked = Net_maskReply(reply);
  JsonPtr original(Json_parse(reply.data(), reply.size()));
  if (original) {
    JsonPtr after(Json_parse(masked.data(), masked.size()));
    FUZZ_CHECK(after != nullptr, "a JSON reply is logged as JSON");
    std::vector<std::string> left;
    tokens(after.get(), &left);
    for (const std::string &token : left) FUZZ_CHECK(token == "***", "a token member survived masking");
    FUZZ_CHECK(!textHoldsName(after.get()), "a text naming the token survived masking");
    return;
  }
  bool mayName = holdsName(reply) || reply.find("\\u") != std::string_view::npos;
  if (!mayName) {
    FUZZ_CHECK(masked == reply, "a reply that cannot name the token is logged as it came");
    return;
  }
  FUZZ_CHECK(!holdsName(masked) && masked.find("\\u") == std::string::npos, "a reply that is no JSON named the token");
}

union Records {
  KmsQdnsResp qdns;
  KmsAuth1Resp auth1;
  KmsAuth2Resp auth2;
  KmsKeyResp key;
  KmsIdResp id;
  SPM_SOURCE_INFO info;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view reply(reinterpret_cast<const char *>(data), size);
  checkMask(reply);
  JsonPtr parsed(Json_parse(reply.data(), reply.size()));
  if (!parsed) return 0;
  Records out;
  processResponse(parsed.get(), KMS_parseQdnsResp, &out.qdns);
  processResponse(parsed.get(), KMS_parseAuth1Resp, &out.auth1);
  processResponse(parsed.get(), KMS_parseAuth2Resp, &out.auth2);
  processResponse(parsed.get(), KMS_parseKeyResp, &out.key);
  processResponse(parsed.get(), KMS_parseIdResp, &out.id);
  processResponse(parsed.get(), KMS_parseKmsInfoResp, &out.info);
  return 0;
}
