// SM3 and SM2 of the SDK against OpenSSL's on the same inputs, in one run.
// After the usual table it prints, per case, ours / OpenSSL's throughput.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "sm2/sm2.h"
#include "sm3/sm3.h"

namespace {

std::vector<unsigned char> buffer(size_t n) {
  std::vector<unsigned char> b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

void BM_Sm3_Ours(benchmark::State &state) {
  auto in = buffer(static_cast<size_t>(state.range(0)));
  unsigned char out[32];
  for (auto _ : state) {
    sm3(in.data(), static_cast<int>(in.size()), out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Sm3_OpenSSL(benchmark::State &state) {
  auto in = buffer(static_cast<size_t>(state.range(0)));
  unsigned char out[32];
  EVP_MD *md = EVP_MD_fetch(nullptr, "SM3", nullptr);
  for (auto _ : state) {
    EVP_Digest(in.data(), in.size(), out, nullptr, md, nullptr);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_free(md);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_Sm3_Ours)->Arg(64)->Arg(1024)->Arg(65536);
BENCHMARK(BM_Sm3_OpenSSL)->Arg(64)->Arg(1024)->Arg(65536);

// One SM2 key pair shared by both sides.
struct Sm2Key {
  EVP_PKEY *pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
  unsigned char pub[64];
  unsigned char priv[32];
  Sm2Key() {
    unsigned char raw[65];
    size_t len = 0;
    EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, raw, sizeof(raw), &len);
    std::copy(raw + 1, raw + 65, pub);
    BIGNUM *d = nullptr;
    EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &d);
    BN_bn2binpad(d, priv, 32);
    BN_clear_free(d);
  }
  ~Sm2Key() { EVP_PKEY_free(pkey); }
};

Sm2Key &key() {
  static Sm2Key k;
  return k;
}

const std::vector<unsigned char> &message() {
  static std::vector<unsigned char> m = buffer(16);
  return m;
}

void BM_Sm2Encrypt_Ours(benchmark::State &state) {
  unsigned char out[16 + 97], k[32];
  uint32_t len = 0;
  for (auto _ : state) {
    RAND_bytes(k, 32);
    _sm2_encrypt(out, &len, key().pub, k, message().data(), 16);
    benchmark::DoNotOptimize(out);
  }
}

void BM_Sm2Encrypt_OpenSSL(benchmark::State &state) {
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

// Keeps the time per iteration of every run for the ratio table; with
// --benchmark_repetitions the median of the repetitions is used.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> seconds;
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const auto &run : runs) {
      const std::string name = run.run_name.str();
      if (run.run_type == Run::RT_Iteration && run.iterations > 0 && !medians_.count(name))
        seconds[name] = run.GetAdjustedRealTime();
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        seconds[name] = run.GetAdjustedRealTime();
        medians_.insert(name);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

 private:
  std::set<std::string> medians_;
};

void printRatios(const RatioReporter &r) {
  std::printf("\nours / OpenSSL (throughput ratio, above 1 means ours is faster)\n");
  for (const auto &[name, ours] : r.seconds) {
    auto pos = name.find("_Ours");
    if (pos == std::string::npos) continue;
    std::string peer = name.substr(0, pos) + "_OpenSSL" + name.substr(pos + 5);
    auto it = r.seconds.find(peer);
    if (it == r.seconds.end() || ours <= 0) continue;
    std::printf("  %-28s %6.2fx\n", (name.substr(3, pos - 3) + name.substr(pos + 5)).c_str(),
                it->second / ours);
  }
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printRatios(reporter);
  benchmark::Shutdown();
  return 0;
}
