// The filling of the soft module, each beside its peer in the same run:
//   PullKey/<MiB>       SAF_PullKey of a device whose fill key is used up, so
//                       that every pull refills it from the stand-in: reset,
//                       device made (two database opens), key pairs and
//                       proof, download, decode and decrypt, SKF writes. Its
//                       counters split the time (setup up to the charge,
//                       request up to the first reply byte, download, finish
//                       from the last byte to the complete step) and give
//                       the peak RSS growth over the RSS before the pull, as
//                       a multiple of the fill length
//   PullPeer/<MiB>      a bare libcurl POST of the same scmAdd body to the
//                       stand-in, then OpenSSL's SM4-CBC decryption of the
//                       fillKeyDataEnc bytes of its reply (base64 decoded)
//   PostQuantum         the post-quantum work of one charge: Dilithium5 key
//                       pair and signature of 32 bytes, Kyber-1024 key pair,
//                       encapsulation and decapsulation
//   ExpFk_Ours/<0|1>    expFk of the first or the last 16-byte slice of the
//                       10 MiB fill key (read and decrypted inside the soft
//                       module), once the slice was read; first_read_ms is
//                       the first read after the device was connected
//   Sm4Ecb16_Evp        OpenSSL's SM4-ECB decryption of 16 bytes
//   ScmOpen_Ours        Scm_open of the filled device (one database open)
//   Pbkdf2Sm3_Evp       OpenSSL's PBKDF2 with HMAC-SM3, 256000 iterations
// The per-MiB cost is the 10 MiB run minus the 1 MiB run, over 9 MiB. Each
// benchmark initialises the library on the filling's home and finalises it
// again; the device stays on disk from one to the next.
#include "fill_bench.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_services.h"
#include "kelvo/ossl.h"
#include "kelvo_test/service_paths.h"
#include "mox/common/util/bytes.h"
#include "psc_pqc.h"
#include "saf_api.h"
#include "tool/config.h"
#include "tool/dev_ctx.h"
#include "tool/scm.h"
#include "tool/scm_fill.h"
#include "tool/store.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

using kelvo_test::kScmAddPath;
constexpr uint32_t kMiB = 1048576;

std::map<uint32_t, std::string> g_bodies;  // the last scmAdd body per fill length

/* The filling benchmarks' home: one soft device, filled for the account of
 * the length last pulled. */
const fs::path &fillHome() { return benchHome("fill"); }

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

/* The moments of one pull, taken by the event handler around the
 * binding's own handlers. */
struct PullTimes {
  Clock::time_point start, firstByte, lastByte, complete;
  bool received = false;
} g_times;

void onStart() {
  g_times.start = Clock::now();
  Scm_onChargingStart();
}
void onFetch(uint64_t received, uint32_t length) {
  Clock::time_point now = Clock::now();
  if (!g_times.received) g_times.firstByte = now;
  g_times.received = true;
  g_times.lastByte = now;
  Scm_onFetchKey(received, length);
}
void onComplete() {
  Scm_onChargingComplete();
  g_times.complete = Clock::now();
}
const ScmFillEvents kTimedEvents = {onStart, onFetch, onComplete, Scm_onChargingFailed, Scm_onDeviceReplaced};

/* One account per fill length: the service fills an account's device to
 * the capacity it already holds. */
PullKeyInfo pullInfo(uint32_t length) {
  PullKeyInfo info = {};
  info.keyLen = length;
  std::snprintf(info.account, sizeof info.account, "bench-%u@example.com", length / kMiB);
  std::snprintf(info.appId, sizeof info.appId, "bench-app");
  std::snprintf(info.authCode, sizeof info.authCode, "%s",
                benchServices().info()["authCode"].get<std::string>().c_str());
  return info;
}

/* The device's fill key used up, so that the next pull fills it again. */
void useUp() {
  DevCtx *scm = Scm_ctx();
  if (scm->serial[0] == '\0') return;
  Store_load(scm->serial, scm->appName);
  store.key_remainder = 0;
  Store_write(scm->serial, scm->appName);
}

/* One pull that refills the device (the session open), timed by the event
 * handlers; its scmAdd body is kept for the peer. */
