// The login and the token against the stand-in's login service over real
// HTTPS, white-box: SAF_JwLogin's two steps and its refills (what it sends,
// in the stand-in's journal), what it leaves in "user_data.json" (the
// digest checked with OpenSSL's SM3), the token's life on the library's
// clock, and the token handles' refusals.
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kelvo_test/oracle.h"
#include "kelvo_test/service_paths.h"
#include "service_user.h"
#include "tool/fill_key_file.h"
#include "tool/saf_clock.h"
#include "tool/scm.h"
#include "tool/skf_binding.h"
#include "tool/store.h"

namespace {

using saftest::Json;
using saftest::kAuth1Path;
using saftest::kAuth2Path;
using saftest::kScmAddPath;

constexpr int64_t kNow = 1'800'000'000;
int64_t clock_now = kNow;
int64_t testClock() { return clock_now; }

class LoginTest : public saftest::ServiceUserTest {
 protected:
  void SetUp() override {
    ServiceUserTest::SetUp();
    clock_now = kNow;
    Saf_setClock(testClock);
  }
  void TearDown() override {
    Saf_setClock(nullptr);
    ServiceUserTest::TearDown();
  }

  std::string storedHash() { return userData()["token_hash"].get<std::string>(); }
};

TEST_F(LoginTest, LoginStoresTheTokenDigestAndTime) {
  startUser("alice");
  LoginToken *token = nullptr;
  std::string text;
  ASSERT_EQ(login(&token, &text), SAF_OK) << logText();
  EXPECT_EQ(text.size(), 49u);
  EXPECT_EQ(text[0], 't');
  Json data = userData();
  EXPECT_EQ(data["token_hash"],
            oracle::toHex(oracle::sm3(std::span(reinterpret_cast<const uint8_t *>(text.data()), text.size()))));
  EXPECT_EQ(data["token_time"], kNow);
  EXPECT_EQ(data["token_validity"], 7200);
  // The login used one slice: the first step's keySn 0.
  EXPECT_EQ(store.key_position, 16);
  EXPECT_EQ(data["key_position"], 16);

  // The access text never reaches the log.
  EXPECT_EQ(logText().find(text), std::string::npos);

  // The second step answered the first step's serial and the login MAC.
  std::vector<Json> firsts = sent(kAuth1Path), seconds = sent(kAuth2Path);
  ASSERT_EQ(firsts.size(), 1u);
  ASSERT_EQ(seconds.size(), 1u);
  EXPECT_EQ(bodyOf(seconds[0])["requestSn"], bodyOf(firsts[0])["requestSn"]);
  EXPECT_EQ(seconds[0]["status"], 200);
}

// The second step's reply names the token in spellings the parser reads
// as "accessToken": the login works, and the debug record of the reply
// holds the mask under the decoded name, never the token.
TEST_F(LoginTest, TokenNameSpelledWithEscapesStaysMasked) {
  startUser("alice");
  const std::pair<const char *, const char *> spellings[] = {
      {R"("access\u0054oken")", R"("accessToken")"},
      {R"("\u0061ccessToken")", R"("accessToken")"},
      {R"("ACCESS\u0074OKEN")", R"("ACCESStOKEN")"},
  };
  for (const auto &[spelling, decoded] : spellings) {
    SCOPED_TRACE(spelling);
    fault(kAuth2Path, "respell", {{"from", "\"accessToken\""}, {"to", spelling}});
    LoginToken *token = nullptr;
    std::string text;
    ASSERT_EQ(login(&token, &text), SAF_OK) << logText();
    ASSERT_EQ(text.size(), 49u);
    std::string log = logText();
    EXPECT_NE(log.find(std::string(decoded) + ":\"***\""), std::string::npos) << "the reply is logged, masked";
    EXPECT_EQ(log.find(text), std::string::npos);
    EXPECT_EQ(log.find(text.substr(0, 24)), std::string::npos);
  }
}

TEST_F(LoginTest, TokenLifeFollowsTheClock) {
  stand_in().config({{"expire", 10}});
  startUser("alice");
  LoginToken *token = loggedIn();
  struct Case {
    int64_t after;
    uint32_t code;
    int32_t left;
  } cases[] = {{0, SAF_OK, 10}, {9, SAF_OK, 1}, {10, SAF_ERR_TOKEN_EXPIRED, -1}, {11, SAF_ERR_TOKEN_EXPIRED, -1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.after);
    clock_now = kNow + c.after;
    int32_t left = -1;
    EXPECT_EQ(SAF_JwTokenExpire(token, &left), c.code);
    EXPECT_EQ(left, c.left);
  }
  EXPECT_EQ(SAF_JwTokenExpire(token, nullptr), SAF_ERR_INVALID_PARAM);
}

TEST_F(LoginTest, AMacTheServiceDidNotMakeFailsAndUndoesTheLogin) {
  startUser("alice");
  struct Case {
    const char *name;
    Json fault;   // on the second step
    Json config;  // of the stand-in
    uint32_t code;
  } cases[] = {
      {"macBA with a bit flipped", {{"form", "flip"}}, nullptr, SAF_ERR_LOGIN_MAC},
      {"macBA over randomA, randomB", {{"form", "swap"}}, nullptr, SAF_ERR_LOGIN_MAC},
      // The service refuses macAB made under another IV (1069).
      {"the service on another calMac IV", nullptr, {{"calMacIv", std::string(32, 'A')}}, 0x0A0000CBu},
  };
  std::string defaultIv = stand_in().info()["calMacIv"];
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.fault.is_null()) fault(kAuth2Path, "bad_mac", c.fault);
    if (!c.config.is_null()) stand_in().config(c.config);
    LoginToken *token = nullptr;
    EXPECT_EQ(login(&token), c.code);
    EXPECT_EQ(token, nullptr);
    EXPECT_EQ(storedHash(), std::string(64, '0'));
    EXPECT_EQ(userData()["token_time"], 0);
    // The slice the failed login used is recorded all the same.
    EXPECT_EQ(userData()["key_position"], device()["used"]);
    EXPECT_EQ(Scm_ctx()->ka, nullptr);
    EXPECT_EQ(Scm_ctx()->app, nullptr);
    stand_in().config({{"calMacIv", defaultIv}});
    EXPECT_EQ(login(&token), SAF_OK) << logText();
  }
}

