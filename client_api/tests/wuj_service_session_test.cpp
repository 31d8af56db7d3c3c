// Session start and end, and the token's refresh, on the real stack: the
// filled template, the start and end on a fresh HOME, the medium types, the
// logins the stand-in counts for each token lifetime, and the start's
// failures.
#include <chrono>
#include <thread>

#include "kelvo_test/closed_port.h"
#include "wuj_service_fixture.h"

namespace wuj_service {
namespace {

using kelvo_test::FilledHomes;

std::string logOf(const fs::path &home) {
  return kelvo_test::readFile((home / "Documents/kelvo-sdk" / kAppId / "logs/kelvo_xj_sdk.log").string());
}

// Fills A and B once for the whole program (the fixture of every other
// test): a session started and ended on an empty HOME each.
TEST(FilledHomes, Make) {
  FilledHomes::clear();
  services().reset();
  for (const char *account : {kAccountA, kAccountB}) {
    setenv("HOME", FilledHomes::templateHome(account).c_str(), 1);
    EXPECT_EQ(start(account), WUJ_OK) << account;
    EXPECT_EQ(Wuj_DeInit(), WUJ_OK);
    const Json device = services().control("GET", std::string("account?appId=") + kAppId + "&account=" + account);
    EXPECT_EQ(device["capacity"], 1048576) << account;
  }
  FilledHomes::saveDevices(services());
}

TEST_F(WujServiceTest, StartAndEndOnAFreshHomeAreLogged) {
  ASSERT_EQ(start(kAccountA), WUJ_OK);
  EXPECT_EQ(Wuj_DeInit(), WUJ_OK);
  const std::string log = logOf(home());
  const size_t started = log.find("初始化成功");
  ASSERT_NE(started, std::string::npos) << log;
  EXPECT_NE(log.find("反初始化清除标志位", started), std::string::npos) << log;
}

// A relative HOME is taken against the working directory of the first
// start: the fill, the login and every log (this library's, the SAF
// library's and the soft module's) lie below it, also once the working
// directory has changed, and a second session started from there finds the
// same device and fills nothing.
TEST_F(WujServiceTest, ARelativeHomeIsTakenFromTheFirstStartsWorkingDirectory) {
  const fs::path before = fs::current_path();
  fs::current_path(home());
  setenv("HOME", "rel-home", 1);
  const int started = start(kAccountA);
  fs::create_directories(home() / "elsewhere");
  fs::current_path(home() / "elsewhere");
  EXPECT_EQ(started, WUJ_OK);
  auto [keyId, key] = createKey(kAccountB);
  EXPECT_EQ(keyId.size(), 32u);
  EXPECT_NE(key, nullptr);
  EXPECT_EQ(Wuj_DeInit(), WUJ_OK);
  const long fills = requests(kelvo_test::kScmAddPath);
  EXPECT_GT(fills, 0);
  EXPECT_EQ(start(kAccountA), WUJ_OK) << "a second session, from the other directory";
  EXPECT_EQ(Wuj_DeInit(), WUJ_OK);
  fs::current_path(before);
  EXPECT_EQ(requests(kelvo_test::kScmAddPath), fills) << "the second session filled again";
  const fs::path folder = home() / "rel-home/Documents/kelvo-sdk" / kAppId;
  for (const char *log : {"kelvo_xj_sdk.log", "kelvo_saf_sdk.log", "kelvo_skf_sdk.log"}) {
    EXPECT_TRUE(fs::exists(folder / "logs" / log)) << log;
  }
  EXPECT_TRUE(fs::exists(folder / "data/user_data.json"));
  size_t devices = 0;
  for (const auto &entry : fs::directory_iterator(folder / "data/scm")) devices += entry.path().extension() == ".db";
  EXPECT_EQ(devices, 1u);
  EXPECT_TRUE(fs::is_empty(home() / "elsewhere")) << "a second device folder";
}

TEST_F(WujServiceTest, AnUnsupportedMediumLeavesTheLibraryReadyForTheSoftModule) {
  become(kAccountA);
  APP_INFO app = appInfo(kAccountA);
  std::string url = services().url("qdns");
  EXPECT_EQ(Wuj_Init(nullptr, &app, url.data(), 2), WUJ_ERR_NO_DEVICE);
  EXPECT_EQ(start(kAccountA), WUJ_OK);
}

// Logins the stand-in counts for the token's lifetime it issues: with more
// than 600 s left none is made again, with 600 s or less every token-using
// request logs in first, and an expired token is refreshed once per
// request without looping.
TEST_F(WujServiceTest, ALongLivedTokenIsKept) {
  services().config({{"expire", 86400}});
  ASSERT_NO_FATAL_FAILURE(startAs(kAccountA));
  const long logins = requests(kAuth1Path);
  EXPECT_EQ(logins, 1);
  for (int i = 0; i < 3; ++i) {
    auto [keyId, handle] = createKey(kAccountB);
    EXPECT_EQ(Wuj_DestroyKey(handle), WUJ_OK);
  }
  EXPECT_EQ(Wuj_DeInit(), WUJ_OK);
  EXPECT_EQ(requests(kAuth1Path), logins);
}

TEST_F(WujServiceTest, ATokenWithTenMinutesLeftIsRenewedBeforeEachUse) {
  services().config({{"expire", 600}});
  ASSERT_NO_FATAL_FAILURE(startAs(kAccountA));
  long logins = requests(kAuth1Path);
  for (int i = 0; i < 2; ++i) {
    auto [keyId, handle] = createKey(kAccountB);
    EXPECT_EQ(requests(kAuth1Path), ++logins) << "request " << i;
    Wuj_DestroyKey(handle);
  }
  EXPECT_EQ(Wuj_DeInit(), WUJ_OK);
  EXPECT_EQ(requests(kAuth1Path), logins + 1) << "the end logs in, then out";
}

TEST_F(WujServiceTest, ATokenIsRenewedOnceItsLastTenMinutesBegin) {
  services().config({{"expire", 603}});
  ASSERT_NO_FATAL_FAILURE(startAs(kAccountA));
  const long logins = requests(kAuth1Path);
  auto [first, h1] = createKey(kAccountB);
  EXPECT_EQ(requests(kAuth1Path), logins);
  Wuj_DestroyKey(h1);
  // The token's own clock: 603 s issued, more than 600 s left for 3 s.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  auto [second, h2] = createKey(kAccountB);
  EXPECT_EQ(requests(kAuth1Path), logins + 1);
  Wuj_DestroyKey(h2);
}

TEST_F(WujServiceTest, AnExpiredTokenIsRefreshedOncePerRequest) {
  services().config({{"expire", 0}});
  ASSERT_NO_FATAL_FAILURE(startAs(kAccountA));
  long logins = requests(kAuth1Path);
  for (int i = 0; i < 2; ++i) {
    char keyId[129] = {};
    KEYHANDLE handle = nullptr;
    EXPECT_EQ(Wuj_CreateSessionKey(const_cast<char *>(kAccountB), keyId, &handle), WUJ_ERR_TOKEN);
    EXPECT_EQ(requests(kAuth1Path), ++logins) << "one login per request, no loop";
  }
  EXPECT_EQ(Wuj_DeInit(), WUJ_OK);
}

TEST_F(WujServiceTest, AKeyAddressServiceThatCannotBeReachedFailsAFreshStart) {
  APP_INFO app = appInfo(kAccountA);
  std::string url = "https://127.0.0.1:" + std::to_string(kelvo_test::closedPort());
  EXPECT_EQ(Wuj_Init(nullptr, &app, url.data(), 6), WUJ_ERR_FAIL);
  char keyId[129] = {};
  KEYHANDLE handle = nullptr;
  EXPECT_EQ(Wuj_CreateSessionKey(const_cast<char *>(kAccountB), keyId, &handle), WUJ_ERR_NOT_INITIALIZED);
}

// Faults of the login on a filled HOME: each start fails with its code
// and leaves the library closed.
struct LoginFault {
  const char *name;
  Json rule;
  int code;
};

class WujLoginFaultTest : public WujServiceTest, public ::testing::WithParamInterface<LoginFault> {};

TEST_P(WujLoginFaultTest, FailsTheStartAndLeavesTheLibraryClosed) {
  become(kAccountA);
  services().addFault(GetParam().rule);
  EXPECT_EQ(start(kAccountA), GetParam().code);
  char keyId[129] = {};
  KEYHANDLE handle = nullptr;
  EXPECT_EQ(Wuj_CreateSessionKey(const_cast<char *>(kAccountB), keyId, &handle), WUJ_ERR_NOT_INITIALIZED);
  services().clearFaults();
  EXPECT_EQ(start(kAccountA), WUJ_OK) << "a later start works";
}

INSTANTIATE_TEST_SUITE_P(Login, WujLoginFaultTest,
                         ::testing::Values(LoginFault{"ListenerClosed",
                                                      {{"path", kAuth1Path}, {"kind", "close_early"}, {"times", -1}},
                                                      WUJ_ERR_NETWORK},
                                           LoginFault{
                                               "SecondStepRefused",
                                               {{"path", kAuth2Path}, {"kind", "code"}, {"params", {{"value", 1069}}}},
                                               WUJ_ERR_LOGIN_MAC}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace wuj_service
