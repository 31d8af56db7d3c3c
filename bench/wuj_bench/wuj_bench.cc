// GM's SM4-ECB/CBC and SM3 against OpenSSL's EVP on the same buffers, and
// one client API log record against write(2) of a line of the same length.
// After the table it prints ours / peer's throughput (SM4 goal >= 0.8, SM3
// >= 0.9) and the log record's time over the write's (a figure).
//
// Run: wuj_bench [--benchmark_repetitions=5] [google benchmark flags]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "EasyLogMgr.h"
#include "GM.h"
#include "kelvo/ossl.h"
#include "Log.h"
#include "ratio_reporter.h"

namespace {

std::vector<u8> buffer(size_t n) {
  // Random contents, so neither implementation works on a repeated or all-constant input.
  std::vector<u8> b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

// Generated once during static initialisation and shared by every SM4 benchmark, so both
// implementations encrypt under the same key and IV.
const std::vector<u8> kKey = buffer(16), kIv = buffer(16);

// range(0) bytes encrypted per iteration, a fresh key schedule each time as
// the callers do.
void BM_Sm4_Ours(benchmark::State &state, bool cbc) {
  const auto in = buffer(static_cast<size_t>(state.range(0)));
  std::vector<u8> out(in.size());
  for (auto _ : state) {
    const u32 len = static_cast<u32>(in.size());
    const int n = cbc ? GM::sm4_cbc(kKey.data(), 0, 1, kIv.data(), len, in.data(), out.data(), 0)
                      : GM::sm4_ecb(kKey.data(), 0, 1, len, in.data(), out.data(), 0);
    // Both the return value and the output buffer are marked used, so the call cannot be optimised
    // away.
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(out.data());
  }
  // Bytes per iteration equal range(0): with Arg(65536) and 1000 iterations, 65,536,000 bytes are
  // reported.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Sm4_OpenSSL(benchmark::State &state, bool cbc) {
  const auto in = buffer(static_cast<size_t>(state.range(0)));
  std::vector<u8> out(in.size());
  kelvo::ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
  const EVP_CIPHER *cipher = cbc ? EVP_sm4_cbc() : EVP_sm4_ecb();
  for (auto _ : state) {
    int n = 0;
    // Re-initialised every iteration, so OpenSSL also pays the key schedule on each call, matching
    // BM_Sm4_Ours. ECB gets no IV. Padding is off because both sizes are multiples of 16, so the
    // update encrypts everything and no Final call is made.
    if (EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, kKey.data(), cbc ? kIv.data() : nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) != 1) {
      // The first failing call marks the benchmark as errored and stops its loop.
      state.SkipWithError("EVP SM4 failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Sm4Ecb_Ours(benchmark::State &state) { BM_Sm4_Ours(state, false); }
void BM_Sm4Ecb_OpenSSL(benchmark::State &state) { BM_Sm4_OpenSSL(state, false); }
void BM_Sm4Cbc_Ours(benchmark::State &state) { BM_Sm4_Ours(state, true); }
void BM_Sm4Cbc_OpenSSL(benchmark::State &state) { BM_Sm4_OpenSSL(state, true); }
// Each Arg produces a benchmark named with a "/1024" or "/65536" suffix; printRatios looks results
// up by exactly those names.
BENCHMARK(BM_Sm4Ecb_Ours)->Arg(1024)->Arg(65536);
BENCHMARK(BM_Sm4Ecb_OpenSSL)->Arg(1024)->Arg(65536);
BENCHMARK(BM_Sm4Cbc_Ours)->Arg(1024)->Arg(65536);
BENCHMARK(BM_Sm4Cbc_OpenSSL)->Arg(1024)->Arg(65536);

void BM_Sm3_Ours(benchmark::State &state) {
  const auto in = buffer(static_cast<size_t>(state.range(0)));
  u8 out[32];
  for (auto _ : state) {
    // GM::sm3 takes the length as int; the 65536 bytes used here fit.
    GM::sm3(in.data(), static_cast<int>(in.size()), out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Sm3_OpenSSL(benchmark::State &state) {
  const auto in = buffer(static_cast<size_t>(state.range(0)));
  u8 out[32];
  for (auto _ : state) {
    // The one-shot EVP_Digest hashes the whole buffer per call, like GM::sm3, so neither side
    // keeps state between iterations.
    if (EVP_Digest(in.data(), in.size(), out, nullptr, EVP_sm3(), nullptr) != 1) {
      state.SkipWithError("EVP_Digest failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sm3_Ours)->Arg(65536);
BENCHMARK(BM_Sm3_OpenSSL)->Arg(65536);

// The log goes to a throw-away HOME for the whole run.
class BenchHome {
 public:
  BenchHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "wuj_bench_XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place and creates the folder. HOME is then overridden for the
    // whole process before any log call, so the log writes beneath it.
    if (mkdtemp(pattern.data()) != nullptr) m_Path = pattern;
    setenv("HOME", m_Path.c_str(), 1);
  }
  ~BenchHome() {
    std::error_code ignored;
    // The folder is removed only if mkdtemp created it; errors are ignored so the destructor never
    // throws.
    if (!m_Path.empty()) std::filesystem::remove_all(m_Path, ignored);
  }
  const std::string &path() const { return m_Path; }

 private:
  std::string m_Path;
};

// Set in main before any benchmark runs; BM_LogRecord_Write dereferences it.
BenchHome *g_Home = nullptr;

// The same text is used by both log benchmarks, so the record and the plain line have the same
// length.
const char *kMessage = "【登录密服平台成功】有效期=86400";

void BM_LogRecord(benchmark::State &state) {
  CEasyLogMgr::Instance()->setAppId("bench");
  // Each iteration emits exactly one INFO record through the stream macro.
  for (auto _ : state) WUJ_LOG_INFO << kMessage;
}

// The same line (as the log prints it) written and flushed to a file of its
// own, which is what the log does for each record.
void BM_LogRecord_Write(benchmark::State &state) {
  const std::string path = g_Home->path() + "/plain.log";
  // O_APPEND places every write at the end of the file, as repeated records would be. The file is
  // created readable only by its owner.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const std::string line = std::string("2026-01-08 10:10:39,123 [INFO] [wuj_bench.cc] 123 ") + kMessage + "\n";
  for (auto _ : state) {
    // A short or failed write marks the benchmark as errored and stops the loop.
    if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      state.SkipWithError("write failed");
      break;
    }
  }
  close(fd);
}
BENCHMARK(BM_LogRecord);
BENCHMARK(BM_LogRecord_Write);

void printRatios(const kelvo_bench::RatioReporter &reporter) {
  using kelvo_bench::Compare;
  using kelvo_bench::target;
  // Row names must match the registered benchmark name plus its "/Arg" suffix. Our SM4 throughput
  // must reach 0.8 of OpenSSL's.
  kelvo_bench::printRatios(reporter, {"GM SM4 / OpenSSL EVP SM4",
                                      Compare::kThroughput,
                                      target(0.8),
                                      {{"SM4-ECB 1 KiB", "BM_Sm4Ecb_Ours/1024", "BM_Sm4Ecb_OpenSSL/1024"},
                                       {"SM4-ECB 64 KiB", "BM_Sm4Ecb_Ours/65536", "BM_Sm4Ecb_OpenSSL/65536"},
                                       {"SM4-CBC 1 KiB", "BM_Sm4Cbc_Ours/1024", "BM_Sm4Cbc_OpenSSL/1024"},
                                       {"SM4-CBC 64 KiB", "BM_Sm4Cbc_Ours/65536", "BM_Sm4Cbc_OpenSSL/65536"}}});
  kelvo_bench::printRatios(reporter, {"GM SM3 / EVP_sm3",
                                      Compare::kThroughput,
                                      target(0.9),
                                      {{"SM3 64 KiB", "BM_Sm3_Ours/65536", "BM_Sm3_OpenSSL/65536"}}});
  // This ratio compares time per operation rather than throughput and has no target: it is printed
  // as a figure.
  kelvo_bench::printRatios(reporter, {"log record / write(2) of the line",
                                      Compare::kTime,
                                      kelvo_bench::kNoTarget,
                                      {{"one INFO record", "BM_LogRecord", "BM_LogRecord_Write"}}});
}

}  // namespace

int main(int argc, char **argv) {
  // Created first, so HOME is set before any benchmark runs. The folder is removed when `home`
  // leaves scope at return, after Shutdown.
  BenchHome home;
  g_Home = &home;
  benchmark::Initialize(&argc, argv);
  kelvo_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printRatios(reporter);
  benchmark::Shutdown();
  return 0;
}
