/*
** SM3 hash function (GB/T 32905-2016).
**
** The compression function keeps the message expansion in a 16-word ring:
** round j needs W[j] and W'[j] = W[j] ^ W[j+4], so W[j+4] is computed just
** before round j, into the slot of W[j-12], which no later round reads.
** Rounds are unrolled in groups of four with the working variables renamed
** instead of moved; each round writes only D and H (see ROUND).
*/
#include "sm3.h"

#include <stdio.h>
#include <string.h>

#define ROTL(x, n) (((x) << (n)) | ((x) >> ((32 - (n)) & 31)))

#define P0(x) ((x) ^ ROTL((x), 9) ^ ROTL((x), 17))
#define P1(x) ((x) ^ ROTL((x), 15) ^ ROTL((x), 23))

#define FF0(x, y, z) ((x) ^ (y) ^ (z))
#define FF1(x, y, z) (((x) & (y)) | (((x) | (y)) & (z)))
#define GG0(x, y, z) ((x) ^ (y) ^ (z))
#define GG1(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))

/* T_j rotated left by j mod 32, per round. */
/* clang-format off */
static const uint32_t sm3_t[64] = {
    0x79cc4519u, 0xf3988a32u, 0xe7311465u, 0xce6228cbu,
    0x9cc45197u, 0x3988a32fu, 0x7311465eu, 0xe6228cbcu,
    0xcc451979u, 0x988a32f3u, 0x311465e7u, 0x6228cbceu,
    0xc451979cu, 0x88a32f39u, 0x11465e73u, 0x228cbce6u,
    0x9d8a7a87u, 0x3b14f50fu, 0x7629ea1eu, 0xec53d43cu,
    0xd8a7a879u, 0xb14f50f3u, 0x629ea1e7u, 0xc53d43ceu,
    0x8a7a879du, 0x14f50f3bu, 0x29ea1e76u, 0x53d43cecu,
    0xa7a879d8u, 0x4f50f3b1u, 0x9ea1e762u, 0x3d43cec5u,
    0x7a879d8au, 0xf50f3b14u, 0xea1e7629u, 0xd43cec53u,
    0xa879d8a7u, 0x50f3b14fu, 0xa1e7629eu, 0x43cec53du,
    0x879d8a7au, 0x0f3b14f5u, 0x1e7629eau, 0x3cec53d4u,
    0x79d8a7a8u, 0xf3b14f50u, 0xe7629ea1u, 0xcec53d43u,
    0x9d8a7a87u, 0x3b14f50fu, 0x7629ea1eu, 0xec53d43cu,
    0xd8a7a879u, 0xb14f50f3u, 0x629ea1e7u, 0xc53d43ceu,
    0x8a7a879du, 0x14f50f3bu, 0x29ea1e76u, 0x53d43cecu,
    0xa7a879d8u, 0x4f50f3b1u, 0x9ea1e762u, 0x3d43cec5u,
};
/* clang-format on */

static const unsigned char sm3_padding[64] = {0x80};

static uint32_t load_be32(const unsigned char *p) {
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}

static void store_be32(unsigned char *p, uint32_t v) {
  p[0] = (unsigned char)(v >> 24);
  p[1] = (unsigned char)(v >> 16);
  p[2] = (unsigned char)(v >> 8);
  p[3] = (unsigned char)v;
}

/* W[i] for i >= 16, stored over W[i-16] in the ring. */
/* clang-format off */
#define EXPAND(i)                                                       \
  w[(i) & 15] = P1(w[(i) & 15] ^ w[((i) + 7) & 15] ^                    \
                   ROTL(w[((i) + 13) & 15], 15)) ^                      \
                ROTL(w[((i) + 3) & 15], 7) ^ w[((i) + 10) & 15]

/* One round j. The standard's moves (D=C, C=B<<<9, B=A, A=TT1, H=G,
** G=F<<<19, F=E, E=P0(TT2)) become: B<<<=9, F<<<=19, D=TT1, H=P0(TT2),
** and the caller passes the names shifted by one for the next round. */
#define ROUND(a, b, c, d, e, f, g, h, j, FF, GG)                        \
  do {                                                                  \
    if ((j) >= 12) EXPAND((j) + 4);                                     \
    uint32_t a12 = ROTL(a, 12);                                         \
    uint32_t ss1 = ROTL(a12 + e + sm3_t[j], 7);                         \
    uint32_t ss2 = ss1 ^ a12;                                           \
    uint32_t wj = w[(j) & 15];                                          \
    uint32_t tt1 = FF(a, b, c) + d + ss2 + (wj ^ w[((j) + 4) & 15]);    \
    uint32_t tt2 = GG(e, f, g) + h + ss1 + wj;                          \
    b = ROTL(b, 9);                                                     \
    f = ROTL(f, 19);                                                    \
    d = tt1;                                                            \
    h = P0(tt2);                                                        \
  } while (0)
/* clang-format on */

/* clang-format off */
#define ROUND4(j, FF, GG)                                               \
  do {                                                                  \
    ROUND(A, B, C, D, E, F, G, H, (j), FF, GG);                         \
    ROUND(D, A, B, C, H, E, F, G, (j) + 1, FF, GG);                     \
    ROUND(C, D, A, B, G, H, E, F, (j) + 2, FF, GG);                     \
    ROUND(B, C, D, A, F, G, H, E, (j) + 3, FF, GG);                     \
  } while (0)