uint32_t pull(uint32_t length) {
  PullKeyInfo info = pullInfo(length);
  useUp();
  scm_fill_ctx.events = &kTimedEvents;
  g_times = {};
  uint64_t since = benchServices().journal()["last"].get<uint64_t>();
  uint32_t rc = SAF_PullKey(&info);
  Json entries = benchServices().journal(since)["entries"];
  for (const Json &entry : entries) {
    if (entry["path"] == kScmAddPath) g_bodies[length] = entry["body"].get<std::string>();
  }
  return rc == SAF_OK && !g_times.received ? SAF_ERR_FILLING_FAILED : rc;
}

/* With the session open: the device holds a fill of `length` bytes with
 * ka open (the login's opening of the application), pulling one when it
 * does not. */
bool filledDevice(uint32_t length) {
  if (Scm_ctx()->serial[0] != '\0' && Scm_authApp(saf_cfg.scm_app_name, saf_cfg.scm_pin) &&
      Scm_ctx()->total == static_cast<int32_t>(length))
    return true;
  return pull(length) == SAF_OK && Scm_ctx()->ka != nullptr;
}

void BM_PullKey(benchmark::State &state) {
  SoftSession session(fillHome(), true);
  if (!session.ok()) return state.SkipWithError(session.error().c_str());
  uint32_t length = static_cast<uint32_t>(state.range(0)) * kMiB;
  double setup = 0, request = 0, download = 0, finish = 0;
  long peakGrowth = 0;
  for (auto _ : state) {
    state.PauseTiming();
    PullKeyInfo info = pullInfo(length);
    useUp();
    scm_fill_ctx.events = &kTimedEvents;
    g_times = {};
    uint64_t since = benchServices().journal()["last"].get<uint64_t>();
    long before = rssKiB();
    resetPeakRss();
    state.ResumeTiming();
    Clock::time_point begin = Clock::now();
    uint32_t rc = SAF_PullKey(&info);
    state.PauseTiming();
    long peak = peakRssKiB();
    if (rc != SAF_OK || !g_times.received) {
      state.SkipWithError("SAF_PullKey failed");
      break;
    }
    peakGrowth = std::max(peakGrowth, peak - before);
    setup += seconds(begin, g_times.start);
    request += seconds(g_times.start, g_times.firstByte);
    download += seconds(g_times.firstByte, g_times.lastByte);
    finish += seconds(g_times.lastByte, g_times.complete);
    Json entries = benchServices().journal(since)["entries"];
    for (const Json &entry : entries) {
      if (entry["path"] == kScmAddPath) g_bodies[length] = entry["body"].get<std::string>();
    }
    state.ResumeTiming();
  }
  double n = static_cast<double>(state.iterations());
  state.counters["setup_ms"] = 1000 * setup / n;
  state.counters["request_ms"] = 1000 * request / n;
  state.counters["download_ms"] = 1000 * download / n;
  state.counters["finish_ms"] = 1000 * finish / n;
  state.counters["peak_rss_x_fill"] = static_cast<double>(peakGrowth) * 1024 / length;
}
BENCHMARK(BM_PullKey)->Arg(1)->Arg(10)->Iterations(3)->Unit(benchmark::kMillisecond);

/* The text of the member "fillKeyDataEnc", found without parsing. */
std::string_view encText(const std::string &reply) {
  static const char kName[] = "\"fillKeyDataEnc\"";
  size_t at = reply.find(kName);
  if (at == std::string::npos) return {};
  size_t open = reply.find('"', at + sizeof kName - 1);
  size_t close = open == std::string::npos ? open : reply.find('"', open + 1);
  if (close == std::string::npos) return {};
  return std::string_view(reply).substr(open + 1, close - open - 1);
}

