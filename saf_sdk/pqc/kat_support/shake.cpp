/*
 * Wraps OpenSSL's EVP digests as SHA3-256, SHA3-512, one-shot SHAKE256 and the incremental
 * ShakeStream, aborting on any OpenSSL failure. ShakeStream keeps an unfinalised context and
 * counts bytes already handed out. Each squeeze finalises a copy of that context for the whole
 * output so far and returns only the new tail, leaving the original context able to serve the next
 * squeeze.
 */
#include "shake.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "kelvo/ossl.h"

namespace pqc_kat {
namespace {

// OpenSSL failures cannot travel through the schemes' interfaces; these
// functions serve tests and the known-answer tool, which stop on them.
void check(int ok) {
  if (ok != 1) std::abort();
}

void digest(const EVP_MD* md, uint8_t* out, const uint8_t* in, size_t len) {
  check(EVP_Digest(in, len, out, nullptr, md, nullptr));
}

}  // namespace

// A null context aborts before it is ever used.
ShakeStream::ShakeStream(const EVP_MD* md) : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_) std::abort();
  check(EVP_DigestInit_ex(ctx_, md, nullptr));
}

// Copying is deleted, so ctx_ has exactly one owner and is freed once.
ShakeStream::~ShakeStream() { EVP_MD_CTX_free(ctx_); }

void ShakeStream::absorb(const uint8_t* in, size_t len) { check(EVP_DigestUpdate(ctx_, in, len)); }

void ShakeStream::squeeze(uint8_t* out, size_t len) {
  kelvo::ossl::MdCtx copy(EVP_MD_CTX_new());
  if (!copy) std::abort();
  check(EVP_MD_CTX_copy_ex(copy.get(), ctx_));
  // The whole prefix is recomputed every time: three squeezes of 168 bytes finalise 168, 336 and
  // then 504 bytes.
  std::vector<uint8_t> all(produced_ + len);
  check(EVP_DigestFinalXOF(copy.get(), all.data(), all.size()));
  std::memcpy(out, all.data() + produced_, len);
  // The full buffer is wiped because it can hold key-derived output.
  OPENSSL_cleanse(all.data(), all.size());
  produced_ += len;
}

void sha3_256(uint8_t out[32], const uint8_t* in, size_t len) { digest(EVP_sha3_256(), out, in, len); }

void sha3_512(uint8_t out[64], const uint8_t* in, size_t len) { digest(EVP_sha3_512(), out, in, len); }

void shake256(uint8_t* out, size_t outlen, const uint8_t* a, size_t alen, const uint8_t* b, size_t blen) {
  kelvo::ossl::MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) std::abort();
  check(EVP_DigestInit_ex(ctx.get(), EVP_shake256(), nullptr));
  check(EVP_DigestUpdate(ctx.get(), a, alen));
  // A zero blen skips the second update, so b may be null in that case.
  if (blen) check(EVP_DigestUpdate(ctx.get(), b, blen));
  check(EVP_DigestFinalXOF(ctx.get(), out, outlen));
}

}  // namespace pqc_kat
