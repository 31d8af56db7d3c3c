// Wuj_Init and Wuj_DeInit on the fake SAF library: the argument checks and
// what they leave alone, the PIN, the start and its records, the undo of a
// failed start, a second start, the end of a session, and exceptions.
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "wuj_fixture.h"

namespace {

// Reads a zero-terminated text from a fixed slot of a recorded byte buffer. strnlen caps the read
// at size, so an unterminated slot gives exactly size characters and the read never runs past the
// slot. For example, authPin reads 16 bytes from offset 4 + 17 = 21.
std::string field(const fake_saf::Bytes &record, size_t offset, size_t size) {
  const char *p = reinterpret_cast<const char *>(record.data()) + offset;
  return std::string(p, strnlen(p, size));
}

// JwAuthInfo as the SAF library got it: type, appName[17], pin[16].
std::string authPin(const fake_saf::Call &login) { return field(login.bytes.at("auth"), 4 + 17, 16); }

// True when every one of the n bytes is zero; an empty range (n = 0) also counts as all zero.
bool allZero(const void *p, size_t n) {
  const auto *b = static_cast<const uint8_t *>(p);
  return std::all_of(b, b + n, [](uint8_t x) { return x == 0; });
}

using Record = std::unique_ptr<APP_INFO>;

class Session : public WujTest {
 protected:
  // The library is closed: no session, no medium, the SAF library not
  // started, the device data zero.
  void expectClosed() {
    EXPECT_FALSE(manager().isInit());
    EXPECT_FALSE(adapter().getSetCall());
    EXPECT_FALSE(adapter().isStarted());
    // The whole device record is compared byte by byte, so one field left over from a failed or
    // ended start fails the check.
    const UKEY_DATA device = cache().getUkeyData();
    EXPECT_TRUE(allZero(&device, sizeof device));
    EXPECT_EQ(cache().getAppItem("DaxKmsApp"), nullptr);
  }
};

// Each case breaks one argument on a fresh record, and the expected message shows which check
// fired. No case may reach the SAF library, so the recorded calls must stay empty.
TEST_F(Session, ArgumentsAreCheckedInOrderAndChangeNothing) {
  struct Case {
    const char *name;
    std::function<void(Record &)> arrange;
    int type;
    const char *url;  // null: the URL the case arranged
    int code;
    Texts errors;
  };
  ExactText longUrl("https://", 129, 'a');
  char *arrangedUrl = nullptr;
  // One slash plus 229 characters makes the 230 characters the case name gives.
  const std::string home230 = "/" + std::string(229, 'h');
  const Case cases[] = {
      {"no record", [](Record &app) { app.reset(); }, 6, kUrl, WUJ_ERR_INVALID_PARAM, {"入参不可为空"}},
      {"empty appID", [](Record &app) { app->appID[0] = '\0'; }, 6, kUrl, WUJ_ERR_INVALID_PARAM, {"appID不能为空"}},
      {"appID ../x",
       [](Record &app) { std::strcpy(app->appID, "../x"); },
       6,
       kUrl,
       WUJ_ERR_INVALID_PARAM,
       {"appID格式错误"}},
      {"appID a/b",
       [](Record &app) { std::strcpy(app->appID, "a/b"); },
       6,
       kUrl,
       WUJ_ERR_INVALID_PARAM,
       {"appID格式错误"}},
      {"appID .", [](Record &app) { std::strcpy(app->appID, "."); }, 6, kUrl, WUJ_ERR_INVALID_PARAM, {"appID格式错误"}},
      {"appID ..",
       [](Record &app) { std::strcpy(app->appID, ".."); },
       6,
       kUrl,
       WUJ_ERR_INVALID_PARAM,
       {"appID格式错误"}},
      // appID, pin and authCode run to the end of the record unterminated.
      {"appID not terminated",
       [](Record &app) {
         std::memset(app->appID, 'a', sizeof app->appID);
         std::memset(app->pin, 'p', sizeof app->pin);
       },
       6,
       kUrl,
       WUJ_ERR_INVALID_PARAM,
       {"appID格式错误"}},
      {"HOME of 230 characters",
       [&](Record &) { setenv("HOME", home230.c_str(), 1); },
       6,
       kUrl,
       WUJ_ERR_INVALID_PARAM,
       {"HOME目录无效"}},
      {"empty account", [](Record &app) { app->account[0] = '\0'; }, 6, kUrl, WUJ_ERR_INVALID_PARAM, {"账号不能为空"}},
      {"type 2, PIN of 7",
       [](Record &app) { std::strcpy(app->pin, "1234567"); },
       2,
       kUrl,
       WUJ_ERR_INVALID_PARAM,
       {"pin长度错误，规定长度为8-15字节，使用长度:7"}},
      {"type 2, PIN not terminated",
       [](Record &app) { std::memset(app->pin, '7', sizeof app->pin); },
       2,
       kUrl,
       WUJ_ERR_INVALID_PARAM,
       {"pin长度错误，规定长度为8-15字节，使用长度:16"}},
      // The PIN rule is for every type but 6, before the type is looked at.
      {"type 3, PIN of 7",
       [](Record &app) { std::strcpy(app->pin, "1234567"); },
       3,
       kUrl,
       WUJ_ERR_INVALID_PARAM,
       {"pin长度错误，规定长度为8-15字节，使用长度:7"}},
      {"type 3, empty PIN",
       [](Record &) {},
       3,
       kUrl,
       WUJ_ERR_NOT_SUPPORTED,
       {"不支持的介质类型:3", "设置本地盾失败，ret:a00003"}},
      {"type 1", [](Record &) {}, 1, kUrl, WUJ_ERR_NOT_SUPPORTED, {"不支持的介质类型:1", "设置本地盾失败，ret:a00003"}},
      {"type 7", [](Record &) {}, 7, kUrl, WUJ_ERR_NOT_SUPPORTED, {"不支持的介质类型:7", "设置本地盾失败，ret:a00003"}},
      {"no URL", [](Record &) {}, 6, nullptr, WUJ_ERR_INVALID_PARAM, {"qdnsUrl不能为空或大于128字节"}},
      {"empty URL", [](Record &) {}, 6, "", WUJ_ERR_INVALID_PARAM, {"qdnsUrl不能为空或大于128字节"}},
      {"URL of 129, not terminated",
       [&](Record &) { arrangedUrl = longUrl.get(); },
       6,
       nullptr,
       WUJ_ERR_INVALID_PARAM,
       {"qdnsUrl不能为空或大于128字节"}},
      {"plain http", [](Record &) {}, 6, "http://127.0.0.1:1", WUJ_ERR_INVALID_PARAM, {"qdnsUrl格式错误"}},
      {"three octets", [](Record &) {}, 6, "https://1.2.3:1", WUJ_ERR_INVALID_PARAM, {"qdnsUrl格式错误"}},
      {"no port", [](Record &) {}, 6, "https://a.b", WUJ_ERR_INVALID_PARAM, {"qdnsUrl格式错误"}},
  };
  // Each case starts from restart(), so the changes one case makes to the record do not carry into
  // the next.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    // Cleared on every case, so a case with a null url that arranges nothing passes a null URL, as
    // "no URL" needs.
    arrangedUrl = nullptr;
    c.arrange(app);
    const char *url = c.url != nullptr ? c.url : arrangedUrl;
    EXPECT_EQ(Wuj_Init(nullptr, app.get(), const_cast<char *>(url), c.type), c.code);
    // HOME is set back right after the call, so the 230-character HOME stays only for its own
    // case.
    setenv("HOME", home.path().c_str(), 1);
    EXPECT_EQ(errors(), c.errors);
    // The streamed message is built only when the expectation fails, so at(0) is never called on
    // an empty list.
    EXPECT_TRUE(fake_saf::calls().empty()) << fake_saf::calls().at(0).fn;
    expectClosed();
  }
}

