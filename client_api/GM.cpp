/*
 * Forwards the SM3, HMAC-SM3 and SM3 key-derivation calls to the core and implements SM4 here. The
 * S-box feeds compile-time tables: the kCk round constants and four round tables that merge the
 * S-box with the linear map. sm4_expandkey turns a key into 32 round keys, crypt runs one block
 * through them, and encryptBlocks and decryptBlocks drive ECB (null chain) or CBC over a buffer,
 * adding or checking PKCS#7 padding. sm4_ecb and sm4_cbc work on the calling thread's t_sm4, which
 * a setKey call refreshes and later calls reuse.
 */
#include "GM.h"

#include <array>
#include <climits>
#include <cstring>

namespace GM {

// ---- SM3: the core's functions under this library's names ----

void sm3_starts(sm3_context *ctx) { ::sm3_starts(ctx); }
void sm3_update2(sm3_context *ctx, const u8 *in, int len) { ::sm3_update(ctx, in, len); }
void sm3_process(sm3_context *ctx, const u8 block[64]) { ::sm3_process(ctx, block); }
void sm3_finish(sm3_context *ctx, u8 out[32]) { ::sm3_finish(ctx, out); }
void sm3(const u8 *in, int len, u8 out[32]) { ::sm3(in, len, out); }
int sm3_file(const char *path, u8 out[32]) { return ::sm3_file(path, out); }

void sm3_hmac_starts(sm3_context *ctx, const u8 *key, int keyLen) { ::sm3_hmac_starts(ctx, key, keyLen); }
void sm3_hmac_update(sm3_context *ctx, const u8 *in, int len) { ::sm3_hmac_update(ctx, in, len); }
void sm3_hmac_finish(sm3_context *ctx, u8 out[32]) { ::sm3_hmac_finish(ctx, out); }
void sm3_hmac(const u8 *key, int keyLen, const u8 *in, int len, u8 out[32]) { ::sm3_hmac(key, keyLen, in, len, out); }

int x9_63_kdf_sm3(const u8 *z, u32 zLen, u8 *out, u32 outLen) { return ::sm3_kdf(z, zLen, out, outLen); }

// ---- SM4 ----

namespace {

// clang-format off
constexpr u8 kSbox[256] = {
    0xd6, 0x90, 0xe9, 0xfe, 0xcc, 0xe1, 0x3d, 0xb7, 0x16, 0xb6, 0x14, 0xc2, 0x28, 0xfb, 0x2c, 0x05,
    0x2b, 0x67, 0x9a, 0x76, 0x2a, 0xbe, 0x04, 0xc3, 0xaa, 0x44, 0x13, 0x26, 0x49, 0x86, 0x06, 0x99,
    0x9c, 0x42, 0x50, 0xf4, 0x91, 0xef, 0x98, 0x7a, 0x33, 0x54, 0x0b, 0x43, 0xed, 0xcf, 0xac, 0x62,
    0xe4, 0xb3, 0x1c, 0xa9, 0xc9, 0x08, 0xe8, 0x95, 0x80, 0xdf, 0x94, 0xfa, 0x75, 0x8f, 0x3f, 0xa6,
    0x47, 0x07, 0xa7, 0xfc, 0xf3, 0x73, 0x17, 0xba, 0x83, 0x59, 0x3c, 0x19, 0xe6, 0x85, 0x4f, 0xa8,
    0x68, 0x6b, 0x81, 0xb2, 0x71, 0x64, 0xda, 0x8b, 0xf8, 0xeb, 0x0f, 0x4b, 0x70, 0x56, 0x9d, 0x35,
    0x1e, 0x24, 0x0e, 0x5e, 0x63, 0x58, 0xd1, 0xa2, 0x25, 0x22, 0x7c, 0x3b, 0x01, 0x21, 0x78, 0x87,
    0xd4, 0x00, 0x46, 0x57, 0x9f, 0xd3, 0x27, 0x52, 0x4c, 0x36, 0x02, 0xe7, 0xa0, 0xc4, 0xc8, 0x9e,
    0xea, 0xbf, 0x8a, 0xd2, 0x40, 0xc7, 0x38, 0xb5, 0xa3, 0xf7, 0xf2, 0xce, 0xf9, 0x61, 0x15, 0xa1,
    0xe0, 0xae, 0x5d, 0xa4, 0x9b, 0x34, 0x1a, 0x55, 0xad, 0x93, 0x32, 0x30, 0xf5, 0x8c, 0xb1, 0xe3,
    0x1d, 0xf6, 0xe2, 0x2e, 0x82, 0x66, 0xca, 0x60, 0xc0, 0x29, 0x23, 0xab, 0x0d, 0x53, 0x4e, 0x6f,
    0xd5, 0xdb, 0x37, 0x45, 0xde, 0xfd, 0x8e, 0x2f, 0x03, 0xff, 0x6a, 0x72, 0x6d, 0x6c, 0x5b, 0x51,
    0x8d, 0x1b, 0xaf, 0x92, 0xbb, 0xdd, 0xbc, 0x7f, 0x11, 0xd9, 0x5c, 0x41, 0x1f, 0x10, 0x5a, 0xd8,
    0x0a, 0xc1, 0x31, 0x88, 0xa5, 0xcd, 0x7b, 0xbd, 0x2d, 0x74, 0xd0, 0x12, 0xb8, 0xe5, 0xb4, 0xb0,
    0x89, 0x69, 0x97, 0x4a, 0x0c, 0x96, 0x77, 0x7e, 0x65, 0xb9, 0xf1, 0x09, 0xc5, 0x6e, 0xc6, 0x84,
    0x18, 0xf0, 0x7d, 0xec, 0x3a, 0xdc, 0x4d, 0x20, 0x79, 0xee, 0x5f, 0x3e, 0xd7, 0xcb, 0x39, 0x48};
// clang-format on

constexpr u32 kFk[4] = {0xa3b1bac6u, 0x56aa3350u, 0x677d9197u, 0xb27022dcu};

// n must lie in 1..31, since a shift by 32 of a 32-bit value is undefined; every call here uses 2
// to 24.
constexpr u32 rotl(u32 x, int n) { return (x << n) | (x >> (32 - n)); }

// The byte-wise S-box applied to each byte of a word (tau).
constexpr u32 tau(u32 a) {
  return static_cast<u32>(kSbox[a >> 24]) << 24 | static_cast<u32>(kSbox[(a >> 16) & 0xff]) << 16 |
         static_cast<u32>(kSbox[(a >> 8) & 0xff]) << 8 | kSbox[a & 0xff];
}

// CK_i: byte j of word i is (4i + j) * 7 mod 256.
constexpr std::array<u32, 32> makeCk() {
  // Word 0 holds 0, 7, 14, 21, giving 0x00070e15; word 9 starts at 36 * 7 = 252 and wraps, giving
  // 0xfc030a11.
  std::array<u32, 32> ck{};
  for (u32 i = 0; i < 32; i++)
    for (u32 j = 0; j < 4; j++) ck[i] = ck[i] << 8 | (((4 * i + j) * 7) & 0xff);
  return ck;
}
constexpr std::array<u32, 32> kCk = makeCk();

// The round function T = L(tau(x)) as four tables, one per input byte: the
// linear map L commutes with rotation, so table k is table 0 rotated right
// by 8k bits. One round is then four look-ups and three XORs.
constexpr std::array<std::array<u32, 256>, 4> makeRoundTables() {
  std::array<std::array<u32, 256>, 4> t{};
  for (u32 x = 0; x < 256; x++) {
    // The S-box output sits in the top byte, so t[0] serves the input's top byte; the other tables
    // serve the lower bytes, rotated right by 8, 16 and 24 bits.
    const u32 b = static_cast<u32>(kSbox[x]) << 24;
    // L(b) is b XORed with b rotated left by 2, 10, 18 and 24; as L distributes over XOR, L of a
    // whole tau word is the XOR of L over each byte.
    const u32 l = b ^ rotl(b, 2) ^ rotl(b, 10) ^ rotl(b, 18) ^ rotl(b, 24);
    t[0][x] = l;
    t[1][x] = rotl(l, 24);
    t[2][x] = rotl(l, 16);
    t[3][x] = rotl(l, 8);
  }
  return t;
}
constexpr auto kT = makeRoundTables();

inline u32 roundT(u32 x) { return kT[0][x >> 24] ^ kT[1][(x >> 16) & 0xff] ^ kT[2][(x >> 8) & 0xff] ^ kT[3][x & 0xff]; }

inline u32 load32(const u8 *p) {
  return static_cast<u32>(p[0]) << 24 | static_cast<u32>(p[1]) << 16 | static_cast<u32>(p[2]) << 8 | p[3];
}

inline void store32(u8 *p, u32 v) {
  p[0] = static_cast<u8>(v >> 24);
  p[1] = static_cast<u8>(v >> 16);
  p[2] = static_cast<u8>(v >> 8);
  p[3] = static_cast<u8>(v);
}

// 32 rounds, four per pass so that no word moves. Decryption takes the
// same round keys in reverse order.
template <bool Decrypt>
inline void crypt(const u32 rk[32], const u8 in[16], u8 out[16]) {
  auto key = [rk](int i) { return Decrypt ? rk[31 - i] : rk[i]; };
  u32 x0 = load32(in), x1 = load32(in + 4), x2 = load32(in + 8), x3 = load32(in + 12);
  // Each pass updates x0..x3 in turn, each word XORed with T of the other three and the round key,
  // so 8 passes give 32 rounds.
  for (int r = 0; r < 32; r += 4) {
    x0 ^= roundT(x1 ^ x2 ^ x3 ^ key(r));
    x1 ^= roundT(x2 ^ x3 ^ x0 ^ key(r + 1));
    x2 ^= roundT(x3 ^ x0 ^ x1 ^ key(r + 2));
    x3 ^= roundT(x0 ^ x1 ^ x2 ^ key(r + 3));
  }
  // The last four words go out in reverse order, which is why decryption is the same loop with the
  // keys reversed.
  store32(out, x3);
  store32(out + 4, x2);
  store32(out + 8, x1);
  store32(out + 12, x0);
}

// This thread's key state; wiped when the thread ends.
struct Sm4State {
  u32 roundKeys[32];
  u8 chain[16];
  ~Sm4State() { explicit_bzero(this, sizeof(*this)); }
};
// Being thread_local, threads calling sm4_ecb or sm4_cbc at once each use their own round keys and
// chain; the destructor wipes them at thread exit.
thread_local Sm4State t_sm4{};

inline void xor16(u8 *dst, const u8 *a, const u8 *b) {
  for (int i = 0; i < 16; i++) dst[i] = a[i] ^ b[i];
}

// Encrypts len bytes; chain is null for ECB. With padding the last partial
// block is completed in a private block, so in is read only up to len.
int encryptBlocks(const u32 *rk, u8 *chain, u32 len, const u8 *in, u8 *out, bool padding) {
  if (!padding && len % 16 != 0) return -1;
  // Padding always adds 1 to 16 bytes: len 20 gives 32, len 32 gives 48 (a whole padding block).
  const u64 outLen = padding ? static_cast<u64>(len) + 16 - len % 16 : len;
  if (outLen > INT_MAX) return -1;

  u8 block[16];
  // For len 20, whole is 16: one block goes through the loop and the other 4 bytes go into the
  // padding block.
  const u32 whole = len - len % 16;
  for (u32 off = 0; off < whole; off += 16) {
    if (chain != nullptr) {
      xor16(block, in + off, chain);
      crypt<false>(rk, block, out + off);
      // The chain becomes this ciphertext block, so the next block, or the next call with setKey
      // 0, continues the CBC stream.
      std::memcpy(chain, out + off, 16);
    } else {
      crypt<false>(rk, in + off, out + off);
    }
  }
  if (padding) {
    const u32 rest = len % 16;
    std::memcpy(block, in + whole, rest);
    // For rest 4, twelve bytes of value 12 follow; for rest 0, a full block of sixteen 16s.
    std::memset(block + rest, static_cast<int>(16 - rest), 16 - rest);
    if (chain != nullptr) xor16(block, block, chain);
    crypt<false>(rk, block, out + whole);
    if (chain != nullptr) std::memcpy(chain, out + whole, 16);
  }
  explicit_bzero(block, sizeof(block));
  return static_cast<int>(outLen);
}

int decryptBlocks(const u32 *rk, u8 *chain, u32 len, const u8 *in, u8 *out, bool padding) {
  // Padded input needs at least one block, since the padding lives in the last one.
  if (len % 16 != 0 || len > INT_MAX || (padding && len == 0)) return -1;
  u8 cipher[16];
  for (u32 off = 0; off < len; off += 16) {
    // Kept before out is written, which may be in itself.
    std::memcpy(cipher, in + off, 16);
    crypt<true>(rk, cipher, out + off);
    if (chain != nullptr) {
      xor16(out + off, out + off, chain);
      // CBC chains on the ciphertext, taken from the copy because in may already be overwritten.
      std::memcpy(chain, cipher, 16);
    }
  }
  return padding ? sm4_PKCS7Restore(out, len) : static_cast<int>(len);
}

}  // namespace

void sm4_expandkey(const u8 key[16], u32 roundKeys[32]) {
  u32 k[4];
  for (int i = 0; i < 4; i++) k[i] = load32(key + 4 * i) ^ kFk[i];
  for (int i = 0; i < 32; i++) {
    // k is a window of four words: k[i % 4] holds K_i and becomes K_i XOR the S-box and
    // rotate-13/23 map of the other three words and kCk[i], which is also round key i.
    const u32 b = tau(k[(i + 1) % 4] ^ k[(i + 2) % 4] ^ k[(i + 3) % 4] ^ kCk[i]);
    k[i % 4] ^= b ^ rotl(b, 13) ^ rotl(b, 23);
    roundKeys[i] = k[i % 4];
  }
  explicit_bzero(k, sizeof(k));
}

void sm4_setkey(const u8 key[16]) { sm4_expandkey(key, t_sm4.roundKeys); }

void sm4_enc_128bit(const u32 roundKeys[32], const u8 in[16], u8 out[16]) { crypt<false>(roundKeys, in, out); }

void sm4_dec_128bit(const u32 roundKeys[32], const u8 in[16], u8 out[16]) { crypt<true>(roundKeys, in, out); }

int sm4_ecb(const u8 key[16], int decrypt, int setKey, u32 len, const u8 *in, u8 *out, int padding) {
  // With setKey 0 the key argument is ignored and the thread's last round keys are used.
  if (setKey != 0) sm4_setkey(key);
  return decrypt != 0 ? decryptBlocks(t_sm4.roundKeys, nullptr, len, in, out, padding != 0)
                      : encryptBlocks(t_sm4.roundKeys, nullptr, len, in, out, padding != 0);
}

int sm4_cbc(const u8 key[16], int decrypt, int setKey, const u8 iv[16], u32 len, const u8 *in, u8 *out, int padding) {
  // With setKey 0 both key and iv are ignored and the previous call's chain continues, so a stream
  // fed in unpadded multiples of 16 gives the same output as one call.
  if (setKey != 0) {
    sm4_setkey(key);
    std::memcpy(t_sm4.chain, iv, 16);
  }
  return decrypt != 0 ? decryptBlocks(t_sm4.roundKeys, t_sm4.chain, len, in, out, padding != 0)
                      : encryptBlocks(t_sm4.roundKeys, t_sm4.chain, len, in, out, padding != 0);
}

int sm4_PKCS7Padding(u8 *buf, u32 len) {
  // len 20 gives n 12 and returns 32; len 16 gives n 16 and returns 32.
  const u32 n = 16 - len % 16;
  if (static_cast<u64>(len) + n > INT_MAX) return -1;
  std::memset(buf + len, static_cast<int>(n), n);
  return static_cast<int>(len + n);
}

int sm4_PKCS7Restore(u8 *buf, u32 len) {
  if (len == 0 || len > INT_MAX) return -1;
  const u32 n = buf[len - 1];
  if (n == 0) return static_cast<int>(len);
  if (n > len) return -1;
  // The last n bytes are compared without a branch on their values, so the
  // time does not tell which byte was wrong.
  u8 diff = 0;
  // For len 32 ending in twelve 12s, bytes 20..31 are checked, then zeroed, and 20 is returned.
  for (u32 i = len - n; i < len; i++) diff |= static_cast<u8>(buf[i] ^ n);
  if (diff != 0) return -1;
  std::memset(buf + len - n, 0, n);
  return static_cast<int>(len - n);
}

}  // namespace GM
