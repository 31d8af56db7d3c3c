// The client API on the real stack (libWujApi, libKelvoSafApi, the soft
// module, the stand-in services this program starts), each beside its peer
// in the same run:
//   WujEncrypt/Decrypt     Wuj_Encrypt/Wuj_Decrypt 0x11 on 32784/32800-byte
//                          chunks and on 16/32 bytes
//   SafEncrypt/Decrypt     SAF_JwEncrypt/SAF_JwDecrypt with the same handle,
//                          algorithm, padding and fixed IV (the peer)
//   EvpEncrypt/Decrypt     OpenSSL's SM4-CBC of the same bytes (printed)
//   WujCreateSessionKey    Wuj_CreateSessionKey for the own account
//   SafCreateSessionKey    SAF_JwCreateSessionKey with one token of a direct
//                          SAF login, as the client API keeps its token
//   WujEncryptThreads      Wuj_Encrypt of 32784 bytes on 1, 2, 4, 8 threads
//                          (figure: against 1 thread x min(threads, cores))
//   SessionCycle           Wuj_Init, a key, a 3-byte encryption, its release
//                          and Wuj_DeInit, each phase timed, its requests
//                          counted at the stand-in and its database opens
//                          counted with inotify
//   Pbkdf2Sm3, BarePost    the cycle's peers: one PBKDF2-HMAC-SM3 of 256000
//                          iterations (a database open), one bare libcurl
//                          HTTPS POST to the stand-in (a request)
// The ratios are printed after the table. The account is filled once at
// start (1 MiB), then every session reuses the fill.
//
// Run: wuj_stack_bench [google benchmark flags]
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "WujApi.h"
#include "kelvo/ossl.h"
#include "kelvo_test/service_paths.h"
#include "local_services_launcher.h"
#include "ratio_reporter.h"
#include "repetitions.h"
#include "saf_api.h"
#include "saf_settings.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr char kAppId[] = "kelvo-wuj-bench";
constexpr char kAccount[] = "bench-account";
constexpr char kLoginApp[] = "DaxKmsApp";

std::optional<kelvo::LocalServices> g_services;
std::string g_home;
KEYHANDLE g_key = nullptr;  // of the open session, own account as peer