// The mirror of the checks above: each boundary value on the accepting side must start cleanly and
// log no error.
TEST_F(Session, LimitsThemselvesPass) {
  // The URL is 8 + 60 + 1 + 57 + 2 = 128 characters, and the assertion checks that count before
  // any case runs.
  const std::vector<char> url128 =
      textOf("https://" + std::string(60, 'a') + "." + std::string(57, 'b') + ":1", 128, '?');
  ASSERT_EQ(std::strlen(url128.data()), 128u);
  struct Case {
    const char *name;
    std::function<void(Record &)> arrange;
    int type;
    const char *url;
  } cases[] = {
      {"URL of 128", [](Record &) {}, 6, url128.data()},
      {"appID of 63", [](Record &app) { std::memset(app->appID, 'x', 63); }, 6, kUrl},
      {"account of 64, not terminated", [](Record &app) { std::memset(app->account, 'u', 64); }, 6, kUrl},
      {"type 2, PIN of 8", [](Record &app) { std::strcpy(app->pin, "12345678"); }, 2, kUrl},
      {"type 2, PIN of 15", [](Record &app) { std::strcpy(app->pin, "123456789012345"); }, 2, kUrl},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    c.arrange(app);
    // A passing case must leave the manager open; the next case's restart() closes it again.
    EXPECT_EQ(open(c.type, c.url), WUJ_OK);
    // The message with at(0) is only evaluated on failure, when the list is not empty.
    EXPECT_TRUE(errors().empty()) << errors().at(0);
    EXPECT_TRUE(manager().isInit());
  }
}

