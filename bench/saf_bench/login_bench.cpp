// The login and the key requests of the SAF SDK, each beside its peer in
// the same run, on a soft device filled with 10 MiB for an account of their
// own (so that no request in the timing refills it):
//   Login_Ours          SAF_JwLogin: application and ka opened again (the
//                       previous token logged out outside the timing), two
//                       requests, the login MACs, the store written
//   Login_Curl          two bare libcurl POSTs of the bodies a login sent,
//                       to the same stand-in (the second step is then
//                       refused, having been served already)
//   CreateKey_Ours      SAF_JwCreateSessionKey: one request, the slice
//                       read from the device, the key unwrapped and checked,
//                       the store written (the handle destroyed outside the
//                       timing)
//   CreateKey_Curl      one bare POST of the same body with the token
//   ImportSessKey       importSessKey alone, of an SM4-ECB-wrapped 16-byte
//                       key (the slice read and decrypted inside the soft
//                       module, SM4, SM3, a new handle)
//   KeyRequest/<pct>    SAF_JwCreateSessionKey with the service's usage of
//                       the fill set to <pct> % before the login, after one
//                       request outside the timing; the median of five
//                       starts of the library. peak_rss_MiB: the growth of
//                       the resident set from before the start to the end
//   KeyRequestMix       SAF_JwCreateSessionKey at 1, 50 and 99 % of the
//                       fill in turn, eight requests at each before the
//                       service's usage moves on, in one start of the
//                       library (after a login at 99 %): the median request
//                       at each, measured under the same load, for their
//                       ratios
//   KeyRequestCold/<pct>  the first SAF_JwCreateSessionKey after a new
//                       start of the library and a login at <pct> %;
//                       login_ms: that login, the first read of the fill
//                       after the device was connected
// Every request makes a new TLS handshake, as the library does. Each
// benchmark initialises the library on the home of these benchmarks and
// finalises it again; the device stays on disk from one to the next.
#include "login_bench.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_services.h"
#include "kelvo/ossl.h"
#include "kelvo_test/service_paths.h"
#include "repetitions.h"
#include "saf_api.h"
#include "tool/dev_ctx.h"
#include "tool/key_import.h"
#include "tool/scm.h"
#include "tool/sm3_digest.h"

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

using kelvo_test::kAuth1Path;
using kelvo_test::kAuth2Path;
using kelvo_test::kAddKeyPath;
constexpr char kAccount[] = "bench-keys@example.com";
constexpr char kAppId[] = "bench-app";
constexpr uint32_t kFill = 10 * 1048576;
constexpr double kMiB = 1048576;

struct LoginBench {
  bool filled = false;  // the home's device was filled for kAccount in this run
  std::string accessText;
  std::string auth1Body, auth2Body, addBody;
  std::map<int64_t, long> peakKiB;      // KeyRequest/<pct>: the largest growth of a start
  std::map<int64_t, double> coldLogin;  // KeyRequestCold/<pct>: mean seconds of its logins
  std::map<int64_t, double> mixMedian;  // KeyRequestMix: median seconds of a request at <pct>
} g_login;

const std::filesystem::path &keyHome() { return benchHome("keys"); }

uint64_t journalMark() { return benchServices().journal()["last"].get<uint64_t>(); }

/* The body the last request to `path` since `since` carried. */
std::string lastBody(uint64_t since, const char *path) {
  std::string body;
  Json entries = benchServices().journal(since)["entries"];
  for (const Json &entry : entries) {
    if (entry["path"].get<std::string>() == path) body = entry["body"].get<std::string>();
  }
  return body;
}

/* The library started on the benchmarks' home, its device filled with
 * 10 MiB for their account (pulled by the first start of the run). */
class KeySession {
 public:
  KeySession() : session_(keyHome(), true) {
    if (!session_.ok()) {
      error_ = session_.error();
    } else if (!g_login.filled || session_.code() != SAF_OK) {
      PullKeyInfo info = {};
      info.keyLen = kFill;
      std::snprintf(info.account, sizeof info.account, "%s", kAccount);
      std::snprintf(info.appId, sizeof info.appId, "%s", kAppId);
      std::snprintf(info.authCode, sizeof info.authCode, "%s",
                    benchServices().info()["authCode"].get<std::string>().c_str());
      g_login.filled = SAF_PullKey(&info) == SAF_OK;
      if (!g_login.filled) error_ = "SAF_PullKey of 10 MiB failed";
    }
  }
  ~KeySession() { logout(); }