TEST_F(LoginTest, AnEmptyAccessTokenFailsAndUndoesTheLogin) {
  startUser("alice");
  fault(kAuth2Path, "set_member", {{"path", "data.accessToken"}, {"value", ""}});
  LoginToken *token = nullptr;
  EXPECT_EQ(login(&token), SAF_ERR_EMPTY_TOKEN);
  EXPECT_EQ(token, nullptr);
  EXPECT_EQ(storedHash(), std::string(64, '0'));
  EXPECT_EQ(Scm_ctx()->ka, nullptr);
  EXPECT_EQ(login(&token), SAF_OK) << logText();
}

// A relative HOME, and relative folders in the start record, are taken
// against the working directory at the start: the pull, the login and both
// logs use those folders after the working directory has changed.
TEST_F(LoginTest, RelativeFoldersAreTakenFromTheStartsWorkingDirectory) {
  const saftest::fs::path top = home();
  struct Case {
    const char *name;
    std::string home;
    std::string logPrefix, dataPrefix;
    saftest::fs::path logs, data;  // where they must end up
  } cases[] = {
      {"relative HOME", "rel-home", "", "", top / "rel-home/Documents/kelvo-sdk/logs",
       top / "rel-home/Documents/kelvo-sdk/data"},
      {"relative prefixes", top.string(), "rel-logs", "rel-data", top / "rel-logs", top / "rel-data"},
  };
  const saftest::fs::path before = saftest::fs::current_path();
  const std::string oldHome = std::getenv("HOME");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    saftest::fs::current_path(top);
    setenv("HOME", c.home.c_str(), 1);
    uint32_t rc = initialize(c.logPrefix, c.dataPrefix);
    EXPECT_TRUE(rc == SAF_OK || rc == SAF_ERR_NO_DEVICE) << std::hex << rc;
    saftest::fs::create_directories(top / "elsewhere");
    saftest::fs::current_path(top / "elsewhere");
    EXPECT_EQ(pullKey("alice", 2048), SAF_OK);
    LoginToken *token = nullptr;
    EXPECT_EQ(login(&token), SAF_OK);
    EXPECT_TRUE(saftest::fs::exists(c.logs / "kelvo_saf_sdk.log"));
    EXPECT_TRUE(saftest::fs::exists(c.logs / "kelvo_skf_sdk.log"));
    EXPECT_TRUE(saftest::fs::exists(c.data / "user_data.json"));
    EXPECT_TRUE(saftest::fs::is_empty(top / "elsewhere")) << "nothing below the later working directory";
    size_t devices = 0;
    for (const auto &entry : saftest::fs::directory_iterator(c.data / "scm")) {
      devices += entry.path().extension() == ".db";
    }
    EXPECT_EQ(devices, 1u);
    SAF_JwLogout(token);
    tokens_.clear();
    SAF_Finalize(handle_);
    handle_ = nullptr;
  }
  setenv("HOME", oldHome.c_str(), 1);
  saftest::fs::current_path(before);
}

