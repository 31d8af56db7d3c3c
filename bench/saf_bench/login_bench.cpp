// The login and the key requests of the SAF SDK, each beside its peer in
// the same run, on a soft device filled with 10 MiB (so that no request in
// the timing refills it):
//   Login_Ours          SAF_JwLogin: application and ka opened again (the
//                       previous token logged out outside the timing), two
//                       requests, the login MACs, the store written
//   Login_Curl          two bare libcurl POSTs of the bodies the last login
//                       sent, to the same stand-in (the second step is then
//                       refused, having been served already)
//   CreateKey_Ours      SAF_JwCreateSessionKey: one request, the slice
//                       read from the device, the key unwrapped and checked,
//                       the store written (the handle destroyed outside the
//                       timing)
//   CreateKey_Curl      one bare POST of the same body with the token
//   ImportSessKey       importSessKey alone, of an SM4-ECB-wrapped 16-byte
//                       key (the slice read and decrypted inside the soft
//                       module, SM4, SM3, a new handle)
// Every request makes a new TLS handshake, as the library does.
#include "login_bench.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_services.h"
#include "fill_bench.h"
#include "kelvo/ossl.h"
#include "saf_api.h"
#include "tool/dev_ctx.h"
#include "tool/key_import.h"
#include "tool/scm.h"
#include "tool/sm3_digest.h"

namespace {

using Json = nlohmann::json;

constexpr char kAuth1Path[] = "/iam-auth/auth/firstRequest";
constexpr char kAuth2Path[] = "/iam-auth/auth/secondRequest";
constexpr char kAddKeyPath[] = "/kms-server/murn/v1/sessionKey/add";
constexpr uint32_t kFillMiB = 10;

struct LoginBench {
  PullKeyInfo user = {};
  bool ready = false;
  LoginToken *token = nullptr;
  std::string accessText;
  std::string auth1Body, auth2Body, addBody;
} g_login;

bool ensureDevice() {
  if (!g_login.ready) g_login.ready = fillBenchDevice(kFillMiB, &g_login.user);
  return g_login.ready;
}

uint32_t login(LoginToken **token, std::string *text) {
  JwAppInfo app = {};
  app.type = 2;
  std::memcpy(app.account, g_login.user.account, sizeof app.account);
  std::memcpy(app.appId, g_login.user.appId, sizeof app.appId);
  JwAuthInfo auth = {};
  auth.type = 1;
  char buffer[1024];
  uint32_t length = sizeof buffer;
  int32_t validity = 0;
  uint32_t rc = SAF_JwLogin(nullptr, &app, &auth, token, &validity, buffer, &length);
  if (rc == SAF_OK) text->assign(buffer, length);
  return rc;
}

/* The body the last request to `path` since `since` carried. */
std::string lastBody(uint64_t since, const char *path) {
  std::string body;
  Json entries = benchServices().journal(since)["entries"];
  for (const Json &entry : entries) {
    if (entry["path"].get<std::string>() == path) body = entry["body"].get<std::string>();
  }
  return body;
}

uint64_t journalMark() { return benchServices().journal()["last"].get<uint64_t>(); }

void logout() {
  if (g_login.token != nullptr) SAF_JwLogout(g_login.token);
  g_login.token = nullptr;
}

void BM_Login_Ours(benchmark::State &state) {
  if (!ensureDevice()) return state.SkipWithError("no filled device");
  uint64_t since = journalMark();
  for (auto _ : state) {
    state.PauseTiming();
    logout();
    state.ResumeTiming();
    if (login(&g_login.token, &g_login.accessText) != SAF_OK) {
      state.SkipWithError("SAF_JwLogin failed");
      break;
    }
  }
  g_login.auth1Body = lastBody(since, kAuth1Path);
  g_login.auth2Body = lastBody(since, kAuth2Path);
}
BENCHMARK(BM_Login_Ours)->Unit(benchmark::kMillisecond);

void BM_Login_Curl(benchmark::State &state) {
  if (g_login.auth1Body.empty() || g_login.auth2Body.empty()) return state.SkipWithError("run Login_Ours first");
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
  if (!ensureDevice()) return state.SkipWithError("no filled device");
  if (g_login.token == nullptr && login(&g_login.token, &g_login.accessText) != SAF_OK)
    return state.SkipWithError("SAF_JwLogin failed");
  JwAppInfo peer = {};
  std::strcpy(peer.account, "bench-peer@example.com");
  uint64_t since = journalMark();
  for (auto _ : state) {
    char keyId[128];
    KEYHANDLE key = nullptr;
    if (SAF_JwCreateSessionKey(g_login.token, &peer, 0, keyId, sizeof keyId, &key) != SAF_OK) {
      state.SkipWithError("SAF_JwCreateSessionKey failed");
      break;
    }
    state.PauseTiming();
    SAF_JwDestoryKey(key);
    state.ResumeTiming();
  }
  g_login.addBody = lastBody(since, kAddKeyPath);
}
BENCHMARK(BM_CreateKey_Ours)->Unit(benchmark::kMillisecond);

void BM_CreateKey_Curl(benchmark::State &state) {
  if (g_login.addBody.empty()) return state.SkipWithError("run CreateKey_Ours first");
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
  if (!ensureDevice()) return state.SkipWithError("no filled device");
  if (g_login.token == nullptr && login(&g_login.token, &g_login.accessText) != SAF_OK)
    return state.SkipWithError("SAF_JwLogin failed");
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

}  // namespace

void printLoginRatios(const kelvo_bench::RatioReporter &reporter) {
  using kelvo_bench::Compare;
  kelvo_bench::printRatios(reporter, {"SAF_JwLogin / two bare libcurl POSTs", Compare::kThroughput,
                                      kelvo_bench::target(0.8),
                                      {{"login, 10 MiB fill", "BM_Login_Ours", "BM_Login_Curl"}}});
  kelvo_bench::printRatios(reporter,
                           {"SAF_JwCreateSessionKey / one bare libcurl POST", Compare::kThroughput,
                            kelvo_bench::target(0.8),
                            {{"session key, 10 MiB fill", "BM_CreateKey_Ours", "BM_CreateKey_Curl"}}});
}

void stopLoginBench() { logout(); }
