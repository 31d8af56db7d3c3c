// The key services' replies at the parser level: the reply as the
// transport logs it (masked) and every parser of a reply with code 200.
// The mask check: no member the parser would read as "accessToken" (any
// case, any spelling) keeps its value, and no text that is logged names it,
// however often a reader decodes the escapes in it (JSON carried in a text,
// and JSON carried in that).
#include <strings.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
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

/* The escapes of a JSON text decoded once, wherever they stand (inside
 * or outside quotes: a reader does not care): "\uXXXX" as its character in
 * UTF-8 (a lone surrogate as U+FFFD), the one-letter escapes as their
 * characters; any other backslash stays as it is. */
std::string decodeOnce(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char next = i + 1 < text.size() ? text[i + 1] : '\0';
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    static constexpr std::string_view kLetters = "\"\\/bfnrt", kDecoded = "\"\\/\b\f\n\r\t";
    if (const size_t k = kLetters.find(next); k != std::string_view::npos) {
      out += kDecoded[k];
      ++i;
      continue;
    }
    unsigned code = 0;
    bool escape = next == 'u' && i + 5 < text.size();
    for (size_t k = 2; escape && k < 6; ++k) {
      int digit = hex(text[i + k]);
      escape = digit >= 0;
      code = code << 4 | static_cast<unsigned>(digit);
    }
    if (!escape) {
      out += text[i];
      continue;
    }
    if (code >= 0xD800 && code <= 0xDFFF) code = 0xFFFD;
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | code >> 6);
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | code >> 12);
      out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
    i += 5;
  }
  return out;
}

/* Whether `text`, or what it becomes when its escapes are decoded again and
 * again, holds the name. Each decoding that changes the text shortens it,
 * so this ends. */
bool decodedHoldsName(std::string_view text) {
  std::string current(text);
  for (;;) {
    if (holdsName(current)) return true;
    std::string decoded = decodeOnce(current);
    if (decoded == current) return false;
    current = std::move(decoded);
  }
}

/* Whether a text value of the tree, at any depth, holds the name, as it
 * stands or decoded again. */
bool textHoldsName(const json_t *value) {
  if (json_is_string(value))
    return decodedHoldsName(std::string_view(json_string_value(value), json_string_length(value)));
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
 * keeps its value and no text holds the name, as it stands or decoded. Any other reply is logged as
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
