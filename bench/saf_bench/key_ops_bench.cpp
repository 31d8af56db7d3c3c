// Operations on a key handle, each beside OpenSSL doing the same work:
//   JwEncrypt_Ours/<mode>/<bytes>  SAF_JwEncrypt with a key handle (the key
//                                  held for the call), PKCS#7 in ECB and
//                                  CBC, zero fill in counter mode
//   JwEncrypt_Evp/<mode>/<bytes>   one EVP context, init, update and final
//                                  in the same mode, EVP's own PKCS#7
//   JwDecrypt_Ours, JwDecrypt_Evp  the same, decrypting
//   Sm3Hmac_Ours/<bytes>           SAF_JwSM3HMAC under a 16-byte key handle
//   Sm3Hmac_Evp/<bytes>            OpenSSL's HMAC-SM3 (EVP_MAC), the key set
//                                  on every message
// Mode 0 is ECB, 1 CBC, 2 counter mode. Both sides use a cipher fetched
// once, so the ratio shows what the library adds around OpenSSL's SM4.
#include "key_ops_bench.h"

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kelvo/ossl.h"
#include "saf_api.h"
#include "tool/key_handle.h"

namespace {

using Bytes = std::vector<uint8_t>;
using kelvo::ossl::Cipher;

// The one 16-byte key both sides use: the key handle is made from it, and EVP and HMAC take it
// directly, so EVP can decrypt what SAF_JwEncrypt sealed.
const uint8_t kKey[16] = {0x6b, 0x65, 0x79, 0x2d, 0x68, 0x61, 0x6e, 0x64,
                          0x6c, 0x65, 0x2d, 0x62, 0x65, 0x6e, 0x63, 0x68};
// The IV for CBC and counter mode. SAF is always given it, while EVP gets none in ECB.
const uint8_t kIv[16] = {0x69, 0x76, 0x2d, 0x6f, 0x66, 0x2d, 0x74, 0x68,
                         0x65, 0x2d, 0x62, 0x65, 0x6e, 0x63, 0x68, 0x21};

// Indexed by mode 0 to 2, as are kModeNames and evpCipher's array, so all three must keep the same
// order.
const uint32_t kAlgs[] = {SAF_ALG_SM4_ECB, SAF_ALG_SM4_CBC, SAF_ALG_SM4_CTR};
const char *const kModeNames[] = {"ECB", "CBC", "counter"};

// A function-local static, created on the first call and then shared by every key-handle
// benchmark, so each call in the timed loops costs only a read.
KEYHANDLE keyHandle() {
  static KEYHANDLE key = KeyHandle_create(kKey, sizeof kKey);
  return key;
}

// Each cipher is fetched once, so no timed iteration pays for the fetch. The mode must be 0, 1 or
// 2, since the array index is not checked.
const EVP_CIPHER *evpCipher(int64_t mode) {
  static const Cipher ciphers[] = {Cipher(EVP_CIPHER_fetch(nullptr, "SM4-ECB", nullptr)),
                                   Cipher(EVP_CIPHER_fetch(nullptr, "SM4-CBC", nullptr)),
                                   Cipher(EVP_CIPHER_fetch(nullptr, "SM4-CTR", nullptr))};
  return ciphers[mode].get();
}

// Fixed, repeatable data: each byte is the low byte of i * 131 + 7, so it starts 7, 138, 13 (269
// mod 256).
Bytes input(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(i * 131 + 7);
  return b;
}

// Counter mode encrypts any length, so it takes no padding. This matches evpBench setting EVP
// padding to 0 for mode 2 and to 1 otherwise.
uint32_t padding(int64_t mode) { return mode == 2 ? SAF_PADDING_NONE : SAF_PADDING_PKCS7; }

/* The input as SAF_JwEncrypt gives it back: what the decryptions take. */
Bytes sealed(int64_t mode, const Bytes &plain) {
  // PKCS#7 adds 1 to 16 bytes, so 16 spare bytes always suffice: 64 bytes of input become 80.
  // outLen goes in as the capacity and comes back as the length written. On failure an empty
  // vector is returned.
  Bytes out(plain.size() + 16);
  auto outLen = static_cast<uint32_t>(out.size());
  if (SAF_JwEncrypt(keyHandle(), kAlgs[mode], padding(mode), kIv, 16, plain.data(), static_cast<uint32_t>(plain.size()),
                    out.data(), &outLen) != SAF_OK)
    return {};
  out.resize(outLen);
  return out;
}

// range(0) is the mode and range(1) the plaintext size. Decryption input is sealed before the
// loop, so only the call itself is timed.
void jwBench(benchmark::State &state, bool encrypt) {
  int64_t mode = state.range(0);
  const Bytes plain = input(static_cast<size_t>(state.range(1)));
  const Bytes in = encrypt ? plain : sealed(mode, plain);
  Bytes out(in.size() + 16);
  // Both calls share one signature, so a single pointer serves both directions.
  auto call = encrypt ? SAF_JwEncrypt : SAF_JwDecrypt;
  for (auto _ : state) {
    // Reset every pass, because the call overwrites it with the length written.
    auto outLen = static_cast<uint32_t>(out.size());
    if (call(keyHandle(), kAlgs[mode], padding(mode), kIv, 16, in.data(), static_cast<uint32_t>(in.size()), out.data(),
             &outLen) != SAF_OK)
      state.SkipWithError("the call failed");
    benchmark::DoNotOptimize(out.data());
  }
  // Throughput counts plaintext bytes, even when decrypting: CBC at 4096 bytes decrypts 4112 but
  // is counted as 4096. This keeps encrypt and decrypt rates comparable.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(plain.size()));
}

void evpBench(benchmark::State &state, bool encrypt) {
  int64_t mode = state.range(0);
  const Bytes plain = input(static_cast<size_t>(state.range(1)));
  const Bytes in = encrypt ? plain : sealed(mode, plain);
  Bytes out(in.size() + 16);
  const EVP_CIPHER *cipher = evpCipher(mode);
  for (auto _ : state) {
    // A new context is made each pass, so the timed EVP work includes creating and initialising
    // it, as each SAF call does.
    kelvo::ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
    int n1 = 0, n2 = 0;
    // The && chain stops at the first failing step. Final writes after the n1 bytes from update,
    // where PKCS#7 encryption puts the last padded block.
    bool ok = ctx &&
              EVP_CipherInit_ex2(ctx.get(), cipher, kKey, mode == 0 ? nullptr : kIv, encrypt ? 1 : 0, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx.get(), mode == 2 ? 0 : 1) == 1 &&
              EVP_CipherUpdate(ctx.get(), out.data(), &n1, in.data(), static_cast<int>(in.size())) == 1 &&
              EVP_CipherFinal_ex(ctx.get(), out.data() + n1, &n2) == 1;
    if (!ok) state.SkipWithError("EVP failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(plain.size()));
}

// Three modes by three sizes gives nine argument pairs per benchmark, which must equal the pairs
// cipherRatios rebuilds as names.
void cipherArgs(benchmark::internal::Benchmark *b) {
  for (int64_t mode = 0; mode < 3; mode++)
    for (int64_t size : {64, 4096, 1 << 20}) b->Args({mode, size});
}

void BM_JwEncrypt_Ours(benchmark::State &state) { jwBench(state, true); }
void BM_JwEncrypt_Evp(benchmark::State &state) { evpBench(state, true); }
void BM_JwDecrypt_Ours(benchmark::State &state) { jwBench(state, false); }
void BM_JwDecrypt_Evp(benchmark::State &state) { evpBench(state, false); }
BENCHMARK(BM_JwEncrypt_Ours)->Apply(cipherArgs);
BENCHMARK(BM_JwEncrypt_Evp)->Apply(cipherArgs);
BENCHMARK(BM_JwDecrypt_Ours)->Apply(cipherArgs);
BENCHMARK(BM_JwDecrypt_Evp)->Apply(cipherArgs);

void BM_Sm3Hmac_Ours(benchmark::State &state) {
  const Bytes data = input(static_cast<size_t>(state.range(0)));
  // 32 bytes is the SM3 digest length.
  uint8_t out[32];
  for (auto _ : state) {
    uint32_t outLen = sizeof out;
    if (SAF_JwSM3HMAC(keyHandle(), data.data(), static_cast<uint32_t>(data.size()), out, &outLen) != SAF_OK)
      state.SkipWithError("SAF_JwSM3HMAC failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Sm3Hmac_Evp(benchmark::State &state) {
  const Bytes data = input(static_cast<size_t>(state.range(0)));
  // The MAC is fetched and the context made once, outside the timing. If either fails, ctx is null
  // and every pass skips with an error.
  kelvo::ossl::Mac mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  kelvo::ossl::MacCtx ctx(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr);
  // A writable array, because OSSL_PARAM_construct_utf8_string takes a char *. A size of 0 lets
  // OpenSSL take the length from the string.
  char sm3[] = "SM3";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, sm3, 0),
                               OSSL_PARAM_construct_end()};
  uint8_t out[32];
  for (auto _ : state) {
    size_t len = 0;
    if (!ctx || EVP_MAC_init(ctx.get(), kKey, sizeof kKey, params) != 1 ||
        EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1 || EVP_MAC_final(ctx.get(), out, &len, 32) != 1)
      state.SkipWithError("EVP_MAC failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sm3Hmac_Ours)->Arg(1024)->Arg(65536);
BENCHMARK(BM_Sm3Hmac_Evp)->Arg(1024)->Arg(65536);

// Shifts truncate: 64 gives "64 B", 4096 gives "4 KiB", 1 << 20 gives "1 MiB", and 1536 would give
// "1 KiB".
std::string sizeName(int64_t size) {
  return size >= 1 << 20 ? std::to_string(size >> 20) + " MiB"
         : size >= 1024  ? std::to_string(size >> 10) + " KiB"
                         : std::to_string(size) + " B";
}

// The target holds from 4 KiB: below it the call's fixed cost dominates.
void cipherRatios(const kelvo_bench::RatioReporter &reporter, const char *heading, const std::string &ours,
                  const std::string &peer) {
  std::vector<kelvo_bench::RatioPair> pairs;
  for (int64_t mode = 0; mode < 3; mode++) {
    for (int64_t size : {64, 4096, 1 << 20}) {
      // The result, such as "/1/4096", makes "BM_JwEncrypt_Ours/1/4096", the name Google Benchmark
      // gives that Args pair. Its row is labelled "CBC, 4 KiB".
      std::string args = '/' + std::to_string(mode) + '/' + std::to_string(size);
      pairs.push_back({std::string(kModeNames[mode]) + ", " + sizeName(size), ours + args, peer + args,
                       size >= 4096 ? kelvo_bench::target(0.8) : kelvo_bench::kNoTarget});
    }
  }
  // Targets are set per pair, so the heading carries none.
  kelvo_bench::printRatios(reporter, {heading, kelvo_bench::Compare::kThroughput, kelvo_bench::kNoTarget, pairs});
}

}  // namespace

void printKeyOpRatios(const kelvo_bench::RatioReporter &reporter) {
  cipherRatios(reporter, "SAF_JwEncrypt / OpenSSL EVP in the same mode", "BM_JwEncrypt_Ours", "BM_JwEncrypt_Evp");
  cipherRatios(reporter, "SAF_JwDecrypt / OpenSSL EVP in the same mode", "BM_JwDecrypt_Ours", "BM_JwDecrypt_Evp");
  // Here one 0.9 target covers both rows. The names match the Arg values 1024 and 65536 registered
  // above.
  kelvo_bench::printRatios(reporter, {"SAF_JwSM3HMAC / OpenSSL HMAC-SM3",
                                      kelvo_bench::Compare::kThroughput,
                                      kelvo_bench::target(0.9),
                                      {{"1 KiB", "BM_Sm3Hmac_Ours/1024", "BM_Sm3Hmac_Evp/1024"},
                                       {"64 KiB", "BM_Sm3Hmac_Ours/65536", "BM_Sm3Hmac_Evp/65536"}}});
}