// A relative HOME names the folders of the first start for the life of the
// process: a second start, after the working directory changed, finds the
// same device and fills nothing.
TEST_F(LoginTest, ARelativeHomeKeepsTheFirstStartsFolders) {
  const saftest::fs::path top = home();
  const saftest::fs::path before = saftest::fs::current_path();
  const std::string oldHome = std::getenv("HOME");
  saftest::fs::create_directories(top / "elsewhere");
  saftest::fs::current_path(top);
  setenv("HOME", "kept-home", 1);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "first start" : "second start, elsewhere");
    uint32_t rc = initialize("", "");
    EXPECT_TRUE(rc == SAF_OK || rc == SAF_ERR_NO_DEVICE) << std::hex << rc;
    EXPECT_EQ(pullKey("alice", 2048), SAF_OK);
    LoginToken *token = nullptr;
    EXPECT_EQ(login(&token), SAF_OK);
    SAF_JwLogout(token);
    tokens_.clear();
    SAF_Finalize(handle_);
    handle_ = nullptr;
    saftest::fs::current_path(top / "elsewhere");
  }
  setenv("HOME", oldHome.c_str(), 1);
  saftest::fs::current_path(before);
  EXPECT_EQ(sent(kScmAddPath).size(), 1u) << "one fill";
  size_t devices = 0;
  for (const auto &entry : saftest::fs::directory_iterator(top / "kept-home/Documents/kelvo-sdk/data/scm")) {
    devices += entry.path().extension() == ".db";
  }
  EXPECT_EQ(devices, 1u);
  EXPECT_TRUE(saftest::fs::is_empty(top / "elsewhere")) << "a second device folder";
}

TEST_F(LoginTest, UsedUpFillIsRefilledAndTheFirstStepRepeated) {
  startUser("alice");
  changeDevice({{"used", device()["capacity"]}});
  uint64_t mark = journalMark();
  LoginToken *token = nullptr;
  ASSERT_EQ(login(&token), SAF_OK) << logText();
  EXPECT_EQ(sentSince(mark, kScmAddPath).size(), 1u);
  std::vector<Json> firsts = sentSince(mark, kAuth1Path), seconds = sentSince(mark, kAuth2Path);
  ASSERT_EQ(firsts.size(), 2u);
  ASSERT_EQ(seconds.size(), 1u);
  EXPECT_NE(bodyOf(firsts[0])["requestSn"], bodyOf(firsts[1])["requestSn"]);
  // The second step still carries the first serial.
  EXPECT_EQ(bodyOf(seconds[0])["requestSn"], bodyOf(firsts[0])["requestSn"]);
}

