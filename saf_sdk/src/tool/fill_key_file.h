/*
 * The fill-key file "fillkey.bin" of a device application: a 256-byte head,
 * then the fill key encrypted under the 16-byte key "ka" with SM4-ECB.
 * Integers are little-endian u32.
 *
 *   offset  size  content
 *        0     4  key tag (the fill's "keyTag")
 *        4     4  format value, 2 (written, never checked: other writers
 *                 make the files of hardware tokens)
 *        8     4  capacity, bytes of fill key
 *       12    32  "fillKeyCipherHash" as the filling service sent it
 *       44    32  "fillKeyPlainHash" (neither hash is checked by a reader)
 *       76    64  ka cipher X  \
 *      140    64  ka cipher Y   | the ECCCIPHERBLOB of ka, encrypted to the
 *      204    32  ka cipher HASH| container's SM2 key; counted length
 *      236     4  cipher length | 165 + cipher length
 *      240    16  cipher bytes /
 *      256   cap  the fill key under ka
 *
 * Slice n of the fill key lies at 240 + cipher length + n. The layout has
 * room for 16 cipher bytes only, so a head that claims another length is
 * refused (0x0A000002) before any offset is formed from it.
 */
#ifndef KELVO_SAF_TOOL_FILL_KEY_FILE_H
#define KELVO_SAF_TOOL_FILL_KEY_FILE_H

#include <cstdint>

#include "skf/skf.h"

constexpr char kFkFileName[] = "fillkey.bin";
constexpr uint32_t kFkHeadSize = 240;   /* what a head read takes */
constexpr uint32_t kFkDataOffset = 256; /* where the fill key begins */
constexpr uint32_t kFkFormat = 2;
constexpr uint32_t kFkKaCipherLen = 16;
constexpr uint32_t kFkHashSize = 32;
/* ECCCIPHERBLOB of ka: 165 + 16 bytes. */
constexpr uint32_t kFkKaBlobSize = 165 + kFkKaCipherLen;

struct FkHead {
  uint32_t tag;
  uint32_t format;
  uint32_t capacity;
  uint8_t cipherHash[kFkHashSize];
  uint8_t plainHash[kFkHashSize];
  uint8_t x[64];
  uint8_t y[64];
  uint8_t hash[32];
  uint32_t cipherLen;
};

/* The head laid out as the file holds it. */
void FkHead_encode(const FkHead *head, uint8_t out[kFkHeadSize]);
void FkHead_decode(const uint8_t in[kFkHeadSize], FkHead *head);

/* Reads the head through the application `app`. The SKF code: 0, the
 * device's code, or 0x0A000001 when fewer than 240 bytes were read. */
ULONG FkHead_read(void *dl, HAPPLICATION app, FkHead *head);

/* Whether the head's cipher length is the layout's 16; else false with
 * 0x0A000002 and the log "invalid ka cipher length %u". */
bool FkHead_checkCipherLen(const FkHead *head);

/* The ECCCIPHERBLOB of ka as SKF_ImportSessionKey takes it. */
struct EccKaBlob {
  uint8_t bytes[kFkKaBlobSize];
};

#endif
