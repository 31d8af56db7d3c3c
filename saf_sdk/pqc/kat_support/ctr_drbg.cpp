/*
 * Implements the deterministic AES-256 CTR_DRBG behind the known-answer runs, whose whole state is
 * a 32-byte key and a 16-byte counter block V. init folds the optional personalisation into the
 * entropy, resets key and V to zero and runs update with that seed. generate emits AES blocks of
 * successive counter values, then runs update with no input so the state moves on after every
 * call. The destructor wipes the state, and kat_drbg hands out one instance per thread.
 */
#include "ctr_drbg.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>

#include "kelvo/ossl.h"

namespace pqc_kat {
namespace {

// One AES-256 block encryption; a failure of OpenSSL here cannot be
// reported through the scheme interfaces, so it ends the run.
void aes256_ecb(const uint8_t key[32], const uint8_t in[16], uint8_t out[16]) {
  kelvo::ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr, key, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 || EVP_EncryptUpdate(ctx.get(), out, &len, in, 16) != 1 ||
      len != 16)
    std::abort();
}

// V is a 128-bit big-endian counter with the carry running from the last byte forward: ...00 FF FF
// becomes ...01 00 00, and all FF wraps to all zero.
void increment(uint8_t v[16]) {
  for (int j = 15; j >= 0; --j) {
    if (++v[j] != 0) break;
  }
}

}  // namespace

CtrDrbg::~CtrDrbg() {
  OPENSSL_cleanse(key_, sizeof key_);
  OPENSSL_cleanse(v_, sizeof v_);
}

void CtrDrbg::next_block(uint8_t out[16]) {
  // The counter moves before encrypting, so the first block after a reset encrypts V + 1.
  increment(v_);
  aes256_ecb(key_, v_, out);
}

void CtrDrbg::update(const uint8_t* provided) {
  uint8_t temp[48];
  // Three blocks give 48 bytes: the first 32 become the new key, the last 16 the new V.
  for (int i = 0; i < 3; ++i) next_block(temp + 16 * i);
  if (provided)
    for (int i = 0; i < 48; ++i) temp[i] ^= provided[i];
  std::memcpy(key_, temp, 32);
  std::memcpy(v_, temp + 32, 16);
  OPENSSL_cleanse(temp, sizeof temp);
}

void CtrDrbg::init(const uint8_t entropy[48], const uint8_t* personalization) {
  uint8_t seed[48];
  std::memcpy(seed, entropy, 48);
  if (personalization)
    for (int i = 0; i < 48; ++i) seed[i] ^= personalization[i];
  // The reset makes the output depend only on the seed, so a repeated init with the same bytes
  // replays the same stream whatever came before.
  std::memset(key_, 0, sizeof key_);
  std::memset(v_, 0, sizeof v_);
  update(seed);
  OPENSSL_cleanse(seed, sizeof seed);
}

void CtrDrbg::generate(uint8_t* out, size_t len) {
  uint8_t block[16];
  while (len > 0) {
    next_block(block);
    // A request of 40 bytes takes 16, 16 and 8; the unused tail of the last block is dropped.
    const size_t n = len < 16 ? len : 16;
    std::memcpy(out, block, n);
    out += n;
    len -= n;
  }
  // This runs even when len is 0, so two 16-byte calls differ from one 32-byte call: the second
  // call starts from a new key and V.
  update(nullptr);
  OPENSSL_cleanse(block, sizeof block);
}

CtrDrbg& kat_drbg() {
  // Each thread gets its own state, which must be seeded with init in that thread.
  thread_local CtrDrbg drbg;
  return drbg;
}

}  // namespace pqc_kat
