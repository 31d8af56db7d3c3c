// SM4 session-key context: buffering, padding, chaining and counter mode over
// OpenSSL's SM4-ECB and SM4-CBC.
#include "sm4_crypto.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

namespace skf {

namespace {

// OpenSSL takes int lengths; larger runs go in pieces of whole blocks.
constexpr size_t kMaxEvpRun = size_t{1} << 30;
// Counter blocks encrypted per OpenSSL call in counter mode.
constexpr size_t kCtrChunkBlocks = 256;

bool rangesOverlap(const uint8_t *a, size_t alen, const uint8_t *b, size_t blen) {
  auto pa = reinterpret_cast<uintptr_t>(a);
  auto pb = reinterpret_cast<uintptr_t>(b);
  return pa < pb + blen && pb < pa + alen;
}

bool evpRun(EVP_CIPHER_CTX *c, const uint8_t *in, size_t len, uint8_t *out) {
  while (len > 0) {
    size_t run = std::min(len, kMaxEvpRun);
    int outl = 0;
    if (EVP_CipherUpdate(c, out, &outl, in, static_cast<int>(run)) != 1 || static_cast<size_t>(outl) != run)
      return false;
    in += run;
    out += run;
    len -= run;
  }
  return true;
}

// Processes `len` bytes (a multiple of 16) of whole blocks. CBC chains
// through ctx.iv and leaves the last ciphertext block there. `in` and `out`
// are either the same buffer or disjoint.
bool processBlocks(Sm4Ctx &ctx, int enc, const uint8_t *in, size_t len, uint8_t *out) {
  if (len == 0) return true;
  EVP_CIPHER_CTX *c = enc ? ctx.enc.get() : ctx.dec.get();
  if (ctx.alg != SGD_SM4_CBC) return evpRun(c, in, len, out);

  uint8_t nextIv[kSm4BlockSize];
  if (!enc) std::memcpy(nextIv, in + len - kSm4BlockSize, kSm4BlockSize);
  if (EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, ctx.iv, -1) != 1) return false;
  if (!evpRun(c, in, len, out)) return false;
  if (enc) std::memcpy(nextIv, out + len - kSm4BlockSize, kSm4BlockSize);
  std::memcpy(ctx.iv, nextIv, kSm4BlockSize);
  return true;
}

void incrementCounter(uint8_t counter[kSm4BlockSize]) {
  for (int i = kSm4BlockSize - 1; i >= 0; --i)
    if (++counter[i] != 0) break;
}

// Counter mode: XOR with the key stream, carrying a partly used key-stream
// block across calls (as OpenSSL's 128-bit counter mode does).
uint32_t streamingUpdate(Sm4Ctx &ctx, const uint8_t *in, uint32_t n, uint8_t *out, uint32_t cap, uint32_t *written) {
  if (cap < n) return SAR_BUFFER_TOO_SMALL;
  // Bytes are XORed front to back: an output that starts inside the input
  // (other than exactly on it) would overwrite input not yet read.
  std::vector<uint8_t> copy;
  if (in != out && rangesOverlap(in, n, out, n)) {
    copy.assign(in, in + n);
    in = copy.data();
  }
  size_t i = 0;
  while (i < n && ctx.keyStreamPos != 0) {
    out[i] = in[i] ^ ctx.keyStream[ctx.keyStreamPos];
    ++i;
    ctx.keyStreamPos = (ctx.keyStreamPos + 1) % kSm4BlockSize;
  }
  uint8_t counters[kCtrChunkBlocks * kSm4BlockSize];
  uint8_t stream[kCtrChunkBlocks * kSm4BlockSize];
  uint32_t rc = SAR_OK;
  while (i < n) {
    size_t blocks = std::min<size_t>((n - i + kSm4BlockSize - 1) / kSm4BlockSize, kCtrChunkBlocks);
    for (size_t b = 0; b < blocks; ++b) {
      std::memcpy(counters + b * kSm4BlockSize, ctx.iv, kSm4BlockSize);
      incrementCounter(ctx.iv);
    }
    if (!evpRun(ctx.enc.get(), counters, blocks * kSm4BlockSize, stream)) {
      rc = SAR_FAIL;
      break;
    }
    size_t take = std::min<size_t>(blocks * kSm4BlockSize, n - i);
    for (size_t k = 0; k < take; ++k) out[i + k] = in[i + k] ^ stream[k];
    i += take;
    // A partly used last block is kept for the next call.
    size_t used = take % kSm4BlockSize;
    if (used != 0) {
      std::memcpy(ctx.keyStream, stream + take - used, kSm4BlockSize);
      ctx.keyStreamPos = static_cast<uint32_t>(used);
    }
  }
  OPENSSL_cleanse(stream, sizeof stream);
  if (!copy.empty()) OPENSSL_cleanse(copy.data(), copy.size());
  if (rc == SAR_OK) *written = n;
  return rc;
}

// ECB and CBC: the last full block is always held back, so that the final
// can pad or strip padding. Writes (n + p - 1) rounded down to 16 bytes.
uint32_t cachedUpdate(Sm4Ctx &ctx, int enc, const uint8_t *in, uint32_t n, uint8_t *out, uint32_t cap,
                      uint32_t *written) {
  if (n == 0) {
    *written = 0;
    return SAR_OK;
  }
  uint64_t total = uint64_t{n} + ctx.pendingLen;
  uint64_t outLen = (total - 1) / kSm4BlockSize * kSm4BlockSize;
  if (outLen > cap) return SAR_BUFFER_TOO_SMALL;

  // Partial overlap, or any overlap while bytes are held back, would let an
  // output block overwrite input not yet read: work from a copy then.
  std::vector<uint8_t> copy;
  if (rangesOverlap(in, n, out, outLen) && (in != out || ctx.pendingLen != 0)) {
    copy.assign(in, in + n);
    in = copy.data();
  }

  size_t done = 0;  // input consumed
  size_t wrote = 0;
  uint32_t rc = SAR_OK;
  if (ctx.pendingLen > 0 && ctx.pendingLen < kSm4BlockSize) {
    size_t fill = std::min<size_t>(kSm4BlockSize - ctx.pendingLen, n);
    std::memcpy(ctx.pending + ctx.pendingLen, in, fill);
    ctx.pendingLen = static_cast<uint8_t>(ctx.pendingLen + fill);
    done = fill;
  }
  if (ctx.pendingLen == kSm4BlockSize && done < n) {
    if (!processBlocks(ctx, enc, ctx.pending, kSm4BlockSize, out)) {
      rc = SAR_FAIL;
    } else {
      wrote = kSm4BlockSize;
      ctx.pendingLen = 0;
    }
  }
  if (rc == SAR_OK && done < n) {
    // Remaining input: all whole blocks but the last go out in one call; the
    // last 1 to 16 bytes are held back.
    size_t rest = n - done;
    size_t run = (rest - 1) / kSm4BlockSize * kSm4BlockSize;
    if (!processBlocks(ctx, enc, in + done, run, out + wrote)) {
      rc = SAR_FAIL;
    } else {
      wrote += run;
      done += run;
      std::memcpy(ctx.pending, in + done, n - done);
      ctx.pendingLen = static_cast<uint8_t>(n - done);
    }
  }
  if (!copy.empty()) OPENSSL_cleanse(copy.data(), copy.size());
  if (rc == SAR_OK) *written = static_cast<uint32_t>(wrote);
  return rc;
}

// After a successful final: clear the held-back bytes and the key stream and
// reload the first IVLen bytes of the configured IV (IVLen 0 keeps the last
// chaining value, so CBC chaining carries over into the next operation).
void resetAfterFinal(Sm4Ctx &ctx) {
  ctx.pendingLen = 0;
  OPENSSL_cleanse(ctx.pending, sizeof ctx.pending);
  if (ctx.alg != SGD_SM4_ECB) std::memcpy(ctx.iv, ctx.param.IV, ctx.param.IVLen);
  OPENSSL_cleanse(ctx.keyStream, sizeof ctx.keyStream);
  ctx.keyStreamPos = 0;
}

uint32_t encryptFinal(Sm4Ctx &ctx, uint8_t *out, uint32_t cap, uint32_t *written) {
  uint32_t p = ctx.pendingLen;
  bool pad = ctx.param.PaddingType != 0;
  uint32_t c = (p + kSm4BlockSize - (pad ? 0 : 1)) / kSm4BlockSize * kSm4BlockSize;
  if (c > cap) return SAR_BUFFER_TOO_SMALL;

  uint8_t blocks[2 * kSm4BlockSize];
  std::memcpy(blocks, ctx.pending, p);
  size_t len = p;
  if (p > 0 && p < kSm4BlockSize) {
    // Pad to a block with 16 - p (PKCS#7) or zero bytes (no padding).
    std::memset(blocks + p, pad ? static_cast<int>(kSm4BlockSize - p) : 0, kSm4BlockSize - p);
    len = kSm4BlockSize;
  } else if (pad) {
    // A full block (or none) gets a whole block of padding.
    std::memset(blocks + p, static_cast<int>(kSm4BlockSize), kSm4BlockSize);
    len = p + kSm4BlockSize;
  }
  uint8_t savedIv[kSm4BlockSize];
  std::memcpy(savedIv, ctx.iv, kSm4BlockSize);
  bool ok = processBlocks(ctx, 1, blocks, len, out);
  OPENSSL_cleanse(blocks, sizeof blocks);
  if (!ok) {
    std::memcpy(ctx.iv, savedIv, kSm4BlockSize);
    return SAR_FAIL;
  }
  *written = static_cast<uint32_t>(len);
  resetAfterFinal(ctx);
  return SAR_OK;
}

uint32_t decryptFinal(Sm4Ctx &ctx, uint8_t *out, uint32_t cap, uint32_t *written) {
  uint32_t p = ctx.pendingLen;
  if (p % kSm4BlockSize != 0) return SAR_DECRYPTPADERR;
  if (p == 0) {
    *written = 0;
    resetAfterFinal(ctx);
    return SAR_OK;
  }
  bool pad = ctx.param.PaddingType != 0;
  if (!pad && cap < kSm4BlockSize) return SAR_BUFFER_TOO_SMALL;

  // Decrypt into a scratch block; the context changes only once the result
  // is known to be good.
  uint8_t plain[kSm4BlockSize];
  uint8_t savedIv[kSm4BlockSize];
  std::memcpy(savedIv, ctx.iv, kSm4BlockSize);
  if (!processBlocks(ctx, 0, ctx.pending, kSm4BlockSize, plain)) {
    std::memcpy(ctx.iv, savedIv, kSm4BlockSize);
    return SAR_FAIL;
  }
  uint32_t outLen = kSm4BlockSize;
  uint32_t rc = SAR_OK;
  if (pad) {
    uint8_t v = plain[kSm4BlockSize - 1];
    bool good = v >= 1 && v <= kSm4BlockSize;
    for (uint32_t k = 0; good && k < v; ++k) good = plain[kSm4BlockSize - 1 - k] == v;
    if (!good) {
      // Bad padding consumes the held-back block.
      rc = SAR_DECRYPTPADERR;
      ctx.pendingLen = 0;
      OPENSSL_cleanse(ctx.pending, sizeof ctx.pending);
    } else {
      outLen = kSm4BlockSize - v;
      if (cap < outLen) rc = SAR_BUFFER_TOO_SMALL;
    }
  }
  if (rc == SAR_OK) {
    std::memcpy(out, plain, outLen);
    *written = outLen;
    resetAfterFinal(ctx);
  } else {
    std::memcpy(ctx.iv, savedIv, kSm4BlockSize);
  }
  OPENSSL_cleanse(plain, sizeof plain);
  return rc;
}

kelvo::ossl::CipherCtx newKeyedCtx(const EVP_CIPHER *cipher, const uint8_t *key, int enc) {
  kelvo::ossl::CipherCtx c(EVP_CIPHER_CTX_new());
  if (!c) return nullptr;
  if (EVP_CipherInit_ex(c.get(), cipher, nullptr, key, nullptr, enc) != 1 ||
      EVP_CIPHER_CTX_set_padding(c.get(), 0) != 1)
    return nullptr;
  return c;
}

}  // namespace

