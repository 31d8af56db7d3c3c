// The services' records as tests keep and move them: export and import of
// every account and device (test templates), and an account moved to a new
// device id with its tokens.
#include <gtest/gtest.h>

#include "service_test.h"

namespace kelvo_test {
namespace {

using Json = nlohmann::json;

// The account name is appended to finish the query.
constexpr const char* kGetSpmIdPath = "/kms-server/murn/v1/fillKey/getSpmId?appId=DaxKmsApp&account=";
constexpr const char* kAddPath = "/kms-server/murn/v1/sessionKey/add";

class RecordsTest : public ServiceTest {
 protected:
  // A sessionKey/add body for a given spmId, used to test whether a login token still works
  // against that id.
  static Json addBody(const std::string& spmId) {
    return {{"spmId", spmId},   {"keyLength", 16}, {"algorithm", 3},  {"calcMode", 1}, {"accounts", {"bob"}},
            {"accountType", 1}, {"auth", 1},       {"appId", kAppId}, {"keyType", 1},  {"spmType", 6}};
  }
};

// Export lists one account and two devices. After reset and import, export gives the same records
// back, and the imported soft device carries on from its saved used position.
TEST_F(RecordsTest, ImportBringsBackWhatExportGave) {
  const Device alice = softDevice("alice");
  const Device token = hardwareDevice("HW0000000001", "bob");
  login(alice);
  const Json exported = services().control("GET", "devices");
  ASSERT_EQ(exported["accounts"].size(), 1u);
  EXPECT_EQ(exported["accounts"][0], (Json{{"appId", kAppId}, {"account", "alice"}, {"spmId", alice.spmId}}));
  ASSERT_EQ(exported["devices"].size(), 2u);

  services().reset();
  // reset() empties both the account and device arrays.
  EXPECT_EQ(services().control("GET", "devices"), (Json{{"accounts", Json::array()}, {"devices", Json::array()}}));
  services().control("POST", "devices", exported);
  EXPECT_EQ(services().control("GET", "devices"), exported);

  // The imported devices serve as before: the same id for the account, the
  // next slice for a login (a template's positions go on).
  Json spmId = get(kGetSpmIdPath + std::string("alice"));
  EXPECT_EQ(spmId["data"]["spmId"], alice.spmId);
  // useNumber 16 is the used count saved from the login before the export.
  EXPECT_EQ(spmId["data"]["useNumber"], 16);
  Login again = Login_run(services().url("kms"), alice.spmId, "alice", kAppId, alice.fill, calMacIv());
  EXPECT_FALSE(again.token.empty());
  // keySn 16 is the slice after the first login's 0.
  EXPECT_EQ(again.first["data"]["keySn"], 16);
  EXPECT_FALSE(login(token).empty());
}

// Each bad payload gets 400 and leaves the records exactly as before, so an import is applied
// entirely or not at all.
TEST_F(RecordsTest, ImportRefusesABadRecordAndChangesNothing) {
  softDevice("alice");
  const Json before = services().control("GET", "devices");
  // Each payload holds a good new device first, so that a partial import
  // would show.
  Json good = before;
  // A copy of the existing device under a new spmId goes first. Each fault is set on index 1, the
  // original device, so a partial import would leave the copy behind.
  Json extra = before["devices"][0];
  extra["spmId"] = "KS99999999999999";
  good["devices"].insert(good["devices"].begin(), extra);
  auto device = [&](const char* member, const Json& value) {
    Json records = good;
    records["devices"][1][member] = value;
    return records;
  };
  Json otherKey = good;
  // Changing the private key breaks its match with the device's other key data.
  otherKey["devices"][1]["encryptionKey"]["private"] = std::string(63, '1') + "2";
  Json badAccount = good;
  badAccount["accounts"].push_back({{"appId", kAppId}, {"account", "zed"}});
  // For scale: 34 hex digits is 17 bytes, not a whole number of slices; used 2049 and capacity
  // 4096 do not fit the device's fill; 30 hex digits make a 15-byte ka; 4294967296 is 2^32.
  const std::pair<const char*, Json> cases[] = {
      {"not an object", Json::array()},
      {"no devices", {{"accounts", Json::array()}}},
      {"fill not hex", device("fill", "xyz")},
      {"fill of a partial slice", device("fill", std::string(34, '0'))},
      {"capacity not the fill's", device("capacity", 4096)},
      {"used past the fill", device("used", 2049)},
      {"ka of 15 bytes", device("ka", std::string(30, '0'))},
      {"tag past 32 bits", device("tag", 4294967296ull)},
      {"medium unknown", device("medium", "sim")},
      {"no account", device("account", "")},
      {"key pair that does not match", otherKey},
      {"account without spmId", badAccount},
  };
  for (const auto& [what, records] : cases) {
    SCOPED_TRACE(what);
    EXPECT_EQ(controlStatus("POST", "devices", records), 400);
    EXPECT_EQ(services().control("GET", "devices"), before);
  }
  // The good payload, with its extra device, is accepted in full.
  services().control("POST", "devices", good);
  EXPECT_EQ(services().control("GET", "devices")["devices"].size(), 2u);
}

// Moving an account to a new spmId keeps its fill and carries its login token over. Both the old
// id and the old token's use with that id stop working.
TEST_F(RecordsTest, ANewSpmIdMovesTheAccountWithItsTokens) {
  const Device alice = softDevice("alice");
  const std::string token = login(alice);
  // With newSpmId true the server picks a 16-character id and returns it together with the
  // unchanged fill.
  Json moved = services().control("POST", "account", {{"spmId", alice.spmId}, {"newSpmId", true}});
  const std::string newId = moved["spmId"];
  EXPECT_NE(newId, alice.spmId);
  EXPECT_EQ(newId.size(), 16u);
  EXPECT_EQ(oracle::fromHex(moved["fill"].get<std::string>()), alice.fill);
  EXPECT_EQ(get(kGetSpmIdPath + std::string("alice"))["data"]["spmId"], newId);
  // The old id no longer names any account.
  EXPECT_EQ(controlStatus("GET", "account?spmId=" + alice.spmId), 404);

  // The token from before the move is refused for the old id with 2001 and accepted for the new
  // id.
  EXPECT_EQ(post(kAddPath, addBody(alice.spmId), token)["code"], 2001);
  EXPECT_EQ(post(kAddPath, addBody(newId), token)["code"], 200);

  // A given id text is used exactly as given.
  moved = services().control("POST", "account", {{"spmId", newId}, {"newSpmId", "KS12345678901234"}});
  EXPECT_EQ(moved["spmId"], "KS12345678901234");

  const Device bob = softDevice("bob");
  const Device hardware = hardwareDevice("HW0000000001", "carol");
  // Each of these gets 400: an id already taken, a hardware device, an empty id, and false.
  const std::pair<const char*, Json> refused[] = {
      {"an id that is taken", {{"spmId", bob.spmId}, {"newSpmId", "KS12345678901234"}}},
      {"a hardware token", {{"spmId", hardware.spmId}, {"newSpmId", true}}},
      {"an empty id", {{"spmId", bob.spmId}, {"newSpmId", ""}}},
      {"false", {{"spmId", bob.spmId}, {"newSpmId", false}}},
  };
  for (const auto& [what, body] : refused) {
    SCOPED_TRACE(what);
    EXPECT_EQ(controlStatus("POST", "account", body), 400);
  }
  // After the refusals the second soft device still holds its account.
  EXPECT_EQ(services().control("GET", "account?spmId=" + bob.spmId)["account"], "bob");
}

}  // namespace
}  // namespace kelvo_test
