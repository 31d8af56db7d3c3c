// The cryptographic primitives against their peers, in one run: SM3,
// HMAC-SM3 and SM2 of the SDK against OpenSSL's on the same inputs, and
// Kyber-1024 and Dilithium5 of the SM3 instance against the SHA-3 instance
// (kyber_dilithium.cc). After the usual table it prints, per case, ours /
// OpenSSL's throughput, then the Kyber and Dilithium summary.
//
// Run: crypto_bench [--benchmark_repetitions=5] [google benchmark flags]
// (with repetitions the ratios use medians)
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <string>
#include <vector>

#include "kyber_dilithium.h"
#include "ratio_reporter.h"
#include "sm2/sm2.h"
#include "sm3/sm3.h"

namespace {

// A buffer of n random bytes, made outside any timed loop.
std::vector<unsigned char> buffer(size_t n) {
  std::vector<unsigned char> b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

// Throughput of `digest(in, out)` on a random buffer of range(0) bytes; a
// digest that returns false ends the run with an error.
template <class Digest>
void digestBench(benchmark::State &state, Digest digest) {
  // Each run makes its own random input once, so the two sides of one size hash different bytes of
  // the same length.
  auto in = buffer(static_cast<size_t>(state.range(0)));
  unsigned char out[32];
  for (auto _ : state) {
    if (!digest(in, out)) {
      state.SkipWithError("digest failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  // Lets the table show throughput: 1000 iterations of 1024 bytes counts as 1,024,000 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Sm3_Ours(benchmark::State &state) {
  digestBench(state, [](const std::vector<unsigned char> &in, unsigned char *out) {
    sm3(in.data(), static_cast<int>(in.size()), out);
    return true;
  });
}

void BM_Sm3_OpenSSL(benchmark::State &state) {
  // The digest is fetched once per run and freed after the loop, so fetching stays out of the
  // timing.
  EVP_MD *md = EVP_MD_fetch(nullptr, "SM3", nullptr);
  digestBench(state, [md](const std::vector<unsigned char> &in, unsigned char *out) {
    return EVP_Digest(in.data(), in.size(), out, nullptr, md, nullptr) == 1;
  });
  EVP_MD_free(md);
}

// The ratio lines name these runs "BM_Sm3_Ours/64" and so on, so these args and the sizes in
// printRatios must agree.
BENCHMARK(BM_Sm3_Ours)->Arg(64)->Arg(1024)->Arg(65536);
BENCHMARK(BM_Sm3_OpenSSL)->Arg(64)->Arg(1024)->Arg(65536);

// HMAC-SM3 under a 32-byte key; both sides set the key up on every message.
const unsigned char kMacKey[32] = {0x4b, 0x65, 0x6c, 0x76, 0x6f};

void BM_HmacSm3_Ours(benchmark::State &state) {
  digestBench(state, [](const std::vector<unsigned char> &in, unsigned char *out) {
    sm3_hmac(kMacKey, sizeof kMacKey, in.data(), static_cast<int>(in.size()), out);
    return true;
  });
}

void BM_HmacSm3_OpenSSL(benchmark::State &state) {
  EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(mac);
  char sm3name[] = "SM3";
  // Selects SM3 as the HMAC's digest; it is passed to every EVP_MAC_init together with the key.
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, sm3name, 0),
                               OSSL_PARAM_construct_end()};
  digestBench(state, [ctx, &params](const std::vector<unsigned char> &in, unsigned char *out) {
    size_t len = 0;
    // Key and digest are set up again on every message, as ours takes the key on every call; any
    // step returning other than 1 ends the run with an error.
    return EVP_MAC_init(ctx, kMacKey, sizeof kMacKey, params) == 1 && EVP_MAC_update(ctx, in.data(), in.size()) == 1 &&
           EVP_MAC_final(ctx, out, &len, 32) == 1;
  });
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
}

BENCHMARK(BM_HmacSm3_Ours)->Arg(64)->Arg(1024)->Arg(65536);
BENCHMARK(BM_HmacSm3_OpenSSL)->Arg(64)->Arg(1024)->Arg(65536);

// One SM2 key pair shared by both sides.
struct Sm2Key {
  // OpenSSL generates the pair; ours uses its public point and private scalar as raw bytes.
  EVP_PKEY *pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
  unsigned char pub[64];
  unsigned char priv[32];
  Sm2Key() {
    unsigned char raw[65];
    size_t len = 0;
    EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, raw, sizeof(raw), &len);
    // The encoded point is one format byte followed by the coordinates; skipping that byte leaves
    // the 64 bytes ours takes.
    std::copy(raw + 1, raw + 65, pub);
    BIGNUM *d = nullptr;
    EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &d);
    // The private scalar as 32 big-endian bytes, padded; the BIGNUM is cleared as it is freed.
    BN_bn2binpad(d, priv, 32);
    BN_clear_free(d);
  }
  ~Sm2Key() { EVP_PKEY_free(pkey); }
};

// Built on first use, so one key pair serves every SM2 run of the program.
Sm2Key &key() {
  static Sm2Key k;
  return k;
}

// One 16-byte random message, encrypted by every SM2 run on both sides.
const std::vector<unsigned char> &message() {
  static std::vector<unsigned char> m = buffer(16);
  return m;
}

void BM_Sm2Encrypt_Ours(benchmark::State &state) {
  // out holds the 16-byte message plus 97 bytes more.
  unsigned char out[16 + 97], k[32];
  uint32_t len = 0;
  for (auto _ : state) {
    // A fresh random k per encryption, drawn inside the timing.
    RAND_bytes(k, 32);
    _sm2_encrypt(out, &len, key().pub, k, message().data(), 16);
    benchmark::DoNotOptimize(out);
  }
}

void BM_Sm2Encrypt_OpenSSL(benchmark::State &state) {
  // Context creation and initialisation happen once; only the encryptions are timed.
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key().pkey, nullptr);
  EVP_PKEY_encrypt_init(ctx);
  unsigned char out[256];
  for (auto _ : state) {
    size_t len = sizeof(out);
    EVP_PKEY_encrypt(ctx, out, &len, message().data(), 16);
    benchmark::DoNotOptimize(out);
  }
  EVP_PKEY_CTX_free(ctx);
}