Sm4Ctx::~Sm4Ctx() {
  OPENSSL_cleanse(&param, sizeof param);
  OPENSSL_cleanse(pending, sizeof pending);
  OPENSSL_cleanse(iv, sizeof iv);
  OPENSSL_cleanse(keyStream, sizeof keyStream);
}

std::unique_ptr<Sm4Ctx> Sm4Ctx_new(uint32_t alg, const uint8_t *key, uint32_t *err) {
  if (key == nullptr || (alg != SGD_SM4_ECB && alg != SGD_SM4_CBC && alg != SGD_SM4_CTR)) {
    *err = SAR_INVALIDPARAMERR;
    return nullptr;
  }
  auto ctx = std::make_unique<Sm4Ctx>();
  ctx->alg = alg;
  const EVP_CIPHER *cipher = alg == SGD_SM4_CBC ? EVP_sm4_cbc() : EVP_sm4_ecb();
  ctx->enc = newKeyedCtx(cipher, key, 1);
  // Counter mode only ever encrypts the counter.
  if (alg != SGD_SM4_CTR) ctx->dec = newKeyedCtx(cipher, key, 0);
  if (!ctx->enc || (alg != SGD_SM4_CTR && !ctx->dec)) {
    *err = SAR_FAIL;
    return nullptr;
  }
  return ctx;
}