TEST_F(Session, DefaultPinForTheSoftModuleOrAnEmptyPin) {
  // clang-format off
  struct Case {
    int type;
    const char *pin;
    const char *sent;  // the PIN the login carries and the record holds after
  } cases[] = {
      {6, "123", "40962753"},
      {6, "99999999", "40962753"},
      {6, "", "40962753"},
      {2, "", "40962753"},
      {2, "12345678", "12345678"},
  };
  // clang-format on
  for (const Case &c : cases) {
    // The trace reads like "6/123", the type and the PIN the case set.
    SCOPED_TRACE(std::to_string(c.type) + "/" + c.pin);
    restart();
    // The field is filled with 'z' first, so the later zero check proves the library cleared the
    // field itself. A record that simply started out zeroed would not prove this.
    std::memset(app->pin, 'z', sizeof app->pin);
    std::strcpy(app->pin, c.pin);
    ASSERT_EQ(open(c.type), WUJ_OK);
    EXPECT_EQ(std::string(app->pin, strnlen(app->pin, 16)), c.sent);
    // Type 6 always gets the default PIN, even a valid "99999999". Type 2 gets it only when the
    // PIN is empty, so {2, "12345678"} keeps its own.
    const bool byDefault = c.type == 6 || c.pin[0] == '\0';
    EXPECT_EQ(logged("使用默认pin"), byDefault);
    if (byDefault) {
      // With the 8-character default, bytes 8 to 15 must be zero where the 'z' filler or the old
      // PIN stood.
      EXPECT_TRUE(allZero(app->pin + std::strlen(c.sent), 16 - std::strlen(c.sent))) << "the field was zeroed first";
    }
    // The login must carry the same PIN the record holds after the start.
    EXPECT_EQ(authPin(fake_saf::calls("SAF_JwLogin").at(0)), c.sent);
  }
}

