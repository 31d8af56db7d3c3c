// The desktop program's workflow on the real stack (the stand-in services
// this program starts, libWujApi, libKelvoSafApi, the soft module), each
// beside its peer in the same run, on a 64 MiB file:
//   WorkflowEncrypt   VaultWorkflow::run "encrypt": session, key, seal,
//                     close, SHA-256, publish, move into the folder
//   DirectEncrypt     the same steps done directly: one WujSession opened,
//                     a key made and the session closed; Vesk with a local
//                     SM4 key into a file; one SHA-256 pass; one fsync
//   WorkflowDecrypt   VaultWorkflow::run "decrypt": authorize, session, key
//                     query, open, close, report, move into the folder
//   DirectDecrypt     one session, key query and close; Vesk with the local
//                     key; one SHA-256 pass; one fsync; one copy
//   SealWujSession    Vesk::seal through WujSession's cipher closures
//   SealLocalKey      Vesk::seal under the local SM4 key
//   Limit             SM4-CBC of every 32 KiB chunk and HMAC-SHA256 over the
//                     cipher text (the cryptography alone)
// After the table: the ratios, and the peak resident memory of a child
// process opening a 256 MiB container against one opening 1 MiB.
//
// Run: orbelin_bench [--no-rss] [google benchmark flags]
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BusinessClient.h"
#include "Sm4TestCipher.h"
#include "VaultWorkflow.h"
#include "Vesk.h"
#include "WujSession.h"
#include "local_services_launcher.h"
#include "child_peak.h"
#include "ratio_reporter.h"

using namespace orbelin;
namespace fs = std::filesystem;

namespace {

// 64 << 20 is 67,108,864 bytes. Every benchmark reports bytes as iterations times this, so the
// fixture file and sealInto's buffer must keep this size. BM_Limit steps through it by
// Vesk::blockSize, so the size must stay a multiple of that block to keep each chunk inside the
// buffers.
constexpr size_t kFileSize = 64u << 20;
// main registers this account with the services before any benchmark runs, and signIn logs in with
// the same pair, so both must change together.
constexpr char kEmail[] = "bench@example.com";
constexpr char kPassword[] = "Bench2Quantum";
// The same file id is passed to every Vesk::seal here, so the workflow and direct sides seal under
// equal header fields.
const char* const kFileId = "3f2a9c1e-7b4d-4e8a-9f00-0123456789ab";

// Held in an optional so main can start the services inside its try block and reset them before
// the root folder is removed. signIn dereferences it, so fixture() must not run before start().
std::optional<kelvo::LocalServices> g_services;
fs::path g_root;

// A sink that drops every written byte, so sealInto times sealing without any disk write. read
// returns 0, which is end of stream at once.
struct NullStream final : ByteStream {
  size_t read(std::span<uint8_t>) override { return 0; }
  void write(std::span<const uint8_t>) override {}
  void close() override {}
};

// Writes random bytes in 1 MiB chunks and trims the last write with min. For example, 1 MiB + 10
// bytes gives a full first write and a 10-byte second one.
void writeRandomFile(const fs::path& file, size_t size) {
  FileStream out = FileStream::createNew(file.string());
  std::vector<uint8_t> buf(1 << 20);
  for (size_t done = 0; done < size; done += buf.size()) {
    RAND_bytes(buf.data(), static_cast<int>(buf.size()));
    out.write(std::span<const uint8_t>(buf.data(), std::min(buf.size(), size - done)));
  }
  out.close();
}

// The app id comes from the services' own config, so the client expects the id those services
// issue.
std::unique_ptr<BusinessClient> signIn() {
  auto api = std::make_unique<BusinessClient>(g_services->url("biz") + "/biz/production/",
                                              g_services->control("GET", "config")["appId"].get<std::string>(),
                                              g_services->url("qdns"));
  api->login(kEmail, kPassword, std::nullopt, std::nullopt);
  return api;
}

// Members initialize in declaration order: paths, then the sign-in, then the local cipher, all
// before the body writes the file and seals it twice. One copy is sealed through the workflow and
// one under the local key.
struct Fixture {
  fs::path plain = g_root / "plain.bin";
  fs::path out = g_root / "out";
  fs::path temp = g_root / "state" / "tmp";
  std::unique_ptr<BusinessClient> api = signIn();
  Sm4TestCipher local;
  fs::path sealed;       // by the workflow, under a service key
  fs::path sealedLocal;  // under the local key

  Fixture() {
    writeRandomFile(plain, kFileSize);
    // run returns the path it produced. The decrypt benchmarks read this container, and
    // BM_DirectDecrypt takes its key id from the header.
    sealed = workflow().run("encrypt", plain, g_root / "sealed", std::nullopt);
    sealedLocal = g_root / "local.vesk";
    FileStream in = FileStream::openRead(plain.string());
    FileStream to = FileStream::createNew(sealedLocal.string());
    Vesk::seal(in, to, "plain.bin", "bench-key", kFileId, local.encryptor());
    to.close();
  }