  bool ok() const { return error_.empty(); }
  const char *error() const { return error_.c_str(); }

  uint32_t login() {
    logout();
    JwAppInfo app = {};
    app.type = 2;
    std::snprintf(app.account, sizeof app.account, "%s", kAccount);
    std::snprintf(app.appId, sizeof app.appId, "%s", kAppId);
    JwAuthInfo auth = {};
    auth.type = 1;
    char buffer[1024];
    uint32_t length = sizeof buffer;
    int32_t validity = 0;
    uint32_t rc = SAF_JwLogin(nullptr, &app, &auth, &token_, &validity, buffer, &length);
    if (rc == SAF_OK) g_login.accessText.assign(buffer, length);
    return rc;
  }
  void logout() {
    if (token_ != nullptr) SAF_JwLogout(token_);
    token_ = nullptr;
  }
  LoginToken *token() const { return token_; }

  /* One session key for a peer account; the handle destroyed again. */
  uint32_t createKey(benchmark::State *timed = nullptr) {
    JwAppInfo peer = {};
    std::strcpy(peer.account, "bench-peer@example.com");
    char keyId[128];
    KEYHANDLE key = nullptr;
    uint32_t rc = SAF_JwCreateSessionKey(token_, &peer, 0, keyId, sizeof keyId, &key);
    if (timed != nullptr) timed->PauseTiming();
    if (rc == SAF_OK) SAF_JwDestoryKey(key);
    if (timed != nullptr) timed->ResumeTiming();
    return rc;
  }

 private:
  SoftSession session_;
  std::string error_;
  LoginToken *token_ = nullptr;
};

/* The service's usage of the account's fill: <pct> % of it, on a slice
 * boundary. (Its answer, the device record, holds the fill in hex: some
 * 100 MiB of parsed JSON for a moment.) */
bool setUsage(int64_t pct) {
  int64_t used = static_cast<int64_t>(kFill) * pct / 100 / 16 * 16;
  try {
    benchServices().control("POST", "account", {{"appId", kAppId}, {"account", kAccount}, {"used", used}});
    return true;
  } catch (const std::exception &) {
    return false;
  }
}

void BM_Login_Ours(benchmark::State &state) {
  KeySession session;
  if (!session.ok()) return state.SkipWithError(session.error());
  uint64_t since = journalMark();
  for (auto _ : state) {
    state.PauseTiming();
    session.logout();
    state.ResumeTiming();
    if (session.login() != SAF_OK) {
      state.SkipWithError("SAF_JwLogin failed");
      break;
    }
  }
  g_login.auth1Body = lastBody(since, kAuth1Path);
  g_login.auth2Body = lastBody(since, kAuth2Path);
}
BENCHMARK(BM_Login_Ours)->Unit(benchmark::kMillisecond);

void BM_Login_Curl(benchmark::State &state) {
  if (g_login.auth1Body.empty() || g_login.auth2Body.empty()) {
    /* No login in the run yet: one now gives the bodies. */
    KeySession session;
    if (!session.ok()) return state.SkipWithError(session.error());
    uint64_t since = journalMark();
    if (session.login() != SAF_OK) return state.SkipWithError("SAF_JwLogin failed");
    g_login.auth1Body = lastBody(since, kAuth1Path);
    g_login.auth2Body = lastBody(since, kAuth2Path);
  }
  const std::string kms = benchServices().url("kms");
  const std::string first = kms + kAuth1Path, second = kms + kAuth2Path;
  for (auto _ : state) {
    if (barePost(first, g_login.auth1Body.c_str(), 10).empty() ||
        barePost(second, g_login.auth2Body.c_str(), 10).empty()) {
      state.SkipWithError("POST failed");
      break;
    }
  }
}
BENCHMARK(BM_Login_Curl)->Unit(benchmark::kMillisecond);