TEST_F(Session, StartSequenceAndWhatItRecords) {
  struct Case {
    int type;
    const char *model;
    size_t pulls;
  } cases[] = {{6, "DAX_SCM_V1.0.0", 1}, {2, "DAX_UKEY_V1.0.0", 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type);
    restart();
    fake_saf::setSerial("SN-77");
    ASSERT_EQ(open(c.type), WUJ_OK);

    Texts order;
    for (const auto &call : fake_saf::calls()) order.push_back(call.fn);
    Texts expected = {"SAF_Initialize", "SAF_PullKey", "SAF_GetDevSN", "SAF_JwLogin", "SAF_JwSPMKeyInfo"};
    // Index 1 is "SAF_PullKey", the one call type 2 leaves out.
    if (c.pulls == 0) expected.erase(expected.begin() + 1);
    EXPECT_EQ(order, expected);

    const auto init = fake_saf::calls("SAF_Initialize").at(0);
    EXPECT_EQ(init.values.at("spmType"), static_cast<uint64_t>(c.type));
    const std::string base = home.path() + "/Documents/kelvo-sdk/app1/";
    // The config buffer holds three 256-byte slots: the logs folder at 0, the data folder at 256
    // and the URL at 512.
    EXPECT_EQ(field(init.bytes.at("config"), 0, 256), base + "logs/");
    EXPECT_EQ(field(init.bytes.at("config"), 256, 256), base + "data/");
    EXPECT_EQ(field(init.bytes.at("config"), 512, 256), kUrl);

    const auto login = fake_saf::calls("SAF_JwLogin").at(0);
    JwAppInfo sentApp;
    // The recorded bytes are copied into the struct, so its fields can be compared by name.
    std::memcpy(&sentApp, login.bytes.at("app").data(), sizeof sentApp);
    EXPECT_EQ(sentApp.type, 2u);
    EXPECT_STREQ(sentApp.account, "user@example");
    EXPECT_STREQ(sentApp.appId, "app1");
    // OR-ing the first bytes and the flag gives 0 only if each one is zero.
    EXPECT_EQ(sentApp.phone[0] | sentApp.imei[0] | sentApp.reserved[0] | sentApp.firstLoginFlag, 0);
    JwAuthInfo sentAuth;
    std::memcpy(&sentAuth, login.bytes.at("auth").data(), sizeof sentAuth);
    EXPECT_EQ(sentAuth.type, 1u);
    EXPECT_STREQ(sentAuth.appName, "DaxKmsApp");
    EXPECT_EQ(login.values.at("accessTextLen"), 1024u);

    const UKEY_DATA device = cache().getUkeyData();
    EXPECT_STREQ(device.vendor, "Kelvo");
    EXPECT_STREQ(device.model, c.model);
    EXPECT_STREQ(device.devSN, "SN-77");
    EXPECT_EQ(device.status, UKEY_STATUS_INSERTED);
    EXPECT_EQ(device.keyTotal, 1048576u);
    EXPECT_EQ(device.keyUsed, 4096u);
    EXPECT_EQ(device.filled, 1u);

    auto item = cache().getAppItem("DaxKmsApp");
    ASSERT_NE(item, nullptr);
    EXPECT_STREQ(item->name, "DaxKmsApp");
    EXPECT_STREQ(item->devSN, "SN-77");
    EXPECT_STREQ(item->account, "user@example");
    EXPECT_STREQ(item->appId, "app1");
    EXPECT_EQ(item->type, 2u);

    EXPECT_TRUE(errors().empty()) << errors().at(0);
    const Texts info = infos();
    ASSERT_FALSE(info.empty());
    // rfind(prefix, 0) == 0 is a starts-with test, since the search may only match at position 0.
    EXPECT_EQ(info[0].rfind("版本号:V2.3.0 编译时间:", 0), 0u) << info[0];
    EXPECT_TRUE(logged("jwAPP为空,应用名称：DaxKmsApp"));
    EXPECT_TRUE(logged("【登录密服平台成功】有效期=86400"));
    EXPECT_TRUE(logged("【充注密钥的总量】 =1048576,【已用充注密钥量】 =4096"));
    EXPECT_EQ(info.back(), "初始化成功");
    EXPECT_TRUE(manager().isInit());
    EXPECT_TRUE(adapter().isStarted());
  }
}

TEST_F(Session, VersionRecordCarriesTheBuildDateAndTime) {
  ASSERT_EQ(open(), WUJ_OK);
  const std::string first = infos().at(0);
  // "版本号:V2.3.0 编译时间:Jan  8 2026 10:10:39"
  const std::string prefix = "版本号:V2.3.0 编译时间:";
  ASSERT_EQ(first.rfind(prefix, 0), 0u);
  const std::string stamp = first.substr(prefix.size());
  // A three-letter month, a two-character day and a four-digit year with their spaces make 11
  // characters. A space and hh:mm:ss (8) follow, 20 in all. Index 3 is the space after the month,
  // 11 the space before the time, and 14 and 17 are the colons.
  ASSERT_EQ(stamp.size(), 20u) << stamp;
  EXPECT_EQ(stamp[3], ' ');
  EXPECT_EQ(stamp[11], ' ');
  EXPECT_EQ(stamp[14], ':');
  EXPECT_EQ(stamp[17], ':');
}

