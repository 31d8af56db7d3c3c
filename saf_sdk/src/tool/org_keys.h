/*
 * Organisation keys, the wrapping keys of SAF_JwExportSessionKey: none is
 * built in. They are read from data_prefix + "/org_keys.json", a JSON
 * object {"<16-character organisation>": "<32 hex digits>", ...} that only
 * its owner may read or write (0600). The file is read at each look-up and
 * every copy of a key is cleansed after use.
 */
#ifndef KELVO_SAF_TOOL_ORG_KEYS_H
#define KELVO_SAF_TOOL_ORG_KEYS_H

#include <cstdint>

inline constexpr char kOrgKeysFileName[] = "org_keys.json";
inline constexpr uint32_t kOrgKeySize = 16;

/* The key of the organisation `org` (compared exactly) into `key`. False,
 * logged, when there is no data directory, no file, no such entry or no
 * valid key in it, or when the file is not a regular file of this user
 * closed to everyone else. */
bool OrgKeys_find(const char *org, uint8_t key[16]);

#endif