void BM_CreateKey_Ours(benchmark::State &state) {
  KeySession session;
  if (!session.ok()) return state.SkipWithError(session.error());
  if (session.login() != SAF_OK) return state.SkipWithError("SAF_JwLogin failed");
  uint64_t since = journalMark();
  for (auto _ : state) {
    if (session.createKey(&state) != SAF_OK) {
      state.SkipWithError("SAF_JwCreateSessionKey failed");
      break;
    }
  }
  g_login.addBody = lastBody(since, kAddKeyPath);
}
BENCHMARK(BM_CreateKey_Ours)->Unit(benchmark::kMillisecond);

void BM_CreateKey_Curl(benchmark::State &state) {
  if (g_login.addBody.empty()) {
    /* No key request in the run yet: one now gives the body and the token
     * (which the service accepts after the session has ended). */
    KeySession session;
    if (!session.ok()) return state.SkipWithError(session.error());
    uint64_t since = journalMark();
    if (session.login() != SAF_OK || session.createKey() != SAF_OK)
      return state.SkipWithError("no key request to repeat");
    g_login.addBody = lastBody(since, kAddKeyPath);
  }
  const std::string url = benchServices().url("kms") + kAddKeyPath;
  for (auto _ : state) {
    if (barePost(url, g_login.addBody.c_str(), 10, g_login.accessText.c_str()).empty()) {
      state.SkipWithError("POST failed");
      break;
    }
  }
}
BENCHMARK(BM_CreateKey_Curl)->Unit(benchmark::kMillisecond);

