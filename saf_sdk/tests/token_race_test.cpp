// Expiry checks on one thread while logins on another replace the store's
// token digest, as the client API makes them (it checks a token's life
// without its adapter lock): a soft device filled from the stand-in, the
// library as its callers link it. The ThreadSanitizer preset builds and
// runs this program too; there an access to the digest outside the store's
// lock is a reported race.
#include <atomic>
#include <thread>
#include <vector>

#include "kelvo_test/local_services_environment.h"
#include "saf_api.h"
#include "saf_test.h"

namespace {

constexpr char kAccount[] = "racer";
constexpr char kAppId[] = "app-race";
constexpr int kRelogins = 4;

class TokenRace : public kelvo_test::LocalServicesTest {
 protected:
  void SetUp() override {
    LocalServicesTest::SetUp();
    SafInitConfig config =
        saftest::initConfig(services().url("qdns"), (home() / "logs").string(), (home() / "data").string());
    ASSERT_EQ(SAF_Initialize(&handle_, SAF_SPM_SOFT_MODULE, &config), SAF_ERR_NO_DEVICE);
    PullKeyInfo info = {};
    info.keyLen = 2048;
    saftest::setText(info.account, kAccount);
    saftest::setText(info.appId, kAppId);
    saftest::setText(info.authCode, services().info()["authCode"].get<std::string>());
    ASSERT_EQ(SAF_PullKey(&info), SAF_OK);
  }
  void TearDown() override {
    for (LoginToken *token : tokens_) SAF_JwLogout(token);
    SAF_Finalize(handle_);
    LocalServicesTest::TearDown();
  }

  LoginToken *login() {
    JwAppInfo app = {};
    app.type = 2;
    saftest::setText(app.account, kAccount);
    saftest::setText(app.appId, kAppId);
    JwAuthInfo auth = {};
    auth.type = 1;
    char text[1024];
    uint32_t length = sizeof text - 1;
    int32_t validity = 0;
    LoginToken *token = nullptr;
    EXPECT_EQ(SAF_JwLogin(handle_, &app, &auth, &token, &validity, text, &length), SAF_OK);
    if (token != nullptr) tokens_.push_back(token);
    return token;
  }

  void *handle_ = nullptr;
  std::vector<LoginToken *> tokens_;
};

TEST_F(TokenRace, ExpiryChecksBesideReloginsAnswerForOneDigestAtATime) {
  LoginToken *first = login();
  ASSERT_NE(first, nullptr);
  std::atomic<bool> done{false};
  std::atomic<int> current{0}, replaced{0}, other{0};
  std::thread checker([&] {
    while (!done.load()) {
      int32_t left = 0;
      SafResultCode rc = SAF_JwTokenExpire(first, &left);
      // Current until the next login, then replaced: never anything else.
      (rc == SAF_OK ? current : rc == SAF_ERR_FAIL ? replaced : other)++;
    }
  });
  LoginToken *last = first;
  for (int i = 0; i < kRelogins && last != nullptr; ++i) last = login();
  done = true;
  checker.join();

  EXPECT_GT(current.load() + replaced.load(), 0);
  EXPECT_EQ(other.load(), 0);
  int32_t left = 0;
  EXPECT_EQ(SAF_JwTokenExpire(first, &left), SAF_ERR_FAIL) << "a later login replaced its digest";
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(SAF_JwTokenExpire(last, &left), SAF_OK);
  EXPECT_GT(left, 0);
}

}  // namespace
