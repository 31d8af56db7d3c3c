// A user of the key service in a test: the SDK initialised for the soft
// module against the stand-in, the device filled by SAF_PullKey, a login,
// and the stand-in's own view (device record, oracle keys, journal). Every
// fill opens the device database (a PBKDF2 run), so a test fills once.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "journal_view.h"
#include "kelvo_test/service_paths.h"
#include "key_test.h"
#include "kelvo_test/local_services_environment.h"
#include "kelvo_test/oracle.h"
#include "saf_api.h"
#include "saf_test.h"

namespace saftest {

using Json = nlohmann::json;

using kelvo_test::kAuth1Path;
using kelvo_test::kAuth2Path;
using kelvo_test::kAddKeyPath;
using kelvo_test::kQueryKeyPath;
using kelvo_test::kSpmIdPath;
using kelvo_test::kScmAddPath;
inline constexpr char kUserApp[] = "DaxKmsApp";
inline constexpr char kUserAppId[] = "app-7";

/* A JwAppInfo naming `account` of the test's application. */
inline JwAppInfo appInfo(const std::string &account) {
  JwAppInfo app = {};
  app.type = 2;
  setText(app.account, account);
  setText(app.appId, kUserAppId);
  return app;
}

class ServiceUserTest : public kelvo_test::LocalServicesTest {
 protected:
  void SetUp() override {
    LocalServicesTest::SetUp();
    start_ = services().journal()["last"].get<uint64_t>();
  }

  void TearDown() override {
    for (KEYHANDLE key : keys_) SAF_JwDestoryKey(key);
    for (LoginToken *token : tokens_) SAF_JwLogout(token);
    SAF_Finalize(handle_);
    LocalServicesTest::TearDown();
  }

  static kelvo::LocalServices &stand_in() { return services(); }

  fs::path dataDir() const { return home() / "data"; }
  fs::path logDir() const { return home() / "logs"; }

  // SAF_Initialize of the soft module with these folders (the test's own by
  // default).
  uint32_t initialize(const std::string &logs, const std::string &data) {
    SafInitConfig config = initConfig(services().url("qdns"), logs, data);
    return SAF_Initialize(&handle_, SAF_SPM_SOFT_MODULE, &config);
  }
  uint32_t initialize() { return initialize(logDir().string(), dataDir().string()); }

  // SAF_PullKey of `fill` bytes for `account`, who becomes the test's user.
  uint32_t pullKey(const std::string &account, uint32_t fill) {
    account_ = account;
    PullKeyInfo info = {};
    info.keyLen = fill;
    setText(info.account, account);
    setText(info.appId, kUserAppId);
    setText(info.authCode, services().info()["authCode"].get<std::string>());
    return SAF_PullKey(&info);
  }

  // SAF_Initialize and SAF_PullKey of `fill` bytes for `account`.
  void startUser(const std::string &account, uint32_t fill = 16384) {
    uint32_t rc = initialize();
    ASSERT_TRUE(rc == SAF_OK || rc == SAF_ERR_NO_DEVICE) << std::hex << rc;
    ASSERT_EQ(pullKey(account, fill), SAF_OK);
    spmId_ = services().control("GET", "account?appId=" + std::string(kUserAppId) + "&account=" + account)["spmId"];
  }

  // SAF_JwLogin of the user; the token is logged out with the test.
  uint32_t login(LoginToken **token, std::string *text = nullptr, uint32_t room = 1024) {
    JwAppInfo app = appInfo(account_);
    JwAuthInfo auth = {};
    auth.type = 1;
    std::vector<char> buffer(room + 1, 'x');
    uint32_t length = room;
    int32_t validity = 0;
    *token = nullptr;
    uint32_t rc = SAF_JwLogin(nullptr, &app, &auth, token, &validity, buffer.data(), &length);
    if (rc == SAF_OK) {
      tokens_.push_back(*token);
      if (text != nullptr) *text = std::string(buffer.data(), length);
    }
    return rc;
  }

  LoginToken *loggedIn() {
    LoginToken *token = nullptr;
    EXPECT_EQ(login(&token), SAF_OK);
    return token;
  }

  // A new session key shared with `peer`; its id in `*keyId`.
  uint32_t createKey(LoginToken *token, const std::string &peer, std::string *keyId, KEYHANDLE *key) {
    JwAppInfo app = appInfo(peer);
    char id[128] = {};
    uint32_t rc = SAF_JwCreateSessionKey(token, &app, 0, id, sizeof id, key);
    if (rc == SAF_OK) keys_.push_back(*key);
    *keyId = id;
    return rc;
  }

  uint32_t queryKey(LoginToken *token, const std::string &keyId, KEYHANDLE *key) {
    uint32_t rc = SAF_JwQuerySessionKey(token, keyId.c_str(), key);
    if (rc == SAF_OK) keys_.push_back(*key);
    return rc;
  }

  void keep(KEYHANDLE key) { keys_.push_back(key); }

  // The stand-in's record of the user's device, and its changes.
  Json device() const { return services().control("GET", "account?spmId=" + spmId_); }
  void changeDevice(Json changes) const {
    changes["spmId"] = spmId_;
    services().control("POST", "account", changes);
  }
  // The key of `keyId` as the stand-in keeps it.
  static oracle::Bytes oracleKey(const std::string &keyId) {
    return oracle::fromHex(services().control("GET", "key/" + keyId)["key"].get<std::string>());
  }
  static void fault(const std::string &path, const std::string &kind, const Json &params = Json::object(),
                    int skip = 0) {
    services().addFault({{"path", path}, {"kind", kind}, {"params", params}, {"skip", skip}});
  }

  std::vector<Json> sent(const std::string &path) const { return sentTo(services(), start_, path); }
  uint64_t journalMark() const { return services().journal()["last"].get<uint64_t>(); }
  std::vector<Json> sentSince(uint64_t mark, const std::string &path) const { return sentTo(services(), mark, path); }
  static Json bodyOf(const Json &entry) { return Json::parse(entry["body"].get<std::string>()); }

  Json userData() const { return Json::parse(readFile(dataDir() / "user_data.json")); }

  std::string logText() const {
    std::string all;
    if (!fs::exists(logDir())) return all;
    for (const auto &entry : fs::directory_iterator(logDir())) all += readFile(entry.path());
    return all;
  }

  // SM4-CBC with PKCS#7 of `plain` under `key` by the library, with the
  // fixed IV, and the same by OpenSSL: the library's key is the oracle's.
  static void expectKeyIs(KEYHANDLE key, const oracle::Bytes &expected) {
    ASSERT_EQ(expected.size(), 16u);
    oracle::Bytes plain = oracle::pattern(100, 3);
    oracle::Bytes out(plain.size() + 16);
    uint32_t outLen = static_cast<uint32_t>(out.size());
    ASSERT_EQ(SAF_JwEncrypt(key, SAF_ALG_SM4_CBC, SAF_PADDING_PKCS7, nullptr, 0, plain.data(),
                            static_cast<uint32_t>(plain.size()), out.data(), &outLen),
              SAF_OK);
    out.resize(outLen);
    oracle::Bytes iv = fixedIv();
    EXPECT_EQ(out, oracle::sm4("SM4-CBC", expected.data(), iv.data(), 1, true, plain));
  }

  void *handle_ = nullptr;
  std::string account_;
  std::string spmId_;
  uint64_t start_ = 0;
  std::vector<LoginToken *> tokens_;
  std::vector<KEYHANDLE> keys_;
};

}  // namespace saftest
