// The login service: two steps with the login MAC computed here, what each
// step refuses, and the faults and settings of the login.
#include <gtest/gtest.h>

#include <functional>

#include "service_test.h"

namespace kelvo_test {
namespace {

using Json = nlohmann::json;

// The two login steps; the second must match an open first step.
constexpr const char* kFirstPath = "/iam-auth/auth/firstRequest";
constexpr const char* kSecondPath = "/iam-auth/auth/secondRequest";

// Fixture that builds the two step bodies and reads a device's used counter through the control
// endpoint.
class LoginTest : public ServiceTest {
 protected:
  // A fresh requestSn is 16 pattern bytes as 32 hex digits. The server refuses one of another
  // length or in capitals with 3025.
  static Json firstBody(const Device& d) {
    return {{"requestSn", oracle::toHex(oracle::pattern(16))},
            {"spmId", d.spmId},
            {"account", d.account},
            {"appId", kAppId},
            {"spmType", 6}};
  }

  // The second step's body for a first step's reply, with macAB under `iv`.
  static Json secondBody(const Device& d, const Json& first, const Bytes& randomA, const Bytes& iv) {
    // keySn and randomB come from the first reply. randomB is decoded so the MAC covers its bytes,
    // but it is echoed back as the reply's own hex text.
    const std::uint64_t keySn = first["data"]["keySn"];
    const Bytes randomB = oracle::fromHex(first["data"]["randomB"].get<std::string>());
    // macAB is Login_mac over randomA then randomB. The order matters: the same MAC over randomB
    // then randomA is refused with 1069.
    return {{"requestSn", oracle::toHex(oracle::pattern(16))},
            {"spmId", d.spmId},
            {"account", d.account},
            {"appId", kAppId},
            {"randomA", oracle::toHex(randomA)},
            {"macAB", oracle::toHex(Login_mac(d.fill, keySn, iv, randomA, randomB))},
            {"randomB", first["data"]["randomB"]},
            {"keySn", keySn},
            {"spmType", 6},
            {"firstLoginFlag", true}};
  }

