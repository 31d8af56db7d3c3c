/* Masking of the access token in logged reply texts. */
#include "network/reply_mask.h"

#include <strings.h>

#include <cstdio>
#include <new>

#include <openssl/crypto.h>

#include "mox/common/util/json.h"
#include "tool/json_text.h"

namespace {

constexpr std::string_view kName = "accessToken";
constexpr char kMask[] = "***";

/* Whether `text` holds the name, in any letter case. */
bool holdsName(std::string_view text) {
  for (size_t i = 0; i + kName.size() <= text.size(); ++i) {
    if (strncasecmp(text.data() + i, kName.data(), kName.size()) == 0) return true;
  }
  return false;
}

/* Whether a text (as the parser decoded it) may name the token: it holds
 * the name in any letter case, or "\u". JSON carried inside a text can
 * spell a letter of the name only through "\u": the reply's own escapes
 * are decoded already (a Chinese message is its characters now), so a
 * "\u" left is one the text itself holds, which a reader of the log
 * decodes again. */
bool mayName(std::string_view text) { return holdsName(text) || text.find("\\u") != std::string_view::npos; }

/* Replaces, at any depth, the value of every member the parser's look-up
 * reads as the name and every text that may name it, whole. What is
 * replaced is overwritten first: Jansson frees unwiped. False when memory
 * ran out. */
bool maskTree(json_t *value) {
  if (json_is_string(value)) {
    std::string_view text(json_string_value(value), json_string_length(value));
    if (!mayName(text)) return true;
    OPENSSL_cleanse(const_cast<char *>(text.data()), text.size());
    return json_string_set(value, kMask) == 0;
  }
  if (json_is_object(value)) {
    const char *name;
    json_t *member;
    /* Setting a member that exists replaces its value in place: the
     * iteration stays valid. */
    json_object_foreach(value, name, member) {
      if (strcasecmp(name, kName.data()) != 0) {
        if (!maskTree(member)) return false;
        continue;
      }
      Saf_wipeJsonStrings(member);
      if (json_object_set_new(value, name, json_string(kMask)) != 0) return false;
    }
  } else if (json_is_array(value)) {
    size_t index;
    json_t *item;
    json_array_foreach(value, index, item) {
      if (!maskTree(item)) return false;
    }
  }
  return true;
}

/* A reply that is no JSON: its text, unless it may spell the name (in any
 * letter case, or through any escape), when only its length is told. */
std::string maskText(std::string_view text) {
  if (!mayName(text)) return std::string(text);
  char line[128];
  std::snprintf(line, sizeof line, "(%zu bytes, no JSON, not shown: it may name the access token)", text.size());
  return line;
}

}  // namespace

std::string Net_maskReply(std::string_view text) {
  try {
    SecretJson tree(Json_parse(text.data(), text.size()));
    if (!tree) return maskText(text);
    if (!maskTree(tree.get())) return std::string();
    JsonText printed(json_dumps(tree.get(), JSON_COMPACT | JSON_ENCODE_ANY));
    return printed ? std::string(printed.get()) : std::string();
  } catch (const std::bad_alloc &) {
    return std::string();
  }
}
