/*
 * The user-data store: the current login token's time, validity and digest
 * and the fill-key counters of one device application, kept in `store` and
 * mirrored in data_prefix + "/user_data.json", so that a later process knows
 * how much of the fill key is used and whether a token is current. One
 * library call at a time changes it (client API serialisation), but the
 * client API checks a token's life (SAF_JwTokenExpire) without that
 * serialisation, beside a login on another thread: so the token digest is
 * written and read only under the store's token lock, through
 * Store_setToken, Store_clearToken and Store_tokenIs.
 */
#ifndef KELVO_SAF_TOOL_STORE_H
#define KELVO_SAF_TOOL_STORE_H

#include <cstdint>

struct Store {
  int64_t token_time;     /* login time, seconds since the epoch */
  int64_t token_validity; /* seconds */
  int64_t key_remainder;  /* fill-key bytes left; may go negative */
  int64_t key_position;   /* fill-key bytes used: the next free offset */
  uint8_t token_hash[32]; /* SM3 of the access-token text; under the token lock */
};

extern Store store;

/* The file's place for this initialisation: data_prefix + "/user_data.json".
 * Formed at every SAF_Initialize; false (no file until the next one) when it
 * does not fit. */
bool Store_open(const char *dataPrefix);
/* At SAF_Finalize: forgets the path, the remembered pair and the values, so
 * that a next initialisation with another data directory writes its own. */
void Store_forget();

/* The token fields of a login: its digest, time and validity. */
void Store_setToken(const uint8_t hash[32], int64_t time, int64_t validity);
/* No token: the digest cleansed, time and validity 0. */
void Store_clearToken();
/* Whether `digest` is the stored token digest. */
bool Store_tokenIs(const uint8_t digest[32]);

/* Writes the whole file from `store` with the given serial and application.
 * The file is replaced whole (a temporary beside it, "user_data.json.XXXXXX",
 * held locked by its writer until it is renamed over it), so a crash leaves
 * the old file or the new one. The first write of a process to a folder
 * removes the temporaries there that no writer holds (writers killed before
 * their rename). False on failure, which callers only log. */
bool Store_write(const char *dev_sn, const char *app);
/* Reloads `store` for the pair: nothing when it is the pair of the last load;
 * else zero, then the file's values when the file names the same pair. */
void Store_load(const char *dev_sn, const char *app);
/* Forgets the pair of the last load, so that the next Store_load reads the
 * file again (another process wrote it). `store` keeps its values. */
void Store_unload();

#endif
