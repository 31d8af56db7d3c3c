// SM4-CBC through the soft module (SKF_Encrypt, SKF_Decrypt on 1 MiB) against
// OpenSSL's SM4-CBC called directly on the same key, IV and data, plus PIN
// verifications and 64 KiB file writes and reads per second. The module is
// loaded with dlopen as its users load it; after the table the SM4 ratios
// (module throughput / OpenSSL's) are printed.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/skf.h"

namespace {

void *module() {
  // Loaded once. RTLD_NOW resolves every symbol at load time, so an incomplete library fails here,
  // and RTLD_LOCAL keeps its symbols out of the global namespace.
  static void *lib = [] {
    void *h = dlopen(KELVO_SKF_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
      std::fprintf(stderr, "dlopen %s: %s\n", KELVO_SKF_LIBRARY, dlerror());
      std::exit(1);
    }
    return h;
  }();
  return lib;
}

// Each use calls dlsym and casts the result to the type of the declared SKF_ function. The symbol
// lookup therefore happens on every call, including calls inside timed loops.
#define SKF(name) (reinterpret_cast<decltype(&::SKF_##name)>(dlsym(module(), "SKF_" #name)))

LPSTR s(const char *text) { return const_cast<LPSTR>(text); }

constexpr size_t kMiB = 1 << 20;
constexpr ULONG kFileSize = 64 * 1024;
constexpr const char *kUserPin = "87654321";

void check(ULONG rc, const char *what) {
  if (rc != SAR_OK) {
    std::fprintf(stderr, "%s failed: 0x%08X\n", what, rc);
    std::exit(1);
  }
}

// One device in a temporary data prefix, with an application (user logged
// in), a 64 KiB file and an SM4-CBC session key.
struct Bench {
  std::string prefix;
  DEVHANDLE dev = nullptr;
  HAPPLICATION app = nullptr;
  HANDLE key = nullptr;
  BYTE keyBytes[16];
  BYTE iv[16];

  Bench() {
    // The template is filled in place by mkdtemp; the run exits if the directory cannot be made.
    std::string tmpl = (std::filesystem::temp_directory_path() / "skf-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::exit(1);
    prefix = tmpl;
    // The data prefix must be configured before SKF_CreateDev, so the device is created inside the
    // temporary directory.
    check(SKF(Config)(1, prefix.data(), static_cast<ULONG>(prefix.size())), "SKF_Config");
    check(SKF(CreateDev)(s("BenchDev")), "SKF_CreateDev");
    check(SKF(ConnectDev)(s("BenchDev"), &dev), "SKF_ConnectDev");
    check(SKF(CreateApplication)(dev, s("Bench"), s("12345678"), 5, s(kUserPin), 5, 0xFF, &app),
          "SKF_CreateApplication");
    ULONG retry = 0;
    // Logging the user in here lets the file and PIN benchmarks run without further setup.
    check(SKF(VerifyPIN)(app, 1, s(kUserPin), &retry), "SKF_VerifyPIN");
    check(SKF(CreateFile)(app, s("bench.bin"), kFileSize, 0xFF, 0xFF), "SKF_CreateFile");
    RAND_bytes(keyBytes, 16);
    RAND_bytes(iv, 16);
    check(SKF(SetSymmKey)(dev, keyBytes, SGD_SM4_CBC, &key), "SKF_SetSymmKey");
  }
  // Runs at static destruction after main returns: it disconnects, then deletes the temporary
  // directory, ignoring errors.
  ~Bench() {
    SKF(DisConnectDev)(dev);
    std::error_code ec;
    std::filesystem::remove_all(prefix, ec);
  }
  BLOCKCIPHERPARAM params() const {
    BLOCKCIPHERPARAM p{};
    std::memcpy(p.IV, iv, 16);
    p.IVLen = 16;
    p.PaddingType = 1;
    return p;
  }
};

Bench &bench() {
  // Constructed by the first benchmark that calls bench(), before that benchmark's timed loop.
  static Bench b;
  return b;
}

std::vector<BYTE> randomBuffer(size_t n) {
  std::vector<BYTE> b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

void BM_Sm4CbcEncrypt_Ours(benchmark::State &state) {
  Bench &b = bench();
  auto in = randomBuffer(kMiB);
  // The extra 16 bytes hold the padding block added to the 1 MiB input.
  std::vector<BYTE> out(kMiB + 16);
  for (auto _ : state) {
    ULONG len = static_cast<ULONG>(out.size());
    // Re-initialising with the stored IV each iteration keeps every pass identical to the OpenSSL
    // peer's.
    check(SKF(EncryptInit)(b.key, b.params()), "SKF_EncryptInit");
    check(SKF(Encrypt)(b.key, in.data(), kMiB, out.data(), &len), "SKF_Encrypt");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMiB);
}

void BM_Sm4CbcEncrypt_OpenSSL(benchmark::State &state) {
  Bench &b = bench();
  auto in = randomBuffer(kMiB);
  std::vector<BYTE> out(kMiB + 16);
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_sm4_cbc(), nullptr, b.keyBytes, b.iv);
  for (auto _ : state) {
    int l1 = 0, l2 = 0;
    // Passing only the IV restarts CBC on the existing key schedule, so key setup is not timed.
    EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, b.iv);
    EVP_EncryptUpdate(c, out.data(), &l1, in.data(), static_cast<int>(kMiB));
    EVP_EncryptFinal_ex(c, out.data() + l1, &l2);
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(c);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMiB);
}

// Ciphertext of 1 MiB with padding, made by OpenSSL, for both decryptions.
const std::vector<BYTE> &ciphertext() {
  static std::vector<BYTE> ct = [] {
    Bench &b = bench();
    auto in = randomBuffer(kMiB);
    std::vector<BYTE> out(kMiB + 16);
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    int l1 = 0, l2 = 0;
    EVP_EncryptInit_ex(c, EVP_sm4_cbc(), nullptr, b.keyBytes, b.iv);
    EVP_EncryptUpdate(c, out.data(), &l1, in.data(), static_cast<int>(kMiB));
    EVP_EncryptFinal_ex(c, out.data() + l1, &l2);
    EVP_CIPHER_CTX_free(c);
    // Trimmed to l1+l2, which is 1048592 bytes for the padded 1 MiB.
    out.resize(static_cast<size_t>(l1 + l2));
    return out;
  }();
  return ct;
}

void BM_Sm4CbcDecrypt_Ours(benchmark::State &state) {
  Bench &b = bench();
  const auto &ct = ciphertext();
  std::vector<BYTE> out(ct.size());
  for (auto _ : state) {
    ULONG len = static_cast<ULONG>(out.size());
    check(SKF(DecryptInit)(b.key, b.params()), "SKF_DecryptInit");
    check(SKF(Decrypt)(b.key, const_cast<BYTE *>(ct.data()), static_cast<ULONG>(ct.size()), out.data(), &len),
          "SKF_Decrypt");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMiB);
}

void BM_Sm4CbcDecrypt_OpenSSL(benchmark::State &state) {
  Bench &b = bench();
  const auto &ct = ciphertext();
  std::vector<BYTE> out(ct.size());
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(c, EVP_sm4_cbc(), nullptr, b.keyBytes, b.iv);
  for (auto _ : state) {
    int l1 = 0, l2 = 0;
    EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, b.iv);
    EVP_DecryptUpdate(c, out.data(), &l1, ct.data(), static_cast<int>(ct.size()));
    // A padding check failure marks the run as an error.
    if (EVP_DecryptFinal_ex(c, out.data() + l1, &l2) != 1) state.SkipWithError("bad padding");
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(c);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMiB);
}

