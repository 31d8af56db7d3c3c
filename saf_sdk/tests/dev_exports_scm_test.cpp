// The communication-info exports on a soft device filled from the stand-in:
// there the filling's account record (account + appId) holds the one slot,
// white-box for the pull.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kelvo_test/local_services_environment.h"
#include "kelvo_test/service_paths.h"
#include "saf_test.h"

namespace {

using Json = nlohmann::json;

// Account and appId sent with every pull. The fill stores them as the communication-info record.
constexpr char kAccount[] = "alice";
constexpr char kAppId[] = "app-dev-0001";
using kelvo_test::kScmAddPath;
const uint8_t kHash[16] = {};

// Each test gets new local services and a new home. SetUp must see a first run, which reports no
// device, and then a pull fills the soft device.
class ScmCommInfo : public kelvo_test::LocalServicesTest {
 protected:
  void SetUp() override {
    LocalServicesTest::SetUp();
    SafInitConfig config =
        saftest::initConfig(services().url("qdns"), (home() / "logs").string(), (home() / "data").string());
    ASSERT_EQ(SAF_Initialize(&handle_, SAF_SPM_SOFT_MODULE, &config), SAF_ERR_NO_DEVICE) << "a first run";
    ASSERT_EQ(pull(), SAF_OK);
  }
  void TearDown() override {
    SAF_Finalize(handle_);
    LocalServicesTest::TearDown();
  }

  SafResultCode pull() {
    PullKeyInfo info = {};
    info.keyLen = 2048;
    saftest::setText(info.account, kAccount);
    saftest::setText(info.appId, kAppId);
    saftest::setText(info.authCode, services().info()["authCode"].get<std::string>());
    return SAF_PullKey(&info);
  }

  // What SAF_GetCommInfo writes into its 255 bytes (a guard follows).
  std::string commInfo() {
    // Byte 255 is a guard. The value's length is found by scanning to the first 0xEE, which works
    // for the ASCII values used here.
    uint8_t buf[256];
    std::memset(buf, 0xEE, sizeof buf);
    SafResultCode rc = SAF_GetCommInfo(handle_, buf);
    EXPECT_EQ(buf[255], 0xEE);
    if (rc != SAF_OK) return "error " + std::to_string(rc);
    size_t n = 0;
    while (n < 255 && buf[n] != 0xEE) ++n;
    return std::string(reinterpret_cast<char *>(buf), n);
  }

  size_t scmAddsSince(uint64_t seq) {
    size_t n = 0;
    const Json journal = services().journal(seq);
    // Each entry is counted as 1 when its path is the SCM add path and 0 otherwise.
    for (const Json &entry : journal["entries"]) n += entry["path"] == kScmAddPath;
    return n;
  }

  void *handle_ = nullptr;
};

TEST_F(ScmCommInfo, TheFillsAccountRecordHoldsTheSlot) {
  // The slot already holds the fill's record, so a save is refused.
  EXPECT_EQ(SAF_SaveCommInfo(handle_, "value", kHash, 16), SAF_ERR_COMM_INFO_EXISTS);
  EXPECT_EQ(commInfo(), std::string(kAccount) + kAppId) << "the account, then the appId, no NUL";
  Json record = services().control("GET", std::string("account?appId=") + kAppId + "&account=" + kAccount);
  char serial[32];
  ASSERT_EQ(SAF_GetDevSN(handle_, serial), SAF_OK);
  EXPECT_EQ(std::string(serial), record["spmId"].get<std::string>()) << "the soft device's serial is its name";
}

TEST_F(ScmCommInfo, DeletingTheRecordMakesTheNextPullResetAndRefill) {
  // Only requests after this journal sequence are counted.
  uint64_t before = services().journal()["last"].get<uint64_t>();
  ASSERT_EQ(pull(), SAF_OK);
  EXPECT_EQ(scmAddsSince(before), 0u) << "an intact device needs no fill";

  // Deleting empties the record, so the next pull resets the device and fills it once again.
  ASSERT_EQ(SAF_DeleteFile(handle_, "ignored"), SAF_OK);
  EXPECT_EQ(commInfo(), "");
  before = services().journal()["last"].get<uint64_t>();
  ASSERT_EQ(pull(), SAF_OK);
  EXPECT_EQ(scmAddsSince(before), 1u) << "the emptied record starts a new fill";
  EXPECT_EQ(commInfo(), std::string(kAccount) + kAppId);
}

TEST_F(ScmCommInfo, AKeyAddressReplyWithoutAnAddressStillGivesItsSource) {
  // A new start, so that no address is cached; the reply then names no
  // key service but a source.
  SAF_Finalize(handle_);
  // The key-address reply now gives an empty key-service address and data source 2.
  services().config({{"kmsUrl", ""}, {"dataSource", "2"}});
  SafInitConfig config =
      saftest::initConfig(services().url("qdns"), (home() / "logs").string(), (home() / "data").string());
  ASSERT_EQ(SAF_Initialize(&handle_, SAF_SPM_SOFT_MODULE, &config), SAF_OK);
  const uint64_t before = services().journal()["last"].get<uint64_t>();
  int32_t source = -7;
  // Pre-set to -7 so that a written value shows.
  ASSERT_EQ(SAF_KeySource(&source), SAF_OK);
  EXPECT_EQ(source, 2);

  // The key service's address is then the device's "config": a login
  // reaches the stand-in's key service all the same.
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
  // The login must reach the key service through the device's "config" address.
  ASSERT_EQ(SAF_JwLogin(handle_, &app, &auth, &token, &validity, text, &length), SAF_OK);
  EXPECT_EQ(SAF_JwLogout(token), SAF_OK);
  std::vector<std::string> paths;
  const Json journal = services().journal(before);
  for (const Json &entry : journal["entries"]) {
    paths.push_back(entry["path"]);
    EXPECT_TRUE(entry["violation"].is_null()) << entry;
  }
  EXPECT_EQ(paths.front(), kelvo_test::kQdnsPath) << "SAF_KeySource asked once";
  EXPECT_NE(std::find(paths.begin(), paths.end(), kelvo_test::kAuth2Path), paths.end());
}

}  // namespace