  // Reads the account's used counter; each first step in these tests adds 16 to it.
  static Json usedOf(const Device& d) { return services().control("GET", "account?spmId=" + d.spmId)["used"]; }
};

// Runs one soft and one hardware device through both steps and checks every member of both
// replies.
TEST_F(LoginTest, TwoStepsProveTheFillAndGiveAToken) {
  struct Case {
    const char* medium;
    std::function<Device()> make;
  };
  const Case cases[] = {
      {"soft", [] { return softDevice("alice"); }},
      {"hardware", [] { return hardwareDevice("HW0000000001", "bob"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.medium);
    const Device d = c.make();
    // The tag is read before the login, so keyTag can be checked as its decimal text.
    const std::uint32_t tag = services().control("GET", "account?spmId=" + d.spmId)["tag"];
    Json first = post(kFirstPath, firstBody(d));
    ASSERT_EQ(first["code"], 200) << first.dump();
    EXPECT_TRUE(lastEntry()["violation"].is_null());
    EXPECT_EQ(first["data"]["keyTag"], std::to_string(tag));
    // A fresh device starts at keySn 0, and used is already 16 after the first step, so the first
    // step is what takes the slice.
    EXPECT_EQ(first["data"]["keySn"], 0);
    // 32 hex characters, so randomB is 16 bytes.
    EXPECT_EQ(first["data"]["randomB"].get<std::string>().size(), 32u);
    EXPECT_EQ(usedOf(d), 16);

    const Bytes randomA = oracle::pattern(16, 7);
    Json second = post(kSecondPath, secondBody(d, first, randomA, calMacIv()));
    ASSERT_EQ(second["code"], 200) << second.dump();
    EXPECT_TRUE(lastEntry()["violation"].is_null());
    // The journal's replyLength for the second step must stay under 1023 bytes.
    EXPECT_LT(lastEntry()["replyLength"], 1023);
    const Json& data = second["data"];
    const Bytes randomB = oracle::fromHex(first["data"]["randomB"].get<std::string>());
    // macBA reverses macAB's order: randomB then randomA, under keySn 0 and the same IV.
    EXPECT_EQ(data["macBA"], oracle::toHex(Login_mac(d.fill, 0, calMacIv(), randomB, randomA)));
    EXPECT_EQ(data["randomA"], oracle::toHex(randomA));
    EXPECT_EQ(data["randomB"], first["data"]["randomB"]);
    EXPECT_EQ(data["keyTag"], std::to_string(tag));
    EXPECT_EQ(data["expire"], 7200);
    const std::string token = data["accessToken"];
    // 49 characters: a leading 't' followed by 48 hex digits, which is 24 bytes.
    EXPECT_EQ(token.size(), 49u);
    EXPECT_EQ(token[0], 't');
    EXPECT_NO_THROW(oracle::fromHex(token.substr(1)));

    // The next login takes the next slice.
    EXPECT_FALSE(login(d).empty());
    // The second login's first step moves used from 16 to 32.
    EXPECT_EQ(usedOf(d), 32);
  }
}

// Identity mismatches give 3091, a malformed requestSn gives 3025, and a missing or mistyped
// member gives 3024. None of these uses a slice. A fill with too little room left gives 3001.
TEST_F(LoginTest, FirstStepRefusesUnknownDevicesBadMembersAndAnEmptyFill) {
  const Device d = hardwareDevice("HW0000000001", "alice");
  // with and without derive each case from one good body by replacing or dropping a single member.
  auto with = [&](const char* member, const Json& value) {
    Json body = firstBody(d);
    body[member] = value;
    return body;
  };
  auto without = [&](const char* member) {
    Json body = firstBody(d);
    body.erase(member);
    return body;
  };
  struct Case {
    const char* what;
    Json body;
    int code;
  };
  const Case cases[] = {
      {"unknown device", with("spmId", "HW0000000002"), 3091},
      {"another account", with("account", "bob"), 3091},
      {"another appId", with("appId", "OtherApp"), 3091},
      {"requestSn of 30 digits", with("requestSn", std::string(30, 'a')), 3025},
      {"requestSn in capitals", with("requestSn", std::string(32, 'A')), 3025},
      {"no requestSn", without("requestSn"), 3024},
      {"no spmType", without("spmType"), 3024},
      {"spmType a text", with("spmType", "6"), 3024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(post(kFirstPath, c.body)["code"], c.code);
    EXPECT_TRUE(lastEntry()["violation"].is_string());
  }
  // All eight refusals left used at 0.
  EXPECT_EQ(usedOf(d), 0);

  // Setting used to 2040 of 2048 leaves 8 bytes, fewer than the 16 a login takes. The first step
  // is therefore refused with 3001, and used stays at 2040.
  services().control("POST", "account", {{"spmId", d.spmId}, {"used", 2048 - 8}});
  EXPECT_EQ(post(kFirstPath, firstBody(d))["code"], 3001);
  EXPECT_EQ(usedOf(d), 2048 - 8);
}

// A user record whose provisioning is pending blocks the first step with 2022 and uses no slice.
// Setting the same email's record to active lets the login through.
TEST_F(LoginTest, AnAccountWhoseServiceIsNotActivatedCannotLogIn) {
  const Device d = hardwareDevice("HW0000000001", "alice");
  services().control("POST", "users",
                     {{"email", "alice@example.com"}, {"account", "alice"}, {"provisioning", "pending"}});
  EXPECT_EQ(post(kFirstPath, firstBody(d))["code"], 2022);
  EXPECT_EQ(usedOf(d), 0);

  services().control("POST", "users", {{"email", "alice@example.com"}, {"provisioning", "active"}});
  EXPECT_EQ(post(kFirstPath, firstBody(d))["code"], 200);
}

// Each case makes a fresh first step, because any second step, refused or not, uses up its first
// step. 1068 marks a body that matches no open first step; 1069 marks a wrong macAB.
TEST_F(LoginTest, SecondStepNeedsItsFirstStepAndTheMac) {
  const Device d = hardwareDevice("HW0000000001", "alice");
  const Bytes randomA = oracle::pattern(16, 3);
  struct Case {
    const char* what;
    std::function<void(Json&)> change;  // of a good second body
    int code;
  };
  const Case cases[] = {
      {"another keySn", [](Json& b) { b["keySn"] = b["keySn"].get<std::uint64_t>() + 16; }, 1068},
      {"another randomB", [](Json& b) { b["randomB"] = std::string(32, '0'); }, 1068},
      {"another account", [](Json& b) { b["account"] = "bob"; }, 1068},
      {"another device", [](Json& b) { b["spmId"] = "HW0000000002"; }, 1068},
      {"macAB wrong", [](Json& b) { b["macAB"] = std::string(32, '0'); }, 1069},
      {"macAB over B and A",
       [&](Json& b) {
         // randomB then randomA is macBA's order, so a MAC in the server's direction is not
         // accepted as macAB.
         b["macAB"] = oracle::toHex(
             Login_mac(d.fill, b["keySn"], calMacIv(), oracle::fromHex(b["randomB"].get<std::string>()), randomA));
       },
       1069},
      {"macAB under another IV",
       [&](Json& b) {
         // The right order, but under a pattern IV instead of calMacIv().
         b["macAB"] = oracle::toHex(Login_mac(d.fill, b["keySn"], oracle::pattern(16), randomA,
                                              oracle::fromHex(b["randomB"].get<std::string>())));
       },
       1069},
      {"randomA not hex", [](Json& b) { b["randomA"] = std::string(32, 'x'); }, 3025},
      {"randomB in capitals",
       [](Json& b) {
         std::string r = b["randomB"];
         // The cast to unsigned char keeps toupper defined for chars with negative values.
         for (char& c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         b["randomB"] = r;
       },
       3025},
      {"keySn negative", [](Json& b) { b["keySn"] = -16; }, 3025},
      {"no firstLoginFlag", [](Json& b) { b.erase("firstLoginFlag"); }, 3024},
      {"firstLoginFlag a number", [](Json& b) { b["firstLoginFlag"] = 1; }, 3024},
      {"no macAB", [](Json& b) { b.erase("macAB"); }, 3024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Json first = post(kFirstPath, firstBody(d));
    ASSERT_EQ(first["code"], 200);
    Json body = secondBody(d, first, randomA, calMacIv());
    c.change(body);
    EXPECT_EQ(post(kSecondPath, body)["code"], c.code);
    EXPECT_TRUE(lastEntry()["violation"].is_string());
  }
}

// A second step is matched to its first step by keySn, randomB, account and device, not by
// requestSn. The first use gives 200 and a repeat gives 1068.
TEST_F(LoginTest, AFirstStepServesOneSecondStepWhateverItsRequestSn) {
  const Device d = hardwareDevice("HW0000000001", "alice");
  const Bytes randomA = oracle::pattern(16, 3);
  Json first = post(kFirstPath, firstBody(d));
  Json body = secondBody(d, first, randomA, calMacIv());
  body["requestSn"] = oracle::toHex(oracle::pattern(16, 99));  // not the first step's
  EXPECT_EQ(post(kSecondPath, body)["code"], 200);
  EXPECT_EQ(post(kSecondPath, body)["code"], 1068);

  // A refused second step uses its first step up as well.
  first = post(kFirstPath, firstBody(d));
  // A fresh first step, whose good body is then sent only after a wrong one.
  body = secondBody(d, first, randomA, calMacIv());
  Json wrong = body;
  wrong["macAB"] = std::string(32, '0');
  // The 1069 refusal consumes the first step, so the good body that follows gets 1068.
  EXPECT_EQ(post(kSecondPath, wrong)["code"], 1069);
  EXPECT_EQ(post(kSecondPath, body)["code"], 1068);
}

// The bad_mac fault breaks macBA in one of two ways. With no form or "flip", the low bit of the
// first byte is flipped. With "swap", macBA is computed over randomA then randomB, the order of
// macAB. An unknown form is refused when the fault is added.
TEST_F(LoginTest, BadMacFaultBreaksMacBAInEitherForm) {
  const Device d = hardwareDevice("HW0000000001", "alice");
  const Bytes randomA = oracle::pattern(16, 5);
  struct Case {
    Json params;
    // macBA as the fault sends it, from the good one.
    std::function<Bytes(const Bytes& good, std::uint64_t keySn, const Bytes& randomB)> expected;
  };
  // The flip depends only on the good MAC, so it ignores keySn and randomB.
  auto flipped = [](const Bytes& good, std::uint64_t, const Bytes&) {
    Bytes b = good;
    b[0] ^= 1;
    return b;
  };
  const Case cases[] = {
      {Json::object(), flipped},
      {{{"form", "flip"}}, flipped},
      {{{"form", "swap"}},
       [&](const Bytes&, std::uint64_t keySn, const Bytes& randomB) {
         return Login_mac(d.fill, keySn, calMacIv(), randomA, randomB);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.dump());
    services().addFault({{"path", kSecondPath}, {"kind", "bad_mac"}, {"params", c.params}});
    Json first = post(kFirstPath, firstBody(d));
    const std::uint64_t keySn = first["data"]["keySn"];
    const Bytes randomB = oracle::fromHex(first["data"]["randomB"].get<std::string>());
    Json second = post(kSecondPath, secondBody(d, first, randomA, calMacIv()));
    ASSERT_EQ(second["code"], 200);
    // The good macBA, over randomB then randomA, from which each case derives what the fault
    // sends.
    const Bytes good = Login_mac(d.fill, keySn, calMacIv(), randomB, randomA);
    EXPECT_EQ(second["data"]["macBA"], oracle::toHex(c.expected(good, keySn, randomB)));
  }
  // Adding a fault with form "twist" makes addFault throw std::runtime_error.
  EXPECT_THROW(services().addFault({{"path", kSecondPath}, {"kind", "bad_mac"}, {"params", {{"form", "twist"}}}}),
               std::runtime_error);
}

// config returns the settings it applied. After calMacIv changes, a login under the old IV gets no
// token, and one under the new IV succeeds with the new expire.
TEST_F(LoginTest, ExpireAndTheCalMacIvAreSettings) {
  const Device d = hardwareDevice("HW0000000001", "alice");
  const Bytes otherIv = oracle::pattern(16, 11);
  Json config = services().config({{"expire", 10}, {"calMacIv", oracle::toHex(otherIv)}});
  EXPECT_EQ(config["expire"], 10);
  EXPECT_EQ(config["calMacIv"], oracle::toHex(otherIv));

  EXPECT_TRUE(Login_run(services().url("kms"), d.spmId, d.account, kAppId, d.fill, calMacIv()).token.empty());
  Login login = Login_run(services().url("kms"), d.spmId, d.account, kAppId, d.fill, otherIv);
  ASSERT_FALSE(login.token.empty()) << login.second.dump();
  EXPECT_EQ(login.second["data"]["expire"], 10);

  // Each of these gets HTTP 400: a negative or textual expire, an IV of one byte, an IV with
  // non-hex digits, and the unknown member "wrap".
  for (const Json& bad : {Json{{"expire", -1}}, Json{{"expire", "10"}}, Json{{"calMacIv", "00"}},
                          Json{{"calMacIv", std::string(32, 'g')}}, Json{{"wrap", "sm4-cbc"}}}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_EQ(controlStatus("POST", "config", bad), 400);
  }
  services().reset();
  // reset() restores calMacIv to the value calMacIv() gives.
  EXPECT_EQ(services().control("GET", "config")["calMacIv"], oracle::toHex(calMacIv()));
}

}  // namespace
}  // namespace kelvo_test
