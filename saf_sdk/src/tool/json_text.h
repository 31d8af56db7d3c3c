/*
 * Owners of Jansson values and of printed JSON text, and the one way the
 * library prints JSON for its peers and its store: indented, members in the
 * order they were added. A tree that held a secret (a reply with the access
 * token, a file of keys) goes through SecretJson, which overwrites its
 * strings before Jansson frees them: Jansson itself frees unwiped.
 */
#ifndef KELVO_SAF_TOOL_JSON_TEXT_H
#define KELVO_SAF_TOOL_JSON_TEXT_H

#include <cstdlib>
#include <memory>

#include <jansson.h>
#include <openssl/crypto.h>

struct JsonDeleter {
  void operator()(json_t *value) const { json_decref(value); }
};
using JsonPtr = std::unique_ptr<json_t, JsonDeleter>;

/* Overwrites every string inside `value`, in objects and arrays at any
 * depth (a parsed tree is at most Jansson's parse depth); member names
 * stay. The tree must not be shared. */
inline void Saf_wipeJsonStrings(json_t *value) {
  if (json_is_string(value)) {
    OPENSSL_cleanse(const_cast<char *>(json_string_value(value)), json_string_length(value));
  } else if (json_is_object(value)) {
    const char *name;
    json_t *member;
    json_object_foreach(value, name, member) Saf_wipeJsonStrings(member);
  } else if (json_is_array(value)) {
    size_t index;
    json_t *item;
    json_array_foreach(value, index, item) Saf_wipeJsonStrings(item);
  }
}

struct CleansingJsonDeleter {
  void operator()(json_t *value) const {
    Saf_wipeJsonStrings(value);
    json_decref(value);
  }
};
using SecretJson = std::unique_ptr<json_t, CleansingJsonDeleter>;

struct JsonTextDeleter {
  void operator()(char *text) const { std::free(text); }
};
using JsonText = std::unique_ptr<char, JsonTextDeleter>;

/* Null when memory runs out. */
inline JsonText Saf_printJson(const json_t *value) { return JsonText(json_dumps(value, JSON_INDENT(4))); }

#endif