// Each case fails one step of the start and checks that the start is undone completely. The errors
// show the SAF code in decimal; for example, 0x0A00005D is 167772253.
TEST_F(Session, FailedStartIsUndoneWhole) {
  struct Case {
    const char *fn;
    SafResultCode code;
    int client;
    Texts errors;
  } cases[] = {
      {"SAF_Initialize",
       0x0A00005D,
       WUJ_ERR_KMS_OTHER,
       {"初始化SAF失败 ret:167772253", "初始化鉴权失败，进行清理工作", "未找到量子app应用",
        "初始化鉴权失败，ret:d00ffff"}},
      {"SAF_PullKey",
       0x0A00004B,
       WUJ_ERR_KMS_OTHER,
       {"拉取密钥失败 ret:167772235 msg:获取充注密钥失败", "初始化鉴权失败，进行清理工作", "未找到量子app应用",
        "初始化鉴权失败，ret:d00ffff"}},
      {"SAF_JwLogin",
       0x0A0000C9,
       WUJ_ERR_TOKEN,
       {"登录密服平台失败：令牌无效", "登录密服平台失败", "初始化鉴权失败，进行清理工作", "未找到量子app应用",
        "初始化鉴权失败，ret:d00003"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fn);
    restart();
    // Only the named function answers with the scripted code; the other calls succeed.
    fake_saf::script(c.fn, c.code);
    EXPECT_EQ(open(), c.client);
    EXPECT_EQ(errors(), c.errors);
    // The undo finalises the SAF library once and never logs out, even when the failure came after
    // SAF_Initialize.
    EXPECT_EQ(fake_saf::count("SAF_Finalize"), 1u);
    EXPECT_EQ(fake_saf::count("SAF_JwLogout"), 0u);
    expectClosed();

    // The next start begins from the beginning.
    fake_saf::reset();
    // After a failed start, the next start must run SAF_Initialize again. It must not take the
    // path for a library that is already running.
    ASSERT_EQ(open(), WUJ_OK);
    EXPECT_EQ(fake_saf::count("SAF_Initialize"), 1u);
    // This message is logged only when a start finds the SAF library already running, as in the
    // second-start test below.
    EXPECT_FALSE(logged("无需再次设置本地盾,返回成功"));
    EXPECT_STREQ(cache().getUkeyData().model, "DAX_SCM_V1.0.0");
  }
}

// When SAF_Initialize reports no device, the failure is logged but the start goes on. It still
// pulls and logs in, and the session opens while the adapter stays stopped.
TEST_F(Session, StartWithoutADeviceGoesOn) {
  fake_saf::script("SAF_Initialize", SAF_ERR_NO_DEVICE);
  ASSERT_EQ(open(), WUJ_OK);
  EXPECT_EQ(errors(), Texts{"初始化SAF失败 ret:167772257"});
  EXPECT_EQ(fake_saf::count("SAF_PullKey"), 1u);
  EXPECT_EQ(fake_saf::count("SAF_JwLogin"), 1u);
  EXPECT_FALSE(adapter().isStarted());
  EXPECT_TRUE(manager().isInit());
}

// A failed serial read is logged as an error and a failed counter read only as information.
// Neither changes the result, but the device record keeps its empty values.
TEST_F(Session, UnreadableSerialOrCountersDoNotStopTheStart) {
  fake_saf::script("SAF_GetDevSN", SAF_ERR_NO_DEVICE);
  fake_saf::script("SAF_JwSPMKeyInfo", SAF_ERR_NETWORK);
  ASSERT_EQ(open(), WUJ_OK);
  EXPECT_EQ(errors(), Texts{"获取DevSN失败"});
  EXPECT_TRUE(logged(std::string("获取密钥使用量信息失败：") + sar_error(0x0A00005A)));
  const UKEY_DATA device = cache().getUkeyData();
  EXPECT_EQ(device.status, UKEY_STATUS_NONE);
  EXPECT_STREQ(device.devSN, "");
  EXPECT_EQ(device.keyTotal, 0u);
}

// A second start over a running library skips SAF_Initialize but pulls and logs in again. The new
// token replaces the old one for every later request.
TEST_F(Session, SecondStartLogsInAgainOverTheRunningLibrary) {
  openSession();
  void *first = sessionToken();
  std::strcpy(app->account, "other@example");
  ASSERT_EQ(open(), WUJ_OK);
  EXPECT_TRUE(logged("无需再次设置本地盾,返回成功"));
  EXPECT_EQ(fake_saf::count("SAF_Initialize"), 0u) << "the running SAF library is kept";
  EXPECT_EQ(fake_saf::count("SAF_PullKey"), 1u);
  EXPECT_EQ(fake_saf::count("SAF_JwLogin"), 1u);
  void *second = sessionToken();
  EXPECT_NE(second, first);
  // The replaced token is dropped without SAF_JwLogout.
  EXPECT_FALSE(fake_saf::isLoggedOut(first)) << "a replaced login is dropped, not logged out";
  EXPECT_STREQ(cache().getAppItem("DaxKmsApp")->account, "other@example");

  char keyId[128];
  KEYHANDLE key = nullptr;
  ASSERT_EQ(Wuj_CreateSessionKey(const_cast<char *>("peer"), keyId, &key), WUJ_OK);
  // The key request after the second start must use the second token.
  EXPECT_EQ(fake_saf::calls("SAF_JwCreateSessionKey").at(0).token, second);
}

// With no session open, the end still succeeds. It logs that no application was found and calls
// SAF_Finalize only.
TEST_F(Session, EndWithoutASessionOnlyFinalises) {
  EXPECT_EQ(Wuj_DeInit(), WUJ_OK);
  EXPECT_EQ(errors(), Texts{"未找到量子app应用"});
  EXPECT_TRUE(logged("反初始化清除标志位"));
  Texts fns;
  for (const auto &call : fake_saf::calls()) fns.push_back(call.fn);
  EXPECT_EQ(fns, Texts{"SAF_Finalize"});
  expectClosed();
}

TEST_F(Session, EndLogsOutAndClosesEverything) {
  struct Case {
    int32_t secondsLeft;
    Texts calls;
  } cases[] = {
      {86400, {"SAF_JwTokenExpire", "SAF_JwLogout", "SAF_Finalize"}},
      // A token about to expire is renewed first, and the new one logged out.
      {600,
       {"SAF_JwTokenExpire", "SAF_JwTokenExpire", "SAF_JwLogin", "SAF_JwSPMKeyInfo", "SAF_JwLogout", "SAF_Finalize"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.secondsLeft);
    restart();
    openSession();
    void *first = sessionToken();
    // Set after the start, so only the end sees the remaining lifetime.
    fake_saf::setSecondsLeft(c.secondsLeft);
    EXPECT_EQ(Wuj_DeInit(), WUJ_OK);
    Texts fns;
    for (const auto &call : fake_saf::calls()) fns.push_back(call.fn);
    EXPECT_EQ(fns, c.calls);
    const void *loggedOut = fake_saf::calls("SAF_JwLogout").at(0).token;
    // With 86400 s left, the token from the start is the one logged out. At 600 s, the token
    // renewed during the end is logged out instead.
    EXPECT_EQ(loggedOut == first, c.secondsLeft > 600);
    // The renewal message appears exactly when 600 s or less are left.
    EXPECT_EQ(logged("重新入网刷新token"), c.secondsLeft <= 600);
    EXPECT_TRUE(fake_saf::misuses().empty());
    EXPECT_TRUE(errors().empty()) << errors().at(0);
    EXPECT_TRUE(logged("反初始化清除标志位"));
    expectClosed();

    char keyId[128];
    KEYHANDLE key = nullptr;
    EXPECT_EQ(Wuj_CreateSessionKey(const_cast<char *>("peer"), keyId, &key), WUJ_ERR_NOT_INITIALIZED);
  }
}

TEST_F(Session, HomeFromThePasswordDatabaseWhenUnset) {
  // The test writes below the user's real home, under an application id of
  // its own, and removes what it made.
  const std::string appId = "wuj-home-test-" + std::to_string(getpid());
  // With HOME unset, the folders must come from the password database entry of the current user.
  unsetenv("HOME");
  const struct passwd *pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  const std::string pwHome = pw->pw_dir;
  const std::filesystem::path documents = pwHome + "/Documents";
  // Both flags are recorded before the start, so the cleanup removes only the folders this test
  // created.
  const bool hadDocuments = std::filesystem::exists(documents);
  const bool hadSdk = std::filesystem::exists(documents / "kelvo-sdk");

  std::strcpy(app->appID, appId.c_str());
  // The result is kept and the cleanup runs before any check, so the folders are removed whatever
  // the checks find.
  const int r = open();
  std::error_code ignored;
  // The error_code overload reports a failure instead of throwing, so the cleanup cannot abort the
  // test.
  std::filesystem::remove_all(documents / "kelvo-sdk" / appId, ignored);
  if (!hadSdk) std::filesystem::remove(documents / "kelvo-sdk", ignored);
  if (!hadDocuments) std::filesystem::remove(documents, ignored);

  EXPECT_EQ(r, WUJ_OK);
  const auto config = fake_saf::calls("SAF_Initialize").at(0).bytes.at("config");
  // Only the logs slot is checked; it must begin with the password database's home directory.
  EXPECT_EQ(field(config, 0, 256), pwHome + "/Documents/kelvo-sdk/" + appId + "/logs/");
}

}  // namespace
