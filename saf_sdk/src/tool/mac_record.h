/*
 * The MAC record of SAF_GenMacData and SAF_VerifyMacData, 144 bytes:
 * bytes 0..127 the key id text, zero-filled after a shorter id and without
 * terminator when it fills them (a reader takes the text up to the first
 * NUL within the 128 bytes); bytes 128..143 the MAC of the data.
 *
 * The MAC of data under a session key is the last block of the data's
 * SM4-CBC encryption, PKCS#7-padded, under the calMac IV and the key's
 * first 16 bytes. It is computed in pieces: no buffer of the data's size
 * is needed and no length is rounded up in 32 bits.
 *
 * Each function returns true, or false with the per-thread code set (and
 * logged).
 */
#ifndef KELVO_SAF_TOOL_MAC_RECORD_H
#define KELVO_SAF_TOOL_MAC_RECORD_H

#include <cstddef>
#include <cstdint>

#include "saf_api.h"

inline constexpr uint32_t kMacRecordIdSize = sizeof(MacData::keyId);
inline constexpr uint32_t kMacRecordMacSize = sizeof(MacData::mac);
inline constexpr uint32_t kMacRecordMacOffset = offsetof(MacData, mac);

/* Whether a key id fits a record: 0x0A000020 ("key_id buffer len too
 * small") for one longer than 128 characters. Checked before the key is
 * imported. */
bool MacRecord_idFits(const char *keyId);

/* The MAC of len bytes under the first 16 bytes of `key` (0x0A000001,
 * "saf_sm4_cbc failed", when the cipher fails). */
bool MacRecord_mac(const uint8_t *key, const uint8_t *data, uint64_t len, uint8_t mac[16]);

/* Fills all 144 bytes of `record`: the key id and the MAC of the data under
 * the key of `key`, held for the computation. 0x0A000020 for an id that
 * does not fit, 0x0A000005 ("get sess_key failed for %p") when `key` names
 * no open key handle, 0x0A000001 for a key shorter than 16 bytes or a
 * failed cipher. */
bool MacRecord_make(KEYHANDLE key, const char *keyId, const uint8_t *data, uint64_t len,
                    uint8_t record[SAF_MAC_DATA_LEN]);

/* The key id text of a record, NUL-terminated, into `out`. */
void MacRecord_keyId(const uint8_t record[SAF_MAC_DATA_LEN], char out[kMacRecordIdSize + 1]);

/* Whether the record's MAC is the MAC of the data under the key of `key`,
 * compared in constant time: 0x0A000001 ("VerifyMacData failed, macData
 * inconsistent") when it is not; 0x0A000005 and 0x0A000001 as for
 * MacRecord_make. */
bool MacRecord_verify(KEYHANDLE key, const uint8_t record[SAF_MAC_DATA_LEN], const uint8_t *data, uint64_t len);

#endif
