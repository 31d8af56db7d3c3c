// Soft module benchmarks, each beside its peer measured in the same run:
//   Open_Module    SKF_ConnectDev + SKF_GetDevInfo (the first statement, where
//                  SQLCipher derives the page key) + SKF_DisConnectDev
//   Open_Pbkdf2    one PBKDF2-HMAC-SM3 of 256000 iterations (the floor)
//   Sm3_Module     SKF_Digest of 1 MiB
//   Sm3_OpenSSL    OpenSSL's SM3 of the same 1 MiB
// The ratios are printed at the end.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/skf.h"

namespace {

void *module() {
  static void *lib = dlopen(KELVO_SKF_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    std::fprintf(stderr, "dlopen: %s\n", dlerror());
    std::exit(1);
  }
  return lib;
}
#define SKF(name) (reinterpret_cast<decltype(&::SKF_##name)>(dlsym(module(), "SKF_" #name)))

constexpr char kDev[] = "Bench1";

/* A data prefix holding one device, made once. */
const std::string &prefix() {
  static std::string dir = [] {
    char tmpl[] = "/tmp/skf-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::exit(1);
    if (SKF(Config)(SKF_CONFIG_DATA_PREFIX, tmpl, static_cast<ULONG>(std::strlen(tmpl))) != SAR_OK ||
        SKF(CreateDev)(const_cast<LPSTR>(kDev)) != SAR_OK)
      std::exit(1);
    return std::string(tmpl);
  }();
  return dir;
}

void BM_Open_Module(benchmark::State &state) {
  prefix();
  for (auto _ : state) {
    DEVHANDLE dev = nullptr;
    DEVINFO info;
    if (SKF(ConnectDev)(const_cast<LPSTR>(kDev), &dev) != SAR_OK || SKF(GetDevInfo)(dev, &info) != SAR_OK) {
      state.SkipWithError("connect failed");
      break;
    }
    SKF(DisConnectDev)(dev);
  }
}
BENCHMARK(BM_Open_Module)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_Open_Pbkdf2(benchmark::State &state) {
  unsigned char salt[16] = {1, 2, 3}, key[16];
  const char pass[] = "0123456789abcdef0123456789abcdef";
  for (auto _ : state) {
    PKCS5_PBKDF2_HMAC(pass, 32, salt, sizeof salt, 256000, EVP_sm3(), sizeof key, key);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_Open_Pbkdf2)->Unit(benchmark::kMillisecond)->MinTime(2.0);

std::vector<BYTE> &mebibyte() {
  static std::vector<BYTE> data = [] {
    std::vector<BYTE> d(1 << 20);
    for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<BYTE>(i * 131);
    return d;
  }();
  return data;
}

void BM_Sm3_Module(benchmark::State &state) {
  prefix();
  DEVHANDLE dev = nullptr;
  SKF(ConnectDev)(const_cast<LPSTR>(kDev), &dev);
  ECCPUBLICKEYBLOB none{};
  auto init = SKF(DigestInit);
  auto digest = SKF(Digest);
  auto close = SKF(CloseHandle);
  for (auto _ : state) {
    HANDLE h = nullptr;
    BYTE out[32];
    ULONG len = sizeof out;
    init(dev, SGD_SM3, &none, nullptr, 0, &h);
    digest(h, mebibyte().data(), static_cast<ULONG>(mebibyte().size()), out, &len);
    close(h);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (1 << 20));
  SKF(DisConnectDev)(dev);
}
BENCHMARK(BM_Sm3_Module)->MinTime(1.0);

void BM_Sm3_OpenSSL(benchmark::State &state) {
  for (auto _ : state) {
    BYTE out[32];
    unsigned int n = 0;
    EVP_Digest(mebibyte().data(), mebibyte().size(), out, &n, EVP_sm3(), nullptr);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_Sm3_OpenSSL)->MinTime(1.0);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> seconds;
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const auto &run : runs) {
      std::string name = run.run_name.str();
      name = name.substr(0, name.find('/')); /* without "/min_time:..." */
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) seconds[name] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

void printRatio(const RatioReporter &r, const char *what, const char *ours, const char *peer, const char *goal,
                bool timeRatio) {
  auto a = r.seconds.find(ours), b = r.seconds.find(peer);
  if (a == r.seconds.end() || b == r.seconds.end() || a->second <= 0 || b->second <= 0) return;
  double ratio = timeRatio ? a->second / b->second : b->second / a->second;
  std::printf("  %-44s %6.3f  (%s)\n", what, ratio, goal);
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nsoft module against its peer\n");
  printRatio(reporter, "open time / one PBKDF2-HMAC-SM3 (256000)", "BM_Open_Module", "BM_Open_Pbkdf2",
             "target at most 1.2", true);
  printRatio(reporter, "SKF_Digest SM3 throughput / OpenSSL SM3", "BM_Sm3_Module", "BM_Sm3_OpenSSL",
             "target at least 0.9", false);
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(prefix(), ec);
  return 0;
}
