/* JSON helpers over Jansson: case-insensitive, first-match member look-up in
 * insertion order (Jansson's own look-up is exact), exact 64-bit integers. */
#include "mox/common/util/json.h"

#include <strings.h>

#include <cstdarg>
#include <string>

json_t *Json_find(const json_t *object, const char *name) {
  if (!json_is_object(object) || name == nullptr) return nullptr;
  const char *key;
  json_t *value;
  /* Jansson iterates an object in insertion order. */
  json_object_foreach(const_cast<json_t *>(object), key, value) {
    if (strcasecmp(key, name) == 0) return value;
  }
  return nullptr;
}

int64_t Json_getInt(const json_t *object, const char *name, int64_t def) {
  json_t *item = Json_find(object, name);
  return json_is_integer(item) ? static_cast<int64_t>(json_integer_value(item)) : def;
}

const char *Json_getStr(const json_t *object, const char *name, const char *def) {
  json_t *item = Json_find(object, name);
  return json_is_string(item) ? json_string_value(item) : def;
}

double Json_getDouble(const json_t *object, const char *name, double def) {
  json_t *item = Json_find(object, name);
  return json_is_real(item) ? json_real_value(item) : def;
}

namespace {

/* Adds `item` (taken over) under `name` unless that exact name exists. */
int addNew(json_t *object, const char *name, json_t *item) {
  if (!json_is_object(object) || name == nullptr || item == nullptr || json_object_get(object, name) != nullptr) {
    json_decref(item);
    return -1;
  }
  return json_object_set_new(object, name, item);
}

}  // namespace

int Json_addInt(json_t *object, const char *name, int64_t value) {
  return addNew(object, name, json_integer(static_cast<json_int_t>(value)));
}

int Json_addStr(json_t *object, const char *name, const char *text) {
  return addNew(object, name, text ? json_string(text) : nullptr);
}

int Json_addDouble(json_t *object, const char *name, double value) { return addNew(object, name, json_real(value)); }

int Json_replaceAdd(json_t *object, const char *name, json_t *item) {
  if (!json_is_object(object) || name == nullptr) {
    json_decref(item);
    return -1;
  }
  const char *key;
  json_t *value;
  json_object_foreach(object, key, value) {
    if (strcasecmp(key, name) == 0) {
      std::string first(key); /* the key's storage goes with the member */
      json_object_del(object, first.c_str());
      break;
    }
  }
  if (item == nullptr) return 0;
  /* Jansson replaces the value of an existing exact name in place and
   * appends a new name at the end. */
  return json_object_set_new(object, name, item);
}

const char *Json_checkItems(const json_t *object, const char *name, ...) {
  va_list args;
  va_start(args, name);
  const char *missing = nullptr;
  for (const char *n = name; n != nullptr; n = va_arg(args, const char *)) {
    if (Json_find(object, n) == nullptr) {
      missing = n;
      break;
    }
  }
  va_end(args);
  return missing;
}

json_t *Json_parse(const char *text, uint64_t length) {
  if (text == nullptr) return nullptr;
  json_error_t error;
  return json_loadb(text, static_cast<size_t>(length), JSON_REJECT_DUPLICATES, &error);
}
