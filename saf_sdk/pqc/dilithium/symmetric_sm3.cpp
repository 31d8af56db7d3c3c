#include "symmetric_sm3.h"

#include <openssl/crypto.h>

#include "sm3/sm3.h"

namespace dilithium {
namespace {

// sm3_update takes an int length: feed long inputs in pieces.
void absorb(sm3_context* ctx, const uint8_t* in, size_t len) {
  constexpr size_t kPiece = size_t{1} << 30;
  while (len > 0) {
    const size_t n = len < kPiece ? len : kPiece;
    sm3_update(ctx, in, static_cast<int>(n));
    in += n;
    len -= n;
  }
}

// The longest output of a two-part hash in the scheme is the 64-byte mu.
constexpr size_t kMaxTwoPartOutput = 2 * kCrhBytes;

}  // namespace

void Sm3Symmetric::wipe(void* p, size_t n) { OPENSSL_cleanse(p, n); }

void Sm3Symmetric::hash(uint8_t* out, size_t outlen, const uint8_t* a, size_t alen, const uint8_t* b, size_t blen) {
  if (blen == 0) {
    sm3_extended(out, static_cast<int64_t>(outlen), a, alen);
    return;
  }
  if (outlen > kMaxTwoPartOutput) std::abort();  // no caller asks for more
  // Block i is SM3(i ‖ a ‖ b); all blocks are made before out is written.
  uint8_t blocks[kMaxTwoPartOutput];
  sm3_context ctx;
  for (size_t i = 0; 32 * i < outlen; ++i) {
    const uint8_t counter = static_cast<uint8_t>(i);
    sm3_starts(&ctx);
    sm3_update(&ctx, &counter, 1);
    absorb(&ctx, a, alen);
    absorb(&ctx, b, blen);
    sm3_finish(&ctx, blocks + 32 * i);
  }
  std::memcpy(out, blocks, outlen);
  OPENSSL_cleanse(&ctx, sizeof ctx);
  OPENSSL_cleanse(blocks, sizeof blocks);
}

}  // namespace dilithium