void BM_PullPeer(benchmark::State &state) {
  uint32_t length = static_cast<uint32_t>(state.range(0)) * kMiB;
  if (g_bodies.find(length) == g_bodies.end()) {
    /* No pull of this length in the run yet: one now gives the body. */
    SoftSession session(fillHome(), true);
    if (!session.ok()) return state.SkipWithError(session.error().c_str());
    if (pull(length) != SAF_OK) return state.SkipWithError("SAF_PullKey for the scmAdd body failed");
  }
  auto body = g_bodies.find(length);
  const std::string url = benchServices().url("kms") + kScmAddPath;
  uint8_t key[16], iv[16];
  RAND_bytes(key, sizeof key);
  RAND_bytes(iv, sizeof iv);
  kelvo::ossl::CipherCtx cipher(EVP_CIPHER_CTX_new());
  for (auto _ : state) {
    std::string reply = barePost(url, body->second.c_str(), 50);
    std::string_view text = encText(reply);
    if (text.empty() || text.size() % 4 != 0) {
      state.SkipWithError("scmAdd failed");
      break;
    }
    std::vector<uint8_t> bytes(text.size() / 4 * 3);
    size_t n = base64_decode(text.data(), text.size(), bytes.data());
    int out = 0;
    bool ok = EVP_DecryptInit_ex(cipher.get(), EVP_sm4_cbc(), nullptr, key, iv) == 1 &&
              EVP_CIPHER_CTX_set_padding(cipher.get(), 0) == 1 &&
              EVP_DecryptUpdate(cipher.get(), bytes.data(), &out, bytes.data(), static_cast<int>(n / 16 * 16)) == 1;
    if (!ok) state.SkipWithError("SM4-CBC failed");
    benchmark::DoNotOptimize(bytes.data());
  }
}
BENCHMARK(BM_PullPeer)->Arg(1)->Arg(10)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_PostQuantum(benchmark::State &state) {
  std::vector<uint8_t> dpk(2592), dsk(4864), kpk(1568), ksk(3168), ct(1568), ss(32), sm(4627), r(32, 7);
  for (auto _ : state) {
    uint32_t a = 2592, b = 4864, c = 1568, d = 3168, e = 1568, f = 32;
    uint64_t smLength = sm.size();
    bool ok =
        dilithiumSignKeypair(dpk.data(), &a, dsk.data(), &b, PQC_DILITHIUM_LEVEL) == PQC_OK &&
        dilithiumCryptoSign(sm.data(), &smLength, r.data(), r.size(), dsk.data(), b, PQC_DILITHIUM_LEVEL) == PQC_OK &&
        kyber_crypto_kem_keypair(kpk.data(), &c, ksk.data(), &d, PQC_KYBER_LEVEL) == PQC_OK &&
        kyber_crypto_kem_enc(ct.data(), &e, ss.data(), &f, kpk.data(), c, PQC_KYBER_LEVEL) == PQC_OK &&
        kyber_crypto_kem_dec(ss.data(), &f, ct.data(), e, ksk.data(), d, PQC_KYBER_LEVEL) == PQC_OK;
    if (!ok) state.SkipWithError("post-quantum call failed");
  }
}
BENCHMARK(BM_PostQuantum)->Unit(benchmark::kMillisecond);