void BM_VerifyPin_Ours(benchmark::State &state) {
  Bench &b = bench();
  for (auto _ : state) {
    ULONG retry = 0;
    check(SKF(VerifyPIN)(b.app, 1, s(kUserPin), &retry), "SKF_VerifyPIN");
  }
  // Counts verifications per second of elapsed time.
  state.counters["per_second"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_FileWriteRead64K_Ours(benchmark::State &state) {
  Bench &b = bench();
  auto data = randomBuffer(kFileSize);
  std::vector<BYTE> back(kFileSize);
  for (auto _ : state) {
    // Writes and then reads the whole 64 KiB file at offset 0 each iteration.
    check(SKF(WriteFile)(b.app, s("bench.bin"), 0, data.data(), kFileSize), "SKF_WriteFile");
    ULONG got = 0;
    check(SKF(ReadFile)(b.app, s("bench.bin"), 0, kFileSize, back.data(), &got), "SKF_ReadFile");
    benchmark::DoNotOptimize(back.data());
  }
  state.counters["per_second"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_Sm4CbcEncrypt_Ours);
BENCHMARK(BM_Sm4CbcEncrypt_OpenSSL);
BENCHMARK(BM_Sm4CbcDecrypt_Ours);
BENCHMARK(BM_Sm4CbcDecrypt_OpenSSL);
BENCHMARK(BM_VerifyPin_Ours);
BENCHMARK(BM_FileWriteRead64K_Ours);

// Keeps each run's time per iteration for the ratio lines.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> seconds;
  // Keeps only per-iteration runs with at least one iteration, skipping aggregates such as mean or
  // median. A later run with the same name overwrites the earlier entry; all runs are still passed
  // on to the console output.
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const auto &run : runs)
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) seconds[run.run_name.str()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The ratio is the peer's time divided by the module's. Both cover the same bytes in the same
  // default unit, so this equals module throughput over OpenSSL's; for example, 0.5 / 0.6 prints
  // 0.83x.
  std::printf("\nmodule / OpenSSL (throughput ratio, target at least 0.9)\n");
  for (const char *op : {"Sm4CbcEncrypt", "Sm4CbcDecrypt"}) {
    auto ours = reporter.seconds.find(std::string("BM_") + op + "_Ours");
    auto peer = reporter.seconds.find(std::string("BM_") + op + "_OpenSSL");
    // A pair is skipped when either run is missing or the module time is zero.
    if (ours != reporter.seconds.end() && peer != reporter.seconds.end() && ours->second > 0)
      std::printf("  %-16s %6.2fx\n", op, peer->second / ours->second);
  }
  benchmark::Shutdown();
  return 0;
}