std::vector<uint8_t> randomBytes(size_t n) {
  std::vector<uint8_t> b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

std::vector<uint8_t> fixedIv() {
  std::vector<uint8_t> iv(16);
  const char *hex = KELVO_SAF_FIXED_IV_HEX;
  for (size_t i = 0; i < 16; ++i) {
    unsigned v = 0;
    std::sscanf(hex + 2 * i, "%2x", &v);
    iv[i] = static_cast<uint8_t>(v);
  }
  return iv;
}

int startSession() {
  APP_INFO app{};
  std::strncpy(app.account, kAccount, sizeof app.account - 1);
  std::strncpy(app.appID, kAppId, sizeof app.appID - 1);
  const std::string code = g_services->info()["authCode"];
  std::strncpy(app.authCode, code.c_str(), sizeof app.authCode - 1);
  std::string url = g_services->url("qdns");
  return Wuj_Init(nullptr, &app, url.data(), 6);
}

KEYHANDLE ownKey() {
  char keyId[129] = {};
  KEYHANDLE key = nullptr;
  return Wuj_CreateSessionKey(const_cast<char *>(kAccount), keyId, &key) == WUJ_OK ? key : nullptr;
}

// Opens the benchmark's session and key when there is none.
bool ensureSession(benchmark::State &state) {
  if (g_key != nullptr) return true;
  if (startSession() != WUJ_OK || (g_key = ownKey()) == nullptr) {
    state.SkipWithError("no client API session");
    return false;
  }
  return true;
}

void closeSession() {
  if (g_key != nullptr) Wuj_DestroyKey(g_key);
  g_key = nullptr;
  Wuj_DeInit();
}

// range(0): 0 client API, 1 SAF library, 2 OpenSSL; range(1): input bytes
// (the three of one size run one after the other).
void cipherBench(benchmark::State &state, bool encrypt) {
  if (!ensureSession(state)) return;
  const size_t inLen = static_cast<size_t>(state.range(1));
  std::vector<uint8_t> in = randomBytes(inLen), out(inLen + 16);
  const std::vector<uint8_t> iv = fixedIv();
  if (!encrypt) {  // a ciphertext of the right shape: inLen - 16 bytes encrypted
    uint32_t n = static_cast<uint32_t>(out.size());
    std::vector<uint8_t> plain = randomBytes(inLen - 16);
    if (Wuj_Encrypt(g_key, 0x11, plain.data(), static_cast<uint32_t>(plain.size()), in.data(), &n) != WUJ_OK ||
        n != inLen) {
      state.SkipWithError("no ciphertext");
      return;
    }
  }
  kelvo::ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::vector<uint8_t> key = randomBytes(16);
  for (auto _ : state) {
    uint32_t n = static_cast<uint32_t>(out.size());
    int r = 0;
    switch (state.range(0)) {
      case 0:
        r = encrypt ? Wuj_Encrypt(g_key, 0x11, in.data(), static_cast<uint32_t>(inLen), out.data(), &n)
                    : Wuj_Decrypt(g_key, 0x11, in.data(), static_cast<uint32_t>(inLen), out.data(), &n);
        break;
      case 1:
        r = static_cast<int>(encrypt ? SAF_JwEncrypt(g_key, SAF_ALG_SM4_CBC, SAF_PADDING_PKCS7, iv.data(), 16,
                                                     in.data(), static_cast<uint32_t>(inLen), out.data(), &n)
                                     : SAF_JwDecrypt(g_key, SAF_ALG_SM4_CBC, SAF_PADDING_PKCS7, iv.data(), 16,
                                                     in.data(), static_cast<uint32_t>(inLen), out.data(), &n));
        break;
      default: {
        // The peer decrypts without padding: OpenSSL's check of a random
        // last block would fail, and it costs no more than the rest.
        int a = 0, b = 0;
        r = EVP_CipherInit_ex(ctx.get(), EVP_sm4_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx.get(), encrypt ? 1 : 0) == 1 &&
                    EVP_CipherUpdate(ctx.get(), out.data(), &a, in.data(), static_cast<int>(inLen)) == 1 &&
                    EVP_CipherFinal_ex(ctx.get(), out.data() + a, &b) == 1
                ? 0
                : 1;
      }
    }
    if (r != 0) {
      state.SkipWithError("the operation failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * inLen));
}

void BM_Encrypt(benchmark::State &state) { cipherBench(state, true); }
void BM_Decrypt(benchmark::State &state) { cipherBench(state, false); }
BENCHMARK(BM_Encrypt)->ArgsProduct({{0, 1, 2}, {32784, 16}});
BENCHMARK(BM_Decrypt)->ArgsProduct({{0, 1, 2}, {32800, 32}});

void BM_EncryptThreads(benchmark::State &state) {
  static bool ready = false;
  if (state.thread_index() == 0) ready = ensureSession(state);
  std::vector<uint8_t> in = randomBytes(32784), out(32800);
  for (auto _ : state) {
    if (!ready) break;
    uint32_t n = static_cast<uint32_t>(out.size());
    if (Wuj_Encrypt(g_key, 0x11, in.data(), static_cast<uint32_t>(in.size()), out.data(), &n) != WUJ_OK) {
      state.SkipWithError("Wuj_Encrypt failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_EncryptThreads)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

void BM_WujCreateSessionKey(benchmark::State &state) {
  if (!ensureSession(state)) return;
  for (auto _ : state) {
    KEYHANDLE key = ownKey();
    if (key == nullptr) {
      state.SkipWithError("Wuj_CreateSessionKey failed");
      break;
    }
    state.PauseTiming();
    Wuj_DestroyKey(key);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_WujCreateSessionKey)->Unit(benchmark::kMillisecond)->UseRealTime();

// A SAF session of the library's own, as the client API starts it: the
// start record under the same HOME folders, one login, one token.
struct SafSession {
  void *app = nullptr;
  LoginToken *token = nullptr;

  bool open() {
    SafInitConfig cfg{};
    const std::string base = g_home + "/Documents/kelvo-sdk/" + kAppId;
    std::snprintf(cfg.log_prefix, sizeof cfg.log_prefix, "%s/logs/", base.c_str());
    std::snprintf(cfg.data_prefix, sizeof cfg.data_prefix, "%s/data/", base.c_str());
    std::snprintf(cfg.server_url, sizeof cfg.server_url, "%s", g_services->url("qdns").c_str());
    if (SAF_Initialize(&app, SAF_SPM_SOFT_MODULE, &cfg) != 0) return false;
    JwAppInfo login{};
    login.type = 2;
    std::strncpy(login.account, kAccount, sizeof login.account - 1);
    std::strncpy(login.appId, kAppId, sizeof login.appId - 1);
    JwAuthInfo auth{};
    auth.type = 1;
    std::strncpy(auth.appName, kLoginApp, sizeof auth.appName - 1);
    std::strncpy(auth.pin, KELVO_SAF_DEFAULT_PIN, sizeof auth.pin - 1);
    int32_t validity = 0;
    char access[1024] = {};
    uint32_t accessLen = sizeof access;
    const bool ok = SAF_JwLogin(app, &login, &auth, &token, &validity, access, &accessLen) == 0;
    OPENSSL_cleanse(access, sizeof access);
    OPENSSL_cleanse(&auth, sizeof auth);
    return ok;
  }
  ~SafSession() {
    if (token != nullptr) SAF_JwLogout(token);
    SAF_Finalize(app);
  }
};

void BM_SafCreateSessionKey(benchmark::State &state) {
  closeSession();
  {
    SafSession saf;
    if (!saf.open()) {
      state.SkipWithError("no SAF login");
    } else {
      for (auto _ : state) {
        JwAppInfo peer{};
        peer.type = 2;
        std::strncpy(peer.account, kAccount, sizeof peer.account - 1);
        char keyId[129] = {};
        KEYHANDLE key = nullptr;
        if (SAF_JwCreateSessionKey(saf.token, &peer, 0, keyId, sizeof keyId, &key) != 0) {
          state.SkipWithError("SAF_JwCreateSessionKey failed");
          break;
        }
        state.PauseTiming();
        SAF_JwDestoryKey(key);
        state.ResumeTiming();
      }
    }
  }
}
BENCHMARK(BM_SafCreateSessionKey)->Unit(benchmark::kMillisecond)->UseRealTime();

// Requests received by the stand-in on every path together.
long requestCount() {
  long total = 0;
  const Json counters = g_services->control("GET", "counters");
  for (const auto &[path, n] : counters.items()) total += n.get<long>();
  return total;
}

// Opens of the soft module's database files (inotify on its folder).
class OpenCounter {
 public:
  explicit OpenCounter(const fs::path &dir) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0) inotify_add_watch(fd_, dir.c_str(), IN_OPEN);
  }
  ~OpenCounter() {
    if (fd_ >= 0) close(fd_);
  }
  // Database opens since the last call (journal and temporary files not
  // counted).
  long take() {
    long n = 0;
    alignas(inotify_event) char buf[8192];
    for (ssize_t got; fd_ >= 0 && (got = read(fd_, buf, sizeof buf)) > 0;) {
      for (char *p = buf; p < buf + got;) {
        const auto *event = reinterpret_cast<const inotify_event *>(p);
        const std::string name = event->len ? event->name : "";
        if (!name.empty() && name.find("-journal") == std::string::npos && name.find("-wal") == std::string::npos &&
            name.find("-shm") == std::string::npos)
          ++n;
        p += sizeof(inotify_event) + event->len;
      }
    }
    return n;
  }

 private:
  int fd_;
};

constexpr const char *kPhases[] = {"init", "key", "encrypt", "destroy", "deinit"};
// Every whole cycle of every repetition, by phase.
kelvo_bench::Samples g_phaseSeconds, g_phaseRequests, g_phaseOpens;

void BM_SessionCycle(benchmark::State &state) {
  closeSession();
  OpenCounter opens(g_home + "/Documents/kelvo-sdk/" + kAppId + "/data/scm");
  for (auto _ : state) {
    KEYHANDLE key = nullptr;
    uint8_t in[3] = {'Q', 'K', 'D'}, out[32];
    bool ok = true;
    double total = 0;
    struct Taken {
      const char *phase;
      double seconds, opens, requests;
    };
    std::vector<Taken> taken;  // of this cycle, kept once it is whole
    for (const char *phase : kPhases) {
      const long before = requestCount();
      opens.take();
      const auto t0 = Clock::now();
      const std::string p = phase;
      if (p == "init") {
        ok = startSession() == WUJ_OK;
      } else if (p == "key") {
        ok = (key = ownKey()) != nullptr;
      } else if (p == "encrypt") {
        uint32_t n = sizeof out;
        ok = Wuj_Encrypt(key, 0x11, in, sizeof in, out, &n) == WUJ_OK;
      } else if (p == "destroy") {
        ok = Wuj_DestroyKey(key) == WUJ_OK;
      } else {
        ok = Wuj_DeInit() == WUJ_OK;
      }
      const double s = std::chrono::duration<double>(Clock::now() - t0).count();
      total += s;
      taken.push_back({phase, s, static_cast<double>(opens.take()), static_cast<double>(requestCount() - before)});
      if (!ok) break;
    }
    if (!ok) {
      state.SkipWithError("a phase of the cycle failed");
      Wuj_DeInit();
      break;
    }
    state.SetIterationTime(total);
    for (const Taken &t : taken) {
      g_phaseSeconds.add(t.phase, t.seconds);
      g_phaseOpens.add(t.phase, t.opens);
      g_phaseRequests.add(t.phase, t.requests);
    }
  }
}
BENCHMARK(BM_SessionCycle)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_Pbkdf2Sm3(benchmark::State &state) {
  const unsigned char pass[] = "device-passphrase", salt[16] = {1, 2, 3};
  unsigned char out[32];
  for (auto _ : state)
    if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(pass), sizeof pass - 1, salt, sizeof salt, 256000, EVP_sm3(),
                          sizeof out, out) != 1)
      state.SkipWithError("PBKDF2 failed");
}
BENCHMARK(BM_Pbkdf2Sm3)->Iterations(5)->Unit(benchmark::kMillisecond);

size_t discard(char *, size_t size, size_t n, void *) { return size * n; }

// One bare libcurl POST over a new connection (as every library request):
// verified TLS, the stand-in's key-address endpoint, the headers it asks for.
void BM_BarePost(benchmark::State &state) {
  const std::string url = g_services->url("qdns") + kelvo_test::kQdnsPath;
  const std::string body = std::string("{\"account\":\"") + kAccount + "\",\"appId\":\"" + kAppId + "\",\"type\":2}";
  for (auto _ : state) {
    char trace[64], span[64];
    uint8_t r[16];
    RAND_bytes(r, sizeof r);
    std::snprintf(trace, sizeof trace, "traceId: 16-%02x%02x%02x%02x%02x%02x%02x%02x", r[0], r[1], r[2], r[3], r[4],
                  r[5], r[6], r[7]);
    std::snprintf(span, sizeof span, "spanId: %02x%02x%02x%02x%02x%02x%02x%02x", r[8], r[9], r[10], r[11], r[12], r[13],
                  r[14], r[15]);
    curl_slist *headers = curl_slist_append(nullptr, trace);
    headers = curl_slist_append(headers, span);
    headers = curl_slist_append(headers, "Content-Type: application/json;charset=UTF-8");
    headers = curl_slist_append(headers, "Cache-Control: no-cache");
    headers = curl_slist_append(headers, "User-Agent: libcurl-agent/1.0");
    CURL *h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_CAINFO, g_services->caFile().c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
    const CURLcode rc = curl_easy_perform(h);
    curl_easy_cleanup(h);
    curl_slist_free_all(headers);
    if (rc != CURLE_OK) {
      state.SkipWithError("POST failed");
      break;
    }
  }
}
BENCHMARK(BM_BarePost)->Unit(benchmark::kMillisecond);

void printCycle(const kelvo_bench::RatioReporter &reporter) {
  const double pbkdf2 = reporter.seconds("BM_Pbkdf2Sm3"), post = reporter.seconds("BM_BarePost");
  const size_t cycles = g_phaseSeconds.count(kPhases[0]);
  if (pbkdf2 < 0 || post < 0 || cycles == 0) return;
  char heading[200];
  std::snprintf(heading, sizeof heading,
                "Session cycle per phase, mean of %zu cycles: ours / (database opens x PBKDF2 %.1f ms + requests x "
                "POST %.2f ms); the target is the whole cycle's",
                cycles, pbkdf2 * 1e3, post * 1e3);
  kelvo_bench::printRatioHeading(heading, kelvo_bench::Compare::kTime);
  double ours = 0, peer = 0;
  for (const char *phase : kPhases) {
    const double seconds = g_phaseSeconds.mean(phase), opens = g_phaseOpens.mean(phase),
                 requests = g_phaseRequests.mean(phase);
    const double p = opens * pbkdf2 + requests * post;
    ours += seconds;
    peer += p;
    std::printf("  %-8s %8.2f ms  opens %.1f  requests %.1f  peer %8.2f ms\n", phase, seconds * 1e3, opens, requests,
                p * 1e3);
  }
  if (ours > 0 && peer > 0)
    kelvo_bench::printTimeRatioLine("cycle", ours, peer, kelvo_bench::Compare::kTime, kelvo_bench::target(1.25));
}

void printThreads(const kelvo_bench::RatioReporter &reporter) {
  const double one = reporter.seconds("BM_EncryptThreads/threads:1");
  if (one < 0) return;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const std::string k = "min(N, " + std::to_string(cores) + " cores)";
  kelvo_bench::printRatioHeading("Wuj_Encrypt 32784 bytes, throughput on N threads / (on 1 thread x " + k + ")",
                                 "time per chunk on 1 thread / (time per chunk on N threads x " + k + ")",
                                 kelvo_bench::Compare::kThroughput);
  for (int t : {1, 2, 4, 8}) {
    const double s = reporter.seconds("BM_EncryptThreads/threads:" + std::to_string(t));
    if (s <= 0) continue;
    // s is the wall time per chunk of all threads together.
    const unsigned used = std::min<unsigned>(static_cast<unsigned>(t), cores);
    const double ratio = one / (s * used);
    const std::string threads = std::to_string(t) + (t == 1 ? " thread" : " threads");
    kelvo_bench::printRatioLine(threads, {"1 thread", kelvo_bench::formatTime(one)},
                                {threads, kelvo_bench::formatTime(s) + " x " + std::to_string(used)}, ratio,
                                kelvo_bench::Compare::kThroughput, kelvo_bench::kNoTarget);
  }
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  char tmpl[] = "/tmp/wuj-stack-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  g_home = tmpl;
  setenv("HOME", g_home.c_str(), 1);
  int rc = 0;
  try {
    g_services = kelvo::LocalServices::start();
    setenv("SSL_CERT_FILE", g_services->caFile().c_str(), 1);
    g_services->config({{"expire", 86400}});
    // The fill, once: the first session on the empty HOME.
    if (startSession() != WUJ_OK) {
      std::fprintf(stderr, "the first session failed: the client API cannot reach the key service\n");
      rc = 1;
    } else {
      Wuj_DeInit();
      kelvo_bench::RatioReporter reporter;
      benchmark::RunSpecifiedBenchmarks(&reporter);
      closeSession();
      using kelvo_bench::Compare;
      using kelvo_bench::target;
      // Chunks are held to 0.97, the short calls, where the fixed cost of a
      // call weighs most, to 0.9.
      kelvo_bench::printRatios(reporter, {"Wuj_ / SAF_Jw direct, same handle, 0x11",
                                          Compare::kThroughput,
                                          target(0.97),
                                          {{"encrypt 32784", "BM_Encrypt/0/32784", "BM_Encrypt/1/32784"},
                                           {"decrypt 32800", "BM_Decrypt/0/32800", "BM_Decrypt/1/32800"},
                                           {"encrypt 16", "BM_Encrypt/0/16", "BM_Encrypt/1/16", target(0.9)},
                                           {"decrypt 32", "BM_Decrypt/0/32", "BM_Decrypt/1/32", target(0.9)}}});
      kelvo_bench::printRatios(reporter, {"Wuj_ / OpenSSL SM4-CBC",
                                          Compare::kThroughput,
                                          kelvo_bench::kNoTarget,
                                          {{"encrypt 32784", "BM_Encrypt/0/32784", "BM_Encrypt/2/32784"},
                                           {"decrypt 32800", "BM_Decrypt/0/32800", "BM_Decrypt/2/32800"}}});
      kelvo_bench::printRatios(reporter, {"Wuj_CreateSessionKey / SAF_JwCreateSessionKey",
                                          Compare::kThroughput,
                                          target(0.95),
                                          {{"session key", "BM_WujCreateSessionKey", "BM_SafCreateSessionKey"}}});
      printThreads(reporter);
      printCycle(reporter);
    }
  } catch (const std::exception &e) {
    std::fprintf(stderr, "%s\n", e.what());
    rc = 1;
  }
  g_services.reset();
  std::error_code ignored;
  fs::remove_all(g_home, ignored);
  benchmark::Shutdown();
  return rc;
}