uint32_t Sm4Ctx_config(Sm4Ctx &ctx, const BLOCKCIPHERPARAM &param) {
  // The working IV holds one block; a longer IV cannot be loaded.
  if (param.IVLen > kSm4BlockSize) return SAR_INVALIDPARAMERR;
  ctx.param = param;
  if (ctx.alg != SGD_SM4_ECB) std::memcpy(ctx.iv, param.IV, param.IVLen);
  ctx.pendingLen = 0;
  OPENSSL_cleanse(ctx.pending, sizeof ctx.pending);
  OPENSSL_cleanse(ctx.keyStream, sizeof ctx.keyStream);
  ctx.keyStreamPos = 0;
  return SAR_OK;
}

uint32_t Sm4Ctx_update(Sm4Ctx &ctx, int enc, const uint8_t *in, uint32_t n, uint8_t *out, uint32_t cap,
                       uint32_t *written) {
  if (ctx.alg == SGD_SM4_CTR) return streamingUpdate(ctx, in, n, out, cap, written);
  return cachedUpdate(ctx, enc, in, n, out, cap, written);
}

uint32_t Sm4Ctx_final(Sm4Ctx &ctx, int enc, uint8_t *out, uint32_t cap, uint32_t *written) {
  if (ctx.alg == SGD_SM4_CTR) {
    *written = 0;
    resetAfterFinal(ctx);
    return SAR_OK;
  }
  return enc ? encryptFinal(ctx, out, cap, written) : decryptFinal(ctx, out, cap, written);
}

uint32_t Sm4Ctx_run(Sm4Ctx &ctx, int enc, const uint8_t *in, uint32_t n, uint8_t *out, uint32_t cap,
                    uint32_t *written) {
  uint32_t first = 0;
  uint32_t rc = Sm4Ctx_update(ctx, enc, in, n, out, cap, &first);
  if (rc != SAR_OK) return rc;
  uint32_t second = 0;
  rc = Sm4Ctx_final(ctx, enc, out + first, cap - first, &second);
  if (rc != SAR_OK) return rc;
  *written = first + second;
  return SAR_OK;
}

uint32_t Sm4_invoke(uint32_t alg, const uint8_t *key, const BLOCKCIPHERPARAM &param, int enc, const uint8_t *in,
                    uint32_t n, uint8_t *out, uint32_t cap, uint32_t *written) {
  uint32_t rc = SAR_OK;
  auto ctx = Sm4Ctx_new(alg, key, &rc);
  if (!ctx) return rc;
  if ((rc = Sm4Ctx_config(*ctx, param)) != SAR_OK) return rc;
  return Sm4Ctx_run(*ctx, enc, in, n, out, cap, written);
}

}  // namespace skf
