/*
 * The login MAC: proof, between the device and the key service, that both
 * hold the same fill-key slice. The MAC at position sn over two 16-byte
 * blocks X and Y is the second block of the SM4-CBC encryption, under the
 * 16 fill-key bytes at sn and the calMac IV, of X ‖ Y ‖ sixteen 0x10
 * bytes.
 */
#ifndef KELVO_SAF_TOOL_CAL_MAC_H
#define KELVO_SAF_TOOL_CAL_MAC_H

#include <cstdint>

#include "tool/dev_ctx.h"

/* False with the per-thread code of the slice read (expFk) or 0x0A000001
 * when the cipher fails. With `reverse`, also the MAC over Y and X, under
 * the same slice read once. */
bool calMac(const DevCtx *ctx, uint32_t sn, const uint8_t x[16], const uint8_t y[16], uint8_t mac[16],
            uint8_t reverse[16] = nullptr);

#endif