void BM_ExpFk_Ours(benchmark::State &state) {
  {
    SoftSession session(fillHome(), true);
    if (!session.ok()) return state.SkipWithError(session.error().c_str());
    if (!filledDevice(10 * kMiB)) return state.SkipWithError("no device filled with 10 MiB");
  }
  /* A session of its own: its first read is the first after a connect. */
  SoftSession session(fillHome());
  if (!session.ok()) return state.SkipWithError(session.error().c_str());
  if (!Scm_authApp(saf_cfg.scm_app_name, saf_cfg.scm_pin)) return state.SkipWithError("Scm_authApp failed");
  // The first slice, or the last one of the fill key.
  uint32_t sn = state.range(0) == 0 ? 0 : static_cast<uint32_t>(Scm_ctx()->total) - 16;
  uint8_t out[16];
  Clock::time_point begin = Clock::now();
  if (!expFk(Scm_ctx(), sn, 16, out)) return state.SkipWithError("expFk failed");
  double first = seconds(begin, Clock::now());
  for (auto _ : state) {
    if (!expFk(Scm_ctx(), sn, 16, out)) {
      state.SkipWithError("expFk failed");
      break;
    }
  }
  state.counters["capacity_MiB"] = static_cast<double>(Scm_ctx()->total) / kMiB;
  state.counters["first_read_ms"] = 1000 * first;
}
BENCHMARK(BM_ExpFk_Ours)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_Sm4Ecb16_Evp(benchmark::State &state) {
  uint8_t key[16] = {1}, in[16] = {2}, out[32];
  kelvo::ossl::CipherCtx cipher(EVP_CIPHER_CTX_new());
  for (auto _ : state) {
    int n = 0, tail = 0;
    bool ok = EVP_DecryptInit_ex(cipher.get(), EVP_sm4_ecb(), nullptr, key, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(cipher.get(), 0) == 1 &&
              EVP_DecryptUpdate(cipher.get(), out, &n, in, sizeof in) == 1 &&
              EVP_DecryptFinal_ex(cipher.get(), out + n, &tail) == 1;
    if (!ok) state.SkipWithError("SM4-ECB failed");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Sm4Ecb16_Evp)->Unit(benchmark::kMicrosecond);

void BM_ScmOpen_Ours(benchmark::State &state) {
  SoftSession session(fillHome(), true);
  if (!session.ok()) return state.SkipWithError(session.error().c_str());
  if (Scm_ctx()->serial[0] == '\0' && pull(kMiB) != SAF_OK) return state.SkipWithError("no device");
  for (auto _ : state) {
    state.PauseTiming();
    // Every connection of the device closed, so that the open reads the
    // database again instead of sharing a connection.
    cleanCtx(Scm_ctx());
    ScmFill_close();
    state.ResumeTiming();
    if (!Scm_open()) {
      state.SkipWithError("Scm_open failed");
      break;
    }
  }
}
BENCHMARK(BM_ScmOpen_Ours)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_Pbkdf2Sm3_Evp(benchmark::State &state) {
  const char pass[] = "KS00000000000001";
  uint8_t salt[16] = {3}, out[32];
  for (auto _ : state) {
    if (PKCS5_PBKDF2_HMAC(pass, sizeof pass - 1, salt, sizeof salt, 256000, EVP_sm3(), sizeof out, out) != 1) {
      state.SkipWithError("PBKDF2 failed");
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Pbkdf2Sm3_Evp)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

void printFillRatios(const kelvo_bench::RatioReporter &reporter) {
  using kelvo_bench::Compare;
  using kelvo_bench::kNoTarget;
  kelvo_bench::printRatios(
      reporter, {"SAF_PullKey / bare POST of its body and SM4-CBC of the reply's bytes",
                 Compare::kTime,
                 kNoTarget,
                 {{"1 MiB", "BM_PullKey/1", "BM_PullPeer/1"}, {"10 MiB", "BM_PullKey/10", "BM_PullPeer/10"}}});
  double ours1 = reporter.seconds("BM_PullKey/1"), ours10 = reporter.seconds("BM_PullKey/10");
  double peer1 = reporter.seconds("BM_PullPeer/1"), peer10 = reporter.seconds("BM_PullPeer/10");
  if (ours1 > 0 && ours10 > 0 && peer1 > 0 && peer10 > 0) {
    double ours = (ours10 - ours1) / 9, peer = (peer10 - peer1) / 9;
    kelvo_bench::printRatioHeading("SAF_PullKey per MiB (10 MiB run - 1 MiB run, / 9)", Compare::kThroughput);
    kelvo_bench::printTimeRatioLine("per MiB", ours, peer, Compare::kThroughput, kelvo_bench::target(0.25));
  }
  kelvo_bench::printRatios(reporter, {"expFk / OpenSSL SM4-ECB of 16 bytes",
                                      Compare::kTime,
                                      kNoTarget,
                                      {{"first slice", "BM_ExpFk_Ours/0", "BM_Sm4Ecb16_Evp"},
                                       {"last slice of 10 MiB", "BM_ExpFk_Ours/1", "BM_Sm4Ecb16_Evp"}}});
  kelvo_bench::printRatios(reporter, {"Scm_open / OpenSSL PBKDF2-HMAC-SM3 of 256000 iterations",
                                      Compare::kTime,
                                      kNoTarget,
                                      {{"one open", "BM_ScmOpen_Ours", "BM_Pbkdf2Sm3_Evp"}}});
}