TEST_F(LoginTest, TagMismatchRefillsOnceOnly) {
  startUser("alice");
  struct Case {
    const char *name;
    bool usedUp;
    bool rotate;
    uint32_t code;
    size_t firsts;
  } cases[] = {
      // After the refill for a used-up fill the repeated first step names
      // another tag: no second fill.
      {"used up, then another tag", true, false, SAF_ERR_KEY_TAG, 2},
      // The service holds a new fill: refill, first step again.
      {"tag rotated", false, true, SAF_OK, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.usedUp) {
      changeDevice({{"used", device()["capacity"]}});
      fault(kAuth1Path, "set_member", {{"path", "data.keyTag"}, {"value", "12345"}}, 1);
    }
    if (c.rotate) changeDevice({{"rotate", true}});
    uint64_t mark = journalMark();
    LoginToken *token = nullptr;
    EXPECT_EQ(login(&token), c.code) << logText();
    EXPECT_EQ(sentSince(mark, kScmAddPath).size(), 1u);
    EXPECT_EQ(sentSince(mark, kAuth1Path).size(), c.firsts);
    stand_in().clearFaults();
  }
}

// A fill key whose head holds key tag 0 (stored by an earlier build)
// carries no tag: the login's tag check refills it, and the login and a
// key under its token work.
TEST_F(LoginTest, AnEmptyTagAtTheHeadIsRefilledAtTheLogin) {
  startUser("alice");
  uint8_t zero[4] = {};
  std::string file = kFkFileName;
  ASSERT_EQ(SKF_CALL(Scm_dl(), WriteFile, Scm_ctx()->app, file.data(), 0, zero, sizeof zero), SAR_OK);
  changeDevice({{"rotate", true}});
  uint64_t mark = journalMark();
  LoginToken *token = nullptr;
  ASSERT_EQ(login(&token), SAF_OK) << logText();
  EXPECT_EQ(sentSince(mark, kScmAddPath).size(), 1u);
  std::string keyId;
  KEYHANDLE key = nullptr;
  ASSERT_EQ(createKey(token, "bob", &keyId, &key), SAF_OK) << logText();
  expectKeyIs(key, oracleKey(keyId));
}

