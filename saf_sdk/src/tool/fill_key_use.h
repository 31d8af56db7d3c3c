/*
 * The bookkeeping of the fill key's use: every slice the key service hands
 * out (a login MAC, a wrapped key) is consumed, and the store
 * (tool/store.h) remembers the next free offset and what is left, also in
 * "user_data.json", so that a later process goes on from there. Functions
 * give false with the per-thread code set.
 */
#ifndef KELVO_SAF_TOOL_FILL_KEY_USE_H
#define KELVO_SAF_TOOL_FILL_KEY_USE_H

#include <cstdint>

#include "tool/dev_ctx.h"

/* What one login MAC or one wrapped key uses of the fill key. */
inline constexpr uint32_t kFillSlice = 16;

/* The soft module refills a fill key with this many bytes left or fewer. */
inline constexpr int64_t kFillKeyLow = 1024;

/* Makes sure the device has fill key left before a request. Hardware: the
 * store's remainder above 0, else 0x0A000049. Soft module: above 1024
 * passes; otherwise the low-fill check (Scm_checkFk) refills, and the soft
 * module's refreshed context is copied over `ctx`; its code on failure
 * (0x0A000062 when the refill replaced the device). */
bool ensureDevFk(DevCtx *ctx);

/* Records that the slice [sn, sn + length) was used: key_position = sn +
 * length, key_remainder = the context's total - key_position, in `ctx` and
 * in the store, and writes "user_data.json" for the context's device and
 * application. The global device context is not written back. A write that
 * fails is only logged. */
bool updateKeyInfo(DevCtx *ctx, uint32_t sn, uint32_t length);

/* updateKeyInfo without the file: for the login, which writes
 * "user_data.json" once at its end, or in its failure path, in any case. */
void noteKeyUse(DevCtx *ctx, uint32_t sn, uint32_t length);

/* Whether the context's kept fill-key head carries `tag` (compared by bit
 * pattern): the soft module's check of a reply's tag then needs no device
 * read. False for a context without a head and for a tag of 0 (a head that
 * holds none): the full check (ScmFill_UpdateKeyBySign) decides those, and
 * every mismatch. */
bool fillTagMatches(const DevCtx *ctx, uint32_t tag);

#endif