void BM_ImportSessKey(benchmark::State &state) {
  KeySession session;
  if (!session.ok()) return state.SkipWithError(session.error());
  if (session.login() != SAF_OK) return state.SkipWithError("SAF_JwLogin failed");
  /* A key wrapped under the slice at 4096 by OpenSSL. */
  constexpr uint32_t kSn = 4096;
  DevCtx ctx = *Scm_ctx();
  uint8_t slice[16], key[16], cipher[32], digest[32];
  int n = 0;
  kelvo::ossl::CipherCtx c(EVP_CIPHER_CTX_new());
  if (!expFk(&ctx, kSn, 16, slice) || RAND_bytes(key, sizeof key) != 1 ||
      EVP_EncryptInit_ex(c.get(), EVP_sm4_ecb(), nullptr, slice, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(c.get(), 0) != 1 || EVP_EncryptUpdate(c.get(), cipher, &n, key, 16) != 1)
    return state.SkipWithError("no wrapped key");
  sm3_digest(key, sizeof key, digest);
  std::vector<KEYHANDLE> made;
  made.reserve(1 << 16);
  for (auto _ : state) {
    KEYHANDLE handle = importSessKey(&ctx, 0x00000401, 16, kSn, cipher, digest);
    if (handle == nullptr) {
      state.SkipWithError("importSessKey failed");
      break;
    }
    made.push_back(handle);
  }
  for (KEYHANDLE handle : made) SAF_JwDestoryKey(handle);
  std::memset(&ctx, 0, sizeof ctx);
}
BENCHMARK(BM_ImportSessKey)->Unit(benchmark::kMicrosecond);

void BM_KeyRequest(benchmark::State &state) {
  int64_t pct = state.range(0);
  if (!g_login.filled) {
    KeySession fill;
    if (!fill.ok()) return state.SkipWithError(fill.error());
  }
  /* Before the baseline: the stand-in's answer holds the whole fill. */
  if (!setUsage(pct)) return state.SkipWithError("the stand-in refused the usage");
  trimHeap();
  long before = rssKiB();
  resetPeakRss();
  {
    KeySession session;
    if (!session.ok()) return state.SkipWithError(session.error());
    if (session.login() != SAF_OK) return state.SkipWithError("SAF_JwLogin failed");
    if (session.createKey() != SAF_OK) return state.SkipWithError("SAF_JwCreateSessionKey failed");
    for (auto _ : state) {
      if (session.createKey(&state) != SAF_OK) {
        state.SkipWithError("SAF_JwCreateSessionKey failed");
        break;
      }
    }
  }
  long growth = peakRssKiB() - before;
  long &kept = g_login.peakKiB[pct];
  kept = std::max(kept, growth);
  state.counters["peak_rss_MiB"] = static_cast<double>(growth) / 1024;
}
BENCHMARK(BM_KeyRequest)->Arg(1)->Arg(50)->Arg(99)->Repetitions(5)->Unit(benchmark::kMillisecond);

void BM_KeyRequestMix(benchmark::State &state) {
  constexpr int64_t kOffsets[] = {1, 50, 99};
  constexpr int kRun = 8;
  KeySession session;
  if (!session.ok()) return state.SkipWithError(session.error());
  if (!setUsage(99)) return state.SkipWithError("the stand-in refused the usage");
  if (session.login() != SAF_OK) return state.SkipWithError("SAF_JwLogin failed");
  kelvo_bench::Samples times;
  for (auto _ : state) {
    double total = 0;
    for (int64_t pct : kOffsets) {
      // Each turn: the usage set and one request outside the timing.
      const double took = kelvo_bench::timeTurn(
          times, std::to_string(pct), kRun, [&] { return setUsage(pct); },
          [&] { return session.createKey() == SAF_OK; });
      if (took < 0) {
        state.SkipWithError("the usage or SAF_JwCreateSessionKey failed");
        return;
      }
      total += took;
    }
    state.SetIterationTime(total);
  }
  for (int64_t pct : kOffsets) {
    if (times.count(std::to_string(pct)) == 0) continue;
    g_login.mixMedian[pct] = times.median(std::to_string(pct));
    state.counters["at" + std::to_string(pct) + "_ms"] = 1000 * g_login.mixMedian[pct];
  }
}
BENCHMARK(BM_KeyRequestMix)->Iterations(12)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_KeyRequestCold(benchmark::State &state) {
  int64_t pct = state.range(0);
  double logins = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<KeySession> session;
    session.emplace();
    if (!session->ok()) {
      state.SkipWithError(session->error());
      break;
    }
    if (!setUsage(pct)) {
      state.SkipWithError("the stand-in refused the usage");
      break;
    }
    Clock::time_point begin = Clock::now();
    uint32_t rc = session->login();
    logins += std::chrono::duration<double>(Clock::now() - begin).count();
    if (rc != SAF_OK) {
      state.SkipWithError("SAF_JwLogin failed");
      break;
    }
    state.ResumeTiming();
    rc = session->createKey(&state);
    state.PauseTiming();
    session.reset();
    state.ResumeTiming();
    if (rc != SAF_OK) {
      state.SkipWithError("SAF_JwCreateSessionKey failed");
      break;
    }
  }
  double mean = state.iterations() > 0 ? logins / static_cast<double>(state.iterations()) : 0;
  g_login.coldLogin[pct] = mean;
  state.counters["login_ms"] = 1000 * mean;
}
BENCHMARK(BM_KeyRequestCold)->Arg(1)->Arg(50)->Arg(99)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