/* clang-format on */

/* Compresses nblocks consecutive 64-byte blocks into state. */
static void sm3_compress(uint32_t state[8], const unsigned char *data, size_t nblocks) {
  uint32_t w[16];
  while (nblocks-- > 0) {
    for (int i = 0; i < 16; i++) w[i] = load_be32(data + 4 * i);
    uint32_t A = state[0], B = state[1], C = state[2], D = state[3];
    uint32_t E = state[4], F = state[5], G = state[6], H = state[7];

    ROUND4(0, FF0, GG0);
    ROUND4(4, FF0, GG0);
    ROUND4(8, FF0, GG0);
    ROUND4(12, FF0, GG0);
    ROUND4(16, FF1, GG1);
    ROUND4(20, FF1, GG1);
    ROUND4(24, FF1, GG1);
    ROUND4(28, FF1, GG1);
    ROUND4(32, FF1, GG1);
    ROUND4(36, FF1, GG1);
    ROUND4(40, FF1, GG1);
    ROUND4(44, FF1, GG1);
    ROUND4(48, FF1, GG1);
    ROUND4(52, FF1, GG1);
    ROUND4(56, FF1, GG1);
    ROUND4(60, FF1, GG1);

    /* clang-format off */
    state[0] ^= A; state[1] ^= B; state[2] ^= C; state[3] ^= D;
    state[4] ^= E; state[5] ^= F; state[6] ^= G; state[7] ^= H;
    /* clang-format on */
    data += 64;
  }
}

void sm3_starts(sm3_context *ctx) {
  ctx->total[0] = 0;
  ctx->total[1] = 0;
  ctx->state[0] = 0x7380166Fu;
  ctx->state[1] = 0x4914B2B9u;
  ctx->state[2] = 0x172442D7u;
  ctx->state[3] = 0xDA8A0600u;
  ctx->state[4] = 0xA96F30BCu;
  ctx->state[5] = 0x163138AAu;
  ctx->state[6] = 0xE38DEE4Du;
  ctx->state[7] = 0xB0FB0E4Eu;
}

void sm3_process(sm3_context *ctx, const unsigned char data[64]) { sm3_compress(ctx->state, data, 1); }

void sm3_update(sm3_context *ctx, const unsigned char *input, int ilen) {
  if (ilen <= 0) return;
  size_t len = (size_t)ilen;
  size_t fill = ctx->total[0] & 63;

  ctx->total[0] += (uint32_t)ilen;
  if (ctx->total[0] < (uint32_t)ilen) ctx->total[1]++;

  if (fill != 0) {
    size_t room = 64 - fill;
    if (len < room) {
      memcpy(ctx->buffer + fill, input, len);
      return;
    }
    memcpy(ctx->buffer + fill, input, room);
    sm3_compress(ctx->state, ctx->buffer, 1);
    input += room;
    len -= room;
  }
  if (len >= 64) {
    sm3_compress(ctx->state, input, len / 64);
    input += len & ~(size_t)63;
    len &= 63;
  }
  if (len > 0) memcpy(ctx->buffer, input, len);
}

void sm3_update_long(sm3_context *ctx, const unsigned char *input, size_t len) {
  const size_t piece = (size_t)1 << 30;
  while (len > 0) {
    size_t n = len < piece ? len : piece;
    sm3_update(ctx, input, (int)n);
    input += n;
    len -= n;
  }
}

void sm3_finish(sm3_context *ctx, unsigned char output[32]) {
  unsigned char msglen[8];
  uint32_t high = (ctx->total[0] >> 29) | (ctx->total[1] << 3);
  uint32_t low = ctx->total[0] << 3;
  store_be32(msglen, high);
  store_be32(msglen + 4, low);

  uint32_t last = ctx->total[0] & 63;
  int padn = (int)(last < 56 ? 56 - last : 120 - last);
  sm3_update(ctx, sm3_padding, padn);
  sm3_update(ctx, msglen, 8);

  for (int i = 0; i < 8; i++) store_be32(output + 4 * i, ctx->state[i]);
}

void sm3_cleanse(void *p, size_t n) { explicit_bzero(p, n); }

void sm3(const unsigned char *input, int ilen, unsigned char output[32]) {
  sm3_context ctx;
  sm3_starts(&ctx);
  sm3_update(&ctx, input, ilen);
  sm3_finish(&ctx, output);
  /* The buffer holds the tail of the input, which may be a secret. */
  sm3_cleanse(&ctx, sizeof(ctx));
}

int sm3_file(const char *path, unsigned char output[32]) {
  FILE *f = fopen(path, "rb");
  if (f == NULL) return 1;

  sm3_context ctx;
  unsigned char buf[1024];
  size_t n;
  sm3_starts(&ctx);
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) sm3_update(&ctx, buf, (int)n);
  sm3_finish(&ctx, output);
  sm3_cleanse(&ctx, sizeof(ctx));
  sm3_cleanse(buf, sizeof(buf));

  int failed = ferror(f) != 0;
  fclose(f);
  return failed ? 2 : 0;
}
