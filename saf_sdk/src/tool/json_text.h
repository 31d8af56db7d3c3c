/*
 * Owners of Jansson values and of printed JSON text, and the one way the
 * library prints JSON for its peers and its store: indented, members in the
 * order they were added.
 */
#ifndef KELVO_SAF_TOOL_JSON_TEXT_H
#define KELVO_SAF_TOOL_JSON_TEXT_H

#include <cstdlib>
#include <memory>

#include <jansson.h>

struct JsonDeleter {
  void operator()(json_t *value) const { json_decref(value); }
};
using JsonPtr = std::unique_ptr<json_t, JsonDeleter>;

struct JsonTextDeleter {
  void operator()(char *text) const { std::free(text); }
};
using JsonText = std::unique_ptr<char, JsonTextDeleter>;

/* Null when memory runs out. */
inline JsonText Saf_printJson(const json_t *value) { return JsonText(json_dumps(value, JSON_INDENT(4))); }

#endif
