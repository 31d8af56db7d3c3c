/* JSON helpers over Jansson. Member look-up ignores letter case and takes the
 * first match in insertion order; integers are exact signed 64-bit values,
 * apart from reals. A Jansson object holds an exact name once: adding a name
 * that exists keeps the first value. */
#ifndef MOX_COMMON_UTIL_JSON_H
#define MOX_COMMON_UTIL_JSON_H

#include <stdint.h>

#include <jansson.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The first member named `name` (any case), or null. */
json_t *Json_find(const json_t *object, const char *name);

/* Integer member's value; the default when absent or of another kind. */
int64_t Json_getInt(const json_t *object, const char *name, int64_t def);
/* Text member's text (owned by the tree); the default otherwise. */
const char *Json_getStr(const json_t *object, const char *name, const char *def);
/* Real member's value (an integer is not a real); the default otherwise. */
double Json_getDouble(const json_t *object, const char *name, double def);

/* Add a member unless the exact name exists; 0 on success, -1 otherwise. */
int Json_addInt(json_t *object, const char *name, int64_t value);
int Json_addStr(json_t *object, const char *name, const char *text);
int Json_addDouble(json_t *object, const char *name, double value);

/* Removes the first member matching `name` in any case; then, when `item` is
 * given (the object takes it over), replaces a remaining member of exactly
 * that name in place or else appends it. 0 on success, -1 otherwise. */
int Json_replaceAdd(json_t *object, const char *name, json_t *item);

/* The first of the null-terminated list of names that no member bears (any
 * case); null when every name is present. */
const char *Json_checkItems(const json_t *object, const char *name, ...);

/* Parses a reply: duplicate keys are refused. Null on any error. */
json_t *Json_parse(const char *text, uint64_t length);

#ifdef __cplusplus
}
#endif

#endif
