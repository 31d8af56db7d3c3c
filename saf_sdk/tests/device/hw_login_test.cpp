// The login and key requests on a hardware token (the fake token library
// provisioned from the stand-in's POST /__ctl/hwtoken) against the
// stand-in's key service: no filling, so a used-up fill key ends key
// requests before anything is sent.
#include <cstring>
#include <string>

#include "device_test.h"
#include "journal_view.h"
#include "kelvo_test/service_paths.h"

namespace {

using saftest::FakeToken;

constexpr char kSerial[] = "HW-SERIAL-0001";
constexpr char kAccount[] = "alice";
constexpr char kAppId[] = "app-0001";
constexpr char kAppName[] = "BankApp";
constexpr char kPin[] = "246810";
using kelvo_test::kAddKeyPath;

// A token of the stand-in in the fake library, a started medium 2, and the
// login's records.
class TokenLogin {
 public:
  TokenLogin(saftest::StandIn &standIn, FakeToken &library) {
    nlohmann::json token = standIn->control("POST", "hwtoken",
                                            {{"serial", kSerial},
                                             {"account", kAccount},
                                             {"appId", kAppId},
                                             {"appName", kAppName},
                                             {"pin", kPin},
                                             {"capacity", 2048}});
    token["present"] = true;
    EXPECT_EQ(library.provision(token.dump()), 0);
  }

  SafResultCode login(LoginToken **token) {
    JwAppInfo app = {};
    app.type = 2;
    saftest::setText(app.account, kAccount);
    saftest::setText(app.appId, kAppId);
    JwAuthInfo auth = {};
    auth.type = 1;
    saftest::setText(auth.appName, kAppName);
    saftest::setText(auth.pin, kPin);
    char text[1024];
    uint32_t length = sizeof text;
    int32_t validity = 0;
    return SAF_JwLogin(nullptr, &app, &auth, token, &validity, text, &length);
  }

  SafResultCode createKey(LoginToken *token, KEYHANDLE *key) {
    JwAppInfo peer = {};
    saftest::setText(peer.account, "bob");
    char id[64];
    return SAF_JwCreateSessionKey(token, &peer, 0, id, sizeof id, key);
  }
};

class UkeyOnlyLogin : public saftest::DeviceTest {
 protected:
  UkeyOnlyLogin() : DeviceTest({saftest::kUkey}) {}
};

TEST_F(UkeyOnlyLogin, ATokenLogsInAndStopsAtTheEndOfItsFill) {
  saftest::StandIn standIn;
  TokenLogin user(standIn, token(saftest::kUkey));
  ASSERT_EQ(initialise(SAF_SPM_USB_KEY, standIn->url("qdns")), SAF_OK);
  LoginToken *token = nullptr;
  ASSERT_EQ(user.login(&token), SAF_OK) << log();

  // The last slice of the 2048 bytes carries a key; after it nothing is
  // left, and the next request is not sent.
  standIn->control("POST", "account", {{"spmId", kSerial}, {"used", 2032}});
  KEYHANDLE key = nullptr;
  ASSERT_EQ(user.createKey(token, &key), SAF_OK) << log();
  SAF_JwDestoryKey(key);
  uint64_t mark = standIn->journal()["last"].get<uint64_t>();
  EXPECT_EQ(user.createKey(token, &key), SAF_ERR_FILL_KEY_EXHAUSTED);
  EXPECT_EQ(key, nullptr);
  EXPECT_TRUE(saftest::sentTo(*standIn.operator->(), mark, kAddKeyPath).empty());
  EXPECT_EQ(SAF_JwLogout(token), SAF_OK);
}

class NoImportLogin : public saftest::DeviceTest {
 protected:
  NoImportLogin() : DeviceTest({saftest::kUkey}) {}
};

TEST_F(NoImportLogin, ATokenWithoutKeyImportCannotLogIn) {
  saftest::StandIn standIn;
  TokenLogin user(standIn, token(saftest::kUkey));
  ASSERT_EQ(initialise(SAF_SPM_USB_KEY, standIn->url("qdns")), SAF_OK);
  LoginToken *token = nullptr;
  EXPECT_EQ(user.login(&token), SAF_ERR_FAIL);
  EXPECT_EQ(token, nullptr);
}

}  // namespace