void printLoginRatios(const kelvo_bench::RatioReporter &reporter) {
  using kelvo_bench::Compare;
  kelvo_bench::printRatios(reporter, {"SAF_JwLogin / two bare libcurl POSTs",
                                      Compare::kThroughput,
                                      kelvo_bench::target(0.8),
                                      {{"login, 10 MiB fill", "BM_Login_Ours", "BM_Login_Curl"}}});
  kelvo_bench::printRatios(reporter, {"SAF_JwCreateSessionKey / one bare libcurl POST",
                                      Compare::kThroughput,
                                      kelvo_bench::target(0.8),
                                      {{"session key, 10 MiB fill", "BM_CreateKey_Ours", "BM_CreateKey_Curl"}}});
  // Each offset against the 1 % row of the same kind.
  const auto byOffset = [](const std::string &heading, const std::map<int64_t, double> &seconds,
                           kelvo_bench::Target target) {
    auto base = seconds.find(1);
    if (base == seconds.end() || base->second <= 0) return;
    bool headed = false;
    for (int64_t pct : {50, 99}) {
      auto at = seconds.find(pct);
      if (at == seconds.end() || at->second <= 0) continue;
      if (!headed)
        kelvo_bench::printRatioHeading(heading, kelvo_bench::divides(Compare::kTime, "at N %", "at 1 %"),
                                       Compare::kTime);
      headed = true;
      const std::string here = "at " + std::to_string(pct) + " %";
      kelvo_bench::printTimeRatioLine(here, at->second, base->second, Compare::kTime, target, here, "at 1 %");
    }
  };
  std::map<int64_t, double> warm;
  for (int64_t pct : {1, 50, 99}) warm[pct] = reporter.seconds("BM_KeyRequest/" + std::to_string(pct));
  byOffset("SAF_JwCreateSessionKey far into a 10 MiB fill / at 1 % of it, warm medians of starts one after the other",
           warm, kelvo_bench::kNoTarget);
  byOffset("SAF_JwCreateSessionKey far into a 10 MiB fill / at 1 % of it, median requests taken in turn",
           g_login.mixMedian, kelvo_bench::target(1.2));
  // What grows with the offset is the time over that of the 1 % row: a
  // first request holds a start's fixed costs too, which divided by the
  // 0.1 MiB of the 1 % row would read as a cost per MiB.
  const double first1 = reporter.seconds("BM_KeyRequestCold/1");
  const auto offsetMiB = [](int64_t pct) { return static_cast<double>(kFill) * static_cast<double>(pct) / 100 / kMiB; };
  if (first1 > 0) {
    bool headed = false;
    const double login1 = g_login.coldLogin[1];
    for (int64_t pct : {50, 99}) {
      const double first = reporter.seconds("BM_KeyRequestCold/" + std::to_string(pct));
      if (first <= 0) continue;
      if (!headed) {
        kelvo_bench::printFigureHeading(
            "First SAF_JwCreateSessionKey after a start and a login: its time over the 1 % row's, per MiB of "
            "offset beyond it",
            "ms per MiB of offset beyond the 1 % row");
        char label[64];
        std::snprintf(label, sizeof label, "at 1 %% (%.2f MiB), the base", offsetMiB(1));
        std::printf("  %-40s first request %.2f ms, login %.2f ms\n", label, 1000 * first1, 1000 * login1);
      }
      headed = true;
      const double beyond = offsetMiB(pct) - offsetMiB(1);
      char label[64], detail[96];
      std::snprintf(label, sizeof label, "at %lld %% (%.2f MiB)", static_cast<long long>(pct), offsetMiB(pct));
      std::snprintf(detail, sizeof detail, "first request %.2f ms, %+.2f ms", 1000 * first, 1000 * (first - first1));
      kelvo_bench::printFigureLine(label, detail, 1000 * (first - first1) / beyond, kelvo_bench::target(15));
      const double login = g_login.coldLogin[pct];
      std::snprintf(detail, sizeof detail, "%.2f ms, %+.2f ms", 1000 * login, 1000 * (login - login1));
      kelvo_bench::printFigureLine("  the login before it", detail, 1000 * (login - login1) / beyond,
                                   kelvo_bench::kNoTarget);
    }
  }
  auto base = g_login.peakKiB.find(1);
  if (base != g_login.peakKiB.end() && g_login.peakKiB.size() > 1) {
    const double bound = (kFill + 2 * kMiB) / kMiB;
    kelvo_bench::printFigureHeading(
        "Peak RSS growth of a start and its key requests over the 1 % row, held to the "
        "fill length + 2 MiB",
        "MiB");
    for (const auto &[pct, kib] : g_login.peakKiB) {
      if (pct == 1) continue;
      char label[32], detail[64];
      std::snprintf(label, sizeof label, "at %lld %%", static_cast<long long>(pct));
      std::snprintf(detail, sizeof detail, "growth %.2f MiB, at 1 %% %.2f MiB", static_cast<double>(kib) / 1024,
                    static_cast<double>(base->second) / 1024);
      kelvo_bench::printFigureLine(label, detail, static_cast<double>(kib - base->second) / 1024,
                                   kelvo_bench::target(bound));
    }
  }
  std::fflush(stdout);
}