  // A fresh VaultWorkflow on each call, sharing the signed-in client and the temporary folder.
  VaultWorkflow workflow() { return VaultWorkflow(*api, VaultWorkflow::hostPlatformTag, temp); }
  // Each call opens a new session, and the caller closes it.
  std::shared_ptr<WujSession> session() { return WujSession::init(*api->account(), *api->sdkSettings()); }
};

// A function-local static, so it is built by the first benchmark that calls it, outside that
// benchmark's timed loop, and only after main has started the services.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Gives the direct paths one fsync of their output. If open fails, the step is skipped without
// error.
void syncFile(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

void BM_WorkflowEncrypt(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    const fs::path made = f.workflow().run("encrypt", f.plain, f.out, std::nullopt);
    // Removal is paused out of the timing, and each iteration starts again with its output gone.
    state.PauseTiming();
    fs::remove(made);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

void BM_DirectEncrypt(benchmark::State& state) {
  Fixture& f = fixture();
  const fs::path to = f.out / "direct.vesk";
  for (auto _ : state) {
    // Session open, key creation and close are timed for their cost alone; the seal below uses the
    // local key.
    std::shared_ptr<WujSession> s = f.session();
    s->createSessionKey(*f.api->account());
    s->close();
    {
      FileStream in = FileStream::openRead(f.plain.string());
      FileStream out = FileStream::createNew(to.string());
      Vesk::seal(in, out, "plain.bin", "bench-key", kFileId, f.local.encryptor());
      out.close();
    }
    // DoNotOptimize keeps the SHA-256 pass from being dropped as unused.
    benchmark::DoNotOptimize(Vesk::sha256Hex(to.string()));
    syncFile(to);
    state.PauseTiming();
    fs::remove(to);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

void BM_WorkflowDecrypt(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    const fs::path made = f.workflow().run("decrypt", f.sealed, f.out, std::nullopt);
    state.PauseTiming();
    fs::remove(made);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

void BM_DirectDecrypt(benchmark::State& state) {
  Fixture& f = fixture();
  // The key id is read once from the workflow's container header, outside the timed loop.
  FileStream header = FileStream::openRead(f.sealed.string());
  const std::string keyId = Vesk::header(header).second;
  const fs::path copy = f.out / "direct-copy.vesk", to = f.out / "direct.bin";
  for (auto _ : state) {
    // copy_file without options fails if the target exists, so the removal at the end of each
    // iteration is required.
    fs::copy_file(f.sealedLocal, copy);
    benchmark::DoNotOptimize(Vesk::sha256Hex(copy.string()));
    std::shared_ptr<WujSession> s = f.session();
    s->queryKey(keyId);
    s->close();
    {
      FileStream in = FileStream::openRead(copy.string());
      FileStream out = FileStream::createNew(to.string());
      Vesk::unseal(in, out, f.local.decryptor());
      out.close();
    }
    syncFile(to);
    state.PauseTiming();
    fs::remove(copy);
    fs::remove(to);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

// service picks the cipher: true uses the session key cipher from createSessionKey, false keeps
// the local encryptor. The data is generated once, and each iteration reads it from memory.
void sealInto(benchmark::State& state, bool service) {
  Fixture& f = fixture();
  std::vector<uint8_t> data(kFileSize);
  RAND_bytes(data.data(), static_cast<int>(data.size()));
  std::shared_ptr<WujSession> s;
  Vesk::Cipher cipher = f.local.encryptor();
  if (service) {
    s = f.session();
    cipher = s->createSessionKey(*f.api->account()).second;
  }
  // read copies as much as fits and advances the span. For example, a 100-byte buffer with 40
  // bytes left gets 40, and the next call returns 0.
  struct MemoryRead final : ByteStream {
    std::span<const uint8_t> left;
    size_t read(std::span<uint8_t> into) override {
      const size_t n = std::min(into.size(), left.size());
      std::memcpy(into.data(), left.data(), n);
      left = left.subspan(n);
      return n;
    }
    void write(std::span<const uint8_t>) override {}
    void close() override {}
  };
  for (auto _ : state) {
    MemoryRead in;
    // The span is reset each iteration because the previous seal consumed it.
    in.left = data;
    NullStream out;
    Vesk::seal(in, out, "plain.bin", "bench-key", kFileId, cipher);
  }
  // The one session stays open across all iterations and is closed only after them.
  if (s) s->close();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}
void BM_SealWujSession(benchmark::State& state) { sealInto(state, true); }
void BM_SealLocalKey(benchmark::State& state) { sealInto(state, false); }

// Each chunk re-inits with the same key and a zero IV, and padding is off, so each chunk yields
// exactly blockSize cipher bytes. The HMAC output is overwritten each round.
void BM_Limit(benchmark::State& state) {
  std::vector<uint8_t> in(kFileSize), out(kFileSize + 16);
  RAND_bytes(in.data(), static_cast<int>(in.size()));
  // Aggregate initialization sets the key's first byte to 1 and the other fifteen to zero.
  uint8_t key[16] = {1}, iv[16] = {0}, mac[32];
  unsigned macLen = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    for (size_t at = 0; at < kFileSize; at += Vesk::blockSize) {
      int n = 0;
      EVP_CipherInit_ex(ctx, EVP_sm4_cbc(), nullptr, key, iv, 1);
      EVP_CIPHER_CTX_set_padding(ctx, 0);
      EVP_CipherUpdate(ctx, out.data() + at, &n, in.data() + at, static_cast<int>(Vesk::blockSize));
      HMAC(EVP_sha256(), key, 16, out.data() + at, Vesk::blockSize, mac, &macLen);
    }
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

// The workflow pairs run a fixed 5 iterations in real time, since each moves 64 MiB through the
// services. The seal and limit benchmarks run for at least 2 seconds each.
BENCHMARK(BM_WorkflowEncrypt)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_DirectEncrypt)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_WorkflowDecrypt)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_DirectDecrypt)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_SealWujSession)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_SealLocalKey)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Limit)->Unit(benchmark::kMillisecond)->MinTime(2);

// Peak resident memory (KiB) of a child process that signs in and opens a
// container of `size` plain bytes through the workflow.
long openPeakKiB(size_t size) {
  // The container is made in this process and the plain file deleted first. Only the child's
  // sign-in and decrypt count toward the measured peak.
  Fixture& f = fixture();
  const fs::path plain = g_root / ("rss-" + std::to_string(size) + ".bin");
  writeRandomFile(plain, size);
  const fs::path sealed = f.workflow().run("encrypt", plain, g_root / "rss", std::nullopt);
  fs::remove(plain);
  const long peak = kelvo_bench::childPeakKiB([&] {
    auto api = signIn();
    const fs::path opened = VaultWorkflow(*api, VaultWorkflow::hostPlatformTag, f.temp)
                                .run("decrypt", sealed, g_root / "rss-out", std::nullopt);
    fs::remove(opened);
    return true;
  });
  fs::remove(sealed);
  return peak;
}

}  // namespace

int main(int argc, char** argv) {
  // Read before benchmark::Initialize parses the remaining flags.
  const bool rss = !kelvo_bench::takeFlag(argc, argv, "--no-rss");
  benchmark::Initialize(&argc, argv);
  // Global curl setup comes before any client is created.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // mkdtemp fills in the trailing Xs in place, so tmpl then holds the created path.
  char tmpl[] = "/tmp/orbelin-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  g_root = tmpl;
  // HOME points into the temporary root, so anything written under home is removed with it at the
  // end.
  setenv("HOME", tmpl, 1);
  int rc = 0;
  try {
    g_services = kelvo::LocalServices::start();
    // OpenSSL honours SSL_CERT_FILE, so clients verify the services' certificate against their own
    // CA file.
    setenv("SSL_CERT_FILE", g_services->caFile().c_str(), 1);
    g_services->control("POST", "users", {{"email", kEmail}, {"password", kPassword}, {"activation", "verified"}});
    kelvo_bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    using kelvo_bench::Compare;
    using kelvo_bench::target;
    // Times are compared with a goal of 1.1 for each of the encrypt and decrypt pairs.
    kelvo_bench::printRatios(reporter, {"workflow / the same steps done directly, 64 MiB",
                                        Compare::kTime,
                                        target(1.1),
                                        {{"encrypt", "BM_WorkflowEncrypt", "BM_DirectEncrypt"},
                                         {"decrypt", "BM_WorkflowDecrypt", "BM_DirectDecrypt"}}});
    kelvo_bench::printRatios(reporter, {"Vesk through WujSession / under the local key",
                                        Compare::kThroughput,
                                        target(0.9),
                                        {{"seal", "BM_SealWujSession", "BM_SealLocalKey"}}});
    kelvo_bench::printRatios(reporter, {"seal / SM4-CBC + HMAC-SHA256 limit",
                                        Compare::kThroughput,
                                        kelvo_bench::kNoTarget,
                                        {{"through WujSession", "BM_SealWujSession", "BM_Limit"},
                                         {"under the local key", "BM_SealLocalKey", "BM_Limit"}}});
    if (rss) {
      // The 1 MiB open runs first. The goal bounds the extra peak for 255 MiB more data at 4096
      // KiB; for example, 40000 and 43000 KiB give 3000.
      const long small = openPeakKiB(1u << 20), big = openPeakKiB(256u << 20);
      kelvo_bench::printFigureHeading("Peak RSS of an open through the workflow, 256 MiB over 1 MiB", "KiB");
      kelvo_bench::printFigureLine("256 MiB - 1 MiB",
                                   "1 MiB " + std::to_string(small) + " KiB, 256 MiB " + std::to_string(big) + " KiB",
                                   static_cast<double>(big - small), target(4096));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    rc = 1;
  }
  // Reached after an exception as well, so the services stop before their folder is removed.
  g_services.reset();
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing at exit.
  fs::remove_all(g_root, ignored);
  benchmark::Shutdown();
  return rc;
}