void BM_Sm2Decrypt_Ours(benchmark::State &state) {
  unsigned char c[16 + 97], k[32], out[16 + 1];
  uint32_t len = 0;
  RAND_bytes(k, 32);
  // One ciphertext is made before the loop, and every iteration decrypts that same one.
  _sm2_encrypt(c, &len, key().pub, k, message().data(), 16);
  for (auto _ : state) {
    uint32_t plen = 0;
    if (!_sm2_decrypt(out, &plen, c, len, key().priv)) state.SkipWithError("decrypt failed");
    benchmark::DoNotOptimize(out);
  }
}

void BM_Sm2Decrypt_OpenSSL(benchmark::State &state) {
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key().pkey, nullptr);
  EVP_PKEY_encrypt_init(ctx);
  unsigned char c[256], out[256];
  size_t clen = sizeof(c);
  EVP_PKEY_encrypt(ctx, c, &clen, message().data(), 16);
  // The same context is switched to decryption once the single ciphertext is made.
  EVP_PKEY_decrypt_init(ctx);
  for (auto _ : state) {
    size_t len = sizeof(out);
    if (EVP_PKEY_decrypt(ctx, out, &len, c, clen) != 1) state.SkipWithError("decrypt failed");
    benchmark::DoNotOptimize(out);
  }
  EVP_PKEY_CTX_free(ctx);
}

BENCHMARK(BM_Sm2Encrypt_Ours);
BENCHMARK(BM_Sm2Encrypt_OpenSSL);
BENCHMARK(BM_Sm2Decrypt_Ours);
BENCHMARK(BM_Sm2Decrypt_OpenSSL);

void printRatios(const kelvo_bench::RatioReporter &reporter) {
  // Throughput ratios with no target: each line prints ours over OpenSSL's throughput as a figure
  // only.
  kelvo_bench::RatioSection section{"ours / OpenSSL", kelvo_bench::Compare::kThroughput, kelvo_bench::kNoTarget, {}};
  for (const char *size : {"64", "1024", "65536"}) {
    const std::string arg = std::string("/") + size;
    // Names carry the "/<size>" arg as the runs are registered; a pair whose runs are missing or
    // filtered out prints no line.
    section.pairs.push_back({std::string("Sm3 ") + size + " B", "BM_Sm3_Ours" + arg, "BM_Sm3_OpenSSL" + arg});
  }
  for (const char *size : {"64", "1024", "65536"}) {
    const std::string arg = std::string("/") + size;
    section.pairs.push_back(
        {std::string("HmacSm3 ") + size + " B", "BM_HmacSm3_Ours" + arg, "BM_HmacSm3_OpenSSL" + arg});
  }
  // The SM2 runs take no args, so their names are bare.
  section.pairs.push_back({"Sm2Encrypt 16 B", "BM_Sm2Encrypt_Ours", "BM_Sm2Encrypt_OpenSSL"});
  section.pairs.push_back({"Sm2Decrypt 16 B", "BM_Sm2Decrypt_Ours", "BM_Sm2Decrypt_OpenSSL"});
  kelvo_bench::printRatios(reporter, section);
}

}  // namespace

int main(int argc, char **argv) {
  // Registered before Initialize so that its filter flags apply to these runs too.
  registerKyberDilithiumBenchmarks();
  benchmark::Initialize(&argc, argv);
  kelvo_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Printed after every run, from the times the reporter kept.
  printRatios(reporter);
  printKyberDilithiumSummary(reporter);
  benchmark::Shutdown();
  return 0;
}
