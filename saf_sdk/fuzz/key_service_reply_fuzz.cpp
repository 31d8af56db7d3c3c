// The key services' replies at the parser level: the reply as the
// transport logs it (masked) and every parser of a reply with code 200.
// The mask check: no member the parser would read as "accessToken" (any
// case, any spelling) keeps its text.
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

/* Every text of the tree, names included. */
void texts(const json_t *value, std::vector<std::string> *out) {
  if (json_is_string(value)) out->emplace_back(json_string_value(value), json_string_length(value));
  if (json_is_object(value)) {
    const char *name;
    json_t *member;
    json_object_foreach(const_cast<json_t *>(value), name, member) {
      out->emplace_back(name);
      texts(member, out);
    }
  } else if (json_is_array(value)) {
    size_t i;
    json_t *item;
    json_array_foreach(value, i, item) texts(item, out);
  }
}

size_t count(std::string_view text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

/* A token whose one raw occurrence in the reply is its own quoted value:
 * plain characters only, found once in the text and in no other text of
 * the tree. Then it must be gone from the masked text. */
bool traceable(const std::string &token, std::string_view reply, const std::vector<std::string> &all) {
  if (token.size() < 8) return false;
  for (unsigned char c : token) {
    if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\' || c == '*') return false;
  }
  if (count(reply, token) != 1 || count(reply, "\"" + token + "\"") != 1) return false;
  size_t holders = 0;
  for (const std::string &text : all) holders += text.find(token) != std::string::npos;
  return holders == 1;
}

void checkMask(std::string_view reply) {
  std::string masked = Net_maskReply(reply);
  JsonPtr original(json_loadb(reply.data(), reply.size(), 0, nullptr));
  if (!original) return;
  JsonPtr after(json_loadb(masked.data(), masked.size(), 0, nullptr));
  if (after) {
    std::vector<std::string> left;
    tokens(after.get(), &left);
    for (const std::string &token : left) FUZZ_CHECK(token == "***", "a token member survived masking");
    return;
  }
  /* A bare mask (a token that is no text) makes the masked reply no JSON:
   * the tokens that can be told apart are looked for as text. */
  std::vector<std::string> found, all;
  tokens(original.get(), &found);
  texts(original.get(), &all);
  for (const std::string &token : found) {
    if (traceable(token, reply, all))
      FUZZ_CHECK(masked.find(token) == std::string::npos, "a token text survived masking");
  }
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