TEST_F(LoginTest, AccessTextNeedsRoomForItsTerminator) {
  startUser("alice");
  LoginToken *token = nullptr;
  EXPECT_EQ(login(&token, nullptr, 49), SAF_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(token, nullptr);
  EXPECT_EQ(storedHash(), std::string(64, '0'));
  std::string text;
  EXPECT_EQ(login(&token, &text, 50), SAF_OK);
  EXPECT_EQ(text.size(), 49u);
}

TEST_F(LoginTest, FillUsageFollowsTheSlicesUsed) {
  startUser("alice", 1048576);
  JwKeyInfo info;
  std::memset(&info, 0xAB, sizeof info);
  LoginToken *any = reinterpret_cast<LoginToken *>(uintptr_t{1});  // only tested for NULL
  ASSERT_EQ(SAF_JwSPMKeyInfo(any, &info), SAF_OK);
  EXPECT_EQ(info.total, 1048576u);
  EXPECT_EQ(info.used, 0u);
  EXPECT_EQ(info.blockId[0], '\0');
  EXPECT_EQ(info.source[0], '\0');

  LoginToken *token = loggedIn();
  changeDevice({{"used", 32}});
  std::string keyId;
  KEYHANDLE key = nullptr;
  ASSERT_EQ(createKey(token, "bob", &keyId, &key), SAF_OK) << logText();
  ASSERT_EQ(SAF_JwSPMKeyInfo(token, &info), SAF_OK);
  EXPECT_EQ(info.total, 1048576u);
  EXPECT_EQ(info.used, 48u);
  EXPECT_EQ(SAF_JwSPMKeyInfo(nullptr, &info), SAF_ERR_INVALID_PARAM);
  EXPECT_EQ(SAF_JwSPMKeyInfo(token, nullptr), SAF_ERR_INVALID_PARAM);
}

TEST_F(LoginTest, AnEarlierTokenHasNoLifeButStillServes) {
  startUser("alice");
  LoginToken *first = loggedIn();
  LoginToken *second = loggedIn();
  int32_t left = 0;
  EXPECT_EQ(SAF_JwTokenExpire(first, &left), SAF_ERR_FAIL);
  EXPECT_EQ(SAF_JwTokenExpire(second, &left), SAF_OK);
  std::string keyId;
  KEYHANDLE key = nullptr;
  EXPECT_EQ(createKey(first, "bob", &keyId, &key), SAF_OK) << logText();
}

TEST_F(LoginTest, LogoutClearsTheTokenAndRefusesStaleHandles) {
  startUser("alice");
  LoginToken *token = nullptr;
  ASSERT_EQ(login(&token), SAF_OK);
  std::string keyId;
  KEYHANDLE key = nullptr;
  ASSERT_EQ(createKey(token, "bob", &keyId, &key), SAF_OK);
  ASSERT_EQ(SAF_JwLogout(token), SAF_OK);
  tokens_.clear();
  EXPECT_EQ(storedHash(), std::string(64, '0'));
  EXPECT_EQ(userData()["token_time"], 0);

  auto *keyAsToken = reinterpret_cast<LoginToken *>(key);
  auto *neverMade = reinterpret_cast<LoginToken *>(uintptr_t{0x7FFF0});
  int32_t left = 0;
  char id[32];
  KEYHANDLE other = nullptr;
  for (LoginToken *stale : {token, keyAsToken, neverMade}) {
    EXPECT_EQ(SAF_JwLogout(stale), SAF_ERR_INVALID_HANDLE);
    EXPECT_EQ(SAF_JwTokenExpire(stale, &left), SAF_ERR_INVALID_HANDLE);
    EXPECT_EQ(SAF_JwGetCspId(stale, id, sizeof id), SAF_ERR_INVALID_HANDLE);
    EXPECT_EQ(queryKey(stale, keyId, &other), SAF_ERR_INVALID_HANDLE);
    EXPECT_EQ(other, nullptr);
  }
  // The key handle was not touched by being passed as a token.
  expectKeyIs(key, oracleKey(keyId));
  EXPECT_EQ(SAF_JwLogout(nullptr), SAF_ERR_INVALID_HANDLE);
}

TEST_F(LoginTest, CspIdIsTheServiceSystemId) {
  startUser("alice");
  LoginToken *token = loggedIn();
  char id[8] = {};
  ASSERT_EQ(SAF_JwGetCspId(token, id, sizeof id), SAF_OK);
  EXPECT_STREQ(id, "1001");
  EXPECT_EQ(SAF_JwGetCspId(token, id, 4), SAF_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(SAF_JwGetCspId(token, id, 5), SAF_OK);
  EXPECT_EQ(SAF_JwGetCspId(nullptr, id, sizeof id), SAF_ERR_INVALID_HANDLE);
  EXPECT_EQ(SAF_JwGetCspId(token, nullptr, sizeof id), SAF_ERR_INVALID_PARAM);
}

TEST_F(LoginTest, MediumSourceIsTheServiceRecord) {
  startUser("alice");
  LoginToken *token = loggedIn();
  SPM_SOURCE_INFO info;
  std::memset(&info, 0xAB, sizeof info);
  ASSERT_EQ(SAF_GetSPMSourceInfo(token, &info), SAF_OK) << logText();
  EXPECT_STREQ(info.kmsId, "kms-local-01");
  EXPECT_STREQ(info.kmsName, "本地测试密服");
  EXPECT_STREQ(info.regionCode, "110000");

  // The service refuses (an unknown medium): every failure is 0x0A000001.
  fault(kelvo_test::kKmsInfoPath, "code", {{"value", 3091}});
  EXPECT_EQ(SAF_GetSPMSourceInfo(token, &info), SAF_ERR_FAIL);
  EXPECT_EQ(info.kmsId[0], '\0');
  EXPECT_EQ(SAF_GetSPMSourceInfo(reinterpret_cast<LoginToken *>(uintptr_t{0x7FFF0}), &info), SAF_ERR_INVALID_HANDLE);
}

}  // namespace
