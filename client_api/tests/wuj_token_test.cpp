// The session's token on the fake SAF library: when a request logs in again
// (600 seconds or less left, a token the SAF library no longer accepts, a
// cleared handle, the key service asking for it), what the new login sends,
// and what a failed one leaves.
#include <atomic>
#include <functional>

#include "wuj_fixture.h"

namespace {

class TokenRule : public WujTest {
 protected:
  int createKey() { return Wuj_CreateSessionKey(const_cast<char *>("peer"), keyId, &key); }

  Texts callNames() const {
    Texts out;
    for (const auto &call : fake_saf::calls()) out.push_back(call.fn);
    return out;
  }

  char keyId[128] = {};
  KEYHANDLE key = nullptr;
};

TEST_F(TokenRule, RenewedWhenNotValidForMoreThan600Seconds) {
  struct Case {
    const char *name;
    std::function<void()> arrange;
    size_t logins;
  } cases[] = {
      {"601 s left", [] { fake_saf::setSecondsLeft(601); }, 0},
      {"600 s left", [] { fake_saf::setSecondsLeft(600); }, 1},
      {"expired", [] { fake_saf::setSecondsLeft(0); }, 1},
      {"authentication timed out", [] { fake_saf::script("SAF_JwTokenExpire", 0x0A000046); }, 1},
      {"general failure", [] { fake_saf::script("SAF_JwTokenExpire", 0x0A000001); }, 1},
      {"empty token", [] { fake_saf::script("SAF_JwTokenExpire", 0x0A00002D); }, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    openSession();
    void *old = sessionToken();
    c.arrange();
    ASSERT_EQ(createKey(), WUJ_OK);
    EXPECT_EQ(fake_saf::count("SAF_JwLogin"), c.logins);
    EXPECT_EQ(logged("重新入网刷新token"), c.logins == 1);
    // An old token that is no longer valid is replaced, not logged out.
    EXPECT_EQ(fake_saf::count("SAF_JwLogout"), 0u);
    void *used = fake_saf::calls("SAF_JwCreateSessionKey").at(0).token;
    EXPECT_EQ(used == old, c.logins == 0);
    EXPECT_EQ(used, sessionToken());
    EXPECT_TRUE(errors().empty()) << errors().at(0);
  }
}

TEST_F(TokenRule, NewLoginSendsWhatTheFirstLoginCached) {
  std::strcpy(app->account, "first@example");
  openSession();
  // The caller's record changes after the start; the renewal does not see it.
  std::strcpy(app->account, "changed@example");
  std::strcpy(app->appID, "changed");
  fake_saf::setSecondsLeft(600);
  ASSERT_EQ(createKey(), WUJ_OK);
  const auto login = fake_saf::calls("SAF_JwLogin").at(0);
  JwAppInfo sent;
  std::memcpy(&sent, login.bytes.at("app").data(), sizeof sent);
  EXPECT_EQ(sent.type, 2u);
  EXPECT_STREQ(sent.account, "first@example");
  EXPECT_STREQ(sent.appId, "app1");
  JwAuthInfo auth;
  std::memcpy(&auth, login.bytes.at("auth").data(), sizeof auth);
  EXPECT_EQ(auth.type, 1u);
  EXPECT_STREQ(auth.appName, "DaxKmsApp");
  EXPECT_EQ(std::string(auth.pin, strnlen(auth.pin, 16)), "40962753");
  EXPECT_TRUE(logged("【登录密服平台成功】有效期=86400"));
}

TEST_F(TokenRule, FailedRenewalLeavesTheOldHandleForTheRequest) {
  openSession();
  void *old = sessionToken();
  fake_saf::setSecondsLeft(600);
  fake_saf::script("SAF_JwLogin", 0x0A0000C9);
  fake_saf::script("SAF_JwCreateSessionKey", 0x0A000046);  // the SAF library's answer to the old token
  EXPECT_EQ(createKey(), WUJ_ERR_KMS_OTHER);
  EXPECT_EQ(fake_saf::calls("SAF_JwCreateSessionKey").at(0).token, old);
  EXPECT_EQ(sessionToken(), old);
  EXPECT_EQ(errors(), (Texts{"重新登录密服平台失败：令牌无效", safFailure("【创建会话密钥】失败,", 0x0A000046),
                             "【申请会话密钥】出错，ret:d00ffff"}));
  EXPECT_TRUE(logged("重新入网刷新token"));
}

TEST_F(TokenRule, AskedForANewLoginTheRequestLogsInOnceAndReportsIt) {
  openSession();
  void *old = sessionToken();
  std::atomic<int> creates{0};
  fake_saf::hook("SAF_JwCreateSessionKey", [&](fake_saf::Call &) -> std::optional<SafResultCode> {
    if (creates++ == 0) return kSafLoginAgain;
    return fake_saf::kOwnAnswer;
  });
  EXPECT_EQ(createKey(), WUJ_ERR_LOGIN_AGAIN);
  EXPECT_EQ(callNames(), (Texts{"SAF_JwTokenExpire", "SAF_JwCreateSessionKey", "SAF_JwTokenExpire", "SAF_JwLogout",
                                "SAF_JwLogin", "SAF_JwSPMKeyInfo"}));
  EXPECT_EQ(fake_saf::calls("SAF_JwLogout").at(0).token, old);
  EXPECT_TRUE(logged("退出上次登录"));
  EXPECT_EQ(errors(),
            (Texts{safFailure("【创建会话密钥】失败,", kSafLoginAgain), "【申请会话密钥】出错，ret:d000013"}));

  // The request is not repeated; the next one uses the new token.
  void *renewed = sessionToken();
  EXPECT_NE(renewed, old);
  forget();
  ASSERT_EQ(createKey(), WUJ_OK);
  EXPECT_EQ(fake_saf::calls("SAF_JwCreateSessionKey").at(0).token, renewed);
  EXPECT_EQ(fake_saf::count("SAF_JwLogin"), 0u);
  EXPECT_TRUE(fake_saf::misuses().empty());
}

TEST_F(TokenRule, KeyRequestsLogInAgainWhenAskedOthersNever) {
  char *const id = const_cast<char *>("id");
  uint8_t data[16] = {1};
  uint8_t mac[144];
  uint32_t macLen = sizeof mac;
  LOCATION_INFO where{};
  struct Case {
    const char *fn;
    std::function<int()> call;
    size_t logins;  // with as many logouts of the old token
  } cases[] = {
      {"SAF_JwQuerySessionKey", [&] { return Wuj_QuerySessionKey(id, &key); }, 1},
      {"SAF_JwCreateGroupKey", [&] { return Wuj_CreateGroupKey(id, 0, keyId, &key); }, 1},
      {"SAF_JwQueryGroupKey", [&] { return Wuj_QueryGroupKey(id, &key); }, 1},
      {"SAF_GenMacData", [&] { return Wuj_GenMacData(const_cast<char *>("peer"), data, 16, mac, &macLen); }, 0},
      {"SAF_VerifyMacData", [&] { return Wuj_VerifyMacData(mac, 144, data, 16); }, 0},
      {"SAF_GetSPMSourceInfo", [&] { return Wuj_GetSpmRegistLocation(&where); }, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fn);
    restart();
    openSession();
    fake_saf::script(c.fn, kSafLoginAgain);
    EXPECT_EQ(c.call(), WUJ_ERR_LOGIN_AGAIN);
    EXPECT_EQ(fake_saf::count("SAF_JwLogin"), c.logins);
    EXPECT_EQ(fake_saf::count("SAF_JwLogout"), c.logins);
  }
}

TEST_F(TokenRule, ClearedHandleIsRenewedByTheNextRequest) {
  openSession();
  // Asked for a new login, the old token is logged out and the login fails:
  // the cached token holds no handle.
  std::atomic<int> logins{0};
  fake_saf::script("SAF_JwCreateSessionKey", kSafLoginAgain);
  fake_saf::hook("SAF_JwLogin", [&](fake_saf::Call &) -> std::optional<SafResultCode> {
    if (logins++ == 0) return SAF_ERR_NETWORK;
    return fake_saf::kOwnAnswer;
  });
  EXPECT_EQ(createKey(), WUJ_ERR_LOGIN_AGAIN);
  EXPECT_EQ(sessionToken(), nullptr);

  fake_saf::reset();
  forget();
  // The fake forgot its tokens; the next login makes one it knows.
  ASSERT_EQ(createKey(), WUJ_OK);
  EXPECT_TRUE(logged("重新入网刷新token"));
  EXPECT_EQ(fake_saf::count("SAF_JwTokenExpire"), 0u) << "a null handle is not valid, without asking";
  EXPECT_EQ(fake_saf::count("SAF_JwLogout"), 0u);
  EXPECT_EQ(fake_saf::calls("SAF_JwCreateSessionKey").at(0).token, sessionToken());
  EXPECT_TRUE(fake_saf::misuses().empty());
}

TEST_F(TokenRule, FillKeyStoreOfTheSession) {
  u32 total = 0, remaining = 0;
  EXPECT_EQ(manager().getKeyStoreInfo(&total, &remaining), SAF_ERR_NOT_INITIALIZED);
  EXPECT_EQ(errors(), Texts{"【获取充注密钥信息】 未进行初始化应用鉴权"});

  openSession();
  struct Case {
    uint32_t total, used, remaining;
  } cases[] = {{1048576, 4096, 1044480}, {100, 100, 0}, {100, 200, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.used);
    forget();
    fake_saf::setKeyCounts(c.total, c.used);
    ASSERT_EQ(manager().getKeyStoreInfo(&total, &remaining), SAF_OK);
    EXPECT_EQ(total, c.total);
    EXPECT_EQ(remaining, c.remaining);
    EXPECT_EQ(cache().getUkeyData().keyUsed, c.used);
    EXPECT_TRUE(logged("【充注密钥信息】 已用充注密钥量=" + std::to_string(c.used)));
  }
}

}  // namespace
