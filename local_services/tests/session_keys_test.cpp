// The key management service's token-carrying requests: keys wrapped under
// the requester's fill slice and checked here with OpenSSL against the key
// GET /__ctl/key/<id> gives, who may query a key, the token and permission
// errors, and the system id and medium record.
#include <gtest/gtest.h>

#include <functional>

#include "service_test.h"

namespace kelvo_test {
namespace {

using Json = nlohmann::json;

constexpr const char* kAddPath = "/kms-server/murn/v1/sessionKey/add";
constexpr const char* kQueryPath = "/kms-server/murn/v1/sessionKey/query";
constexpr const char* kSystemIdPath = "/kms-server/murn/v1/sys/getSystemId";
constexpr const char* kMediumPath = "/kms-server/murn/v1/common/medium/kmsInfo";

// Alice and Bob, logged in on their own hardware tokens.
class SessionKeysTest : public ServiceTest {
 protected:
  // Both devices are hardware tokens provisioned through control, so their fills are known before
  // either logs in; every test starts with two valid tokens.
  void SetUp() override {
    ServiceTest::SetUp();
    alice_ = hardwareDevice("HW-ALICE-0001", "alice");
    bob_ = hardwareDevice("HW-BOB-0001", "bob");
    aliceToken_ = login(alice_);
    bobToken_ = login(bob_);
  }

  // keyLength 16 and keyType 1 form the valid request; the refusal cases below change one member
  // at a time from here. The peer goes in as a one-element accounts list.
  static Json addBody(const Device& d, const std::string& peer, int keyType = 1) {
    return {{"spmId", d.spmId}, {"keyLength", 16}, {"algorithm", 3},  {"calcMode", 1},      {"accounts", {peer}},
            {"accountType", 1}, {"auth", 1},       {"appId", kAppId}, {"keyType", keyType}, {"spmType", 2}};
  }

  static Json queryBody(const Device& d, const std::string& keyId, int keyType = 1) {
    return {{"spmId", d.spmId}, {"keyId", keyId}, {"keyType", keyType}};
  }

  // The key of a key reply, unwrapped with the requester's fill as the
  // client does ("sm4-ecb" or "xor").
  static Bytes unwrap(const Json& data, const Device& requester) {
    // decKeySn is a byte offset into the fill, and the 16 bytes from there are the wrapping key:
    // sn 32 uses fill bytes 32 to 47. The offset plus 16 must lie within the fill.
    const std::uint64_t sn = data["decKeySn"];
    const Bytes slice(requester.fill.begin() + static_cast<long>(sn),
                      requester.fill.begin() + static_cast<long>(sn + 16));
    const Bytes cipher = oracle::fromHex(data["keyCipher"].get<std::string>());
    // For xor, each cipher byte is combined with the slice byte at the same index, so the cipher
    // must be no longer than 16 bytes.
    if (data["decKeyAlg"] == "xor") {
      Bytes key(cipher.size());
      for (size_t i = 0; i < key.size(); i++) key[i] = cipher[i] ^ slice[i];
      return key;
    }
    // Otherwise SM4 in ECB mode, keyed with the slice and with no IV.
    return oracle::sm4("SM4-ECB", slice.data(), nullptr, 0, false, cipher);
  }

  // The key as the service stores it, read through control, is the reference that every unwrap is
  // compared with.
  static Bytes oracleKey(const std::string& keyId) {
    return oracle::fromHex(services().control("GET", "key/" + keyId)["key"].get<std::string>());
  }

  static Json record(const Device& d) { return services().control("GET", "account?spmId=" + d.spmId); }

  Device alice_, bob_;
  std::string aliceToken_, bobToken_;
};

TEST_F(SessionKeysTest, AddWrapsANewKeyUnderTheNextSliceOfTheRequestersFill) {
  for (const char* wrap : {"sm4-ecb", "xor"}) {
    SCOPED_TRACE(wrap);
    services().config({{"wrap", wrap}});
    // used is the next unused fill offset: the add must wrap with the slice that starts there and
    // then advance it by 16.
    const std::uint64_t next = record(alice_)["used"];
    Json reply = post(kAddPath, addBody(alice_, "bob"), aliceToken_);
    ASSERT_EQ(reply["code"], 200) << reply.dump();
    EXPECT_TRUE(lastEntry()["violation"].is_null());
    EXPECT_LT(lastEntry()["replyLength"], 1024);
    const Json& data = reply["data"];
    EXPECT_EQ(data["decKeySn"], next);
    EXPECT_EQ(data["decKeyAlg"], wrap);
    EXPECT_EQ(data["decKeyTag"], record(alice_)["tag"]);
    // 32 hex characters is 16 bytes, matching the keyLength 16 that addBody asks for.
    EXPECT_EQ(data["keyId"].get<std::string>().size(), 32u);
    EXPECT_EQ(data["keyCipher"].get<std::string>().size(), 32u);
    EXPECT_EQ(record(alice_)["used"], next + 16);

    const Bytes key = oracleKey(data["keyId"]);
    EXPECT_EQ(key.size(), 16u);
    EXPECT_EQ(unwrap(data, alice_), key);
    // keyHash is the hex SM3 digest of the plain key.
    EXPECT_EQ(data["keyHash"], oracle::toHex(oracle::sm3(key)));

    Json stored = services().control("GET", "key/" + data["keyId"].get<std::string>());
    EXPECT_EQ(stored["keyType"], 1);
    EXPECT_EQ(stored["creator"], "alice");
    EXPECT_EQ(stored["accounts"], Json::array({"bob"}));
    EXPECT_EQ(stored["spmId"], alice_.spmId);
  }
  // Control answers 404 for an id that was never issued, not a JSON record.
  EXPECT_EQ(controlStatus("GET", "key/" + std::string(32, '0')), 404);
}

TEST_F(SessionKeysTest, QueryWrapsTheStoredKeyUnderTheRequestersFill) {
  Json created = post(kAddPath, addBody(alice_, "bob"), aliceToken_)["data"];
  const std::string keyId = created["keyId"];
  const Bytes key = oracleKey(keyId);

  // Peer first, then creator: each query takes the next slice of the querying device's own fill,
  // so one key comes back wrapped differently for each device.
  for (auto [who, device, token] :
       {std::tuple{"peer", &bob_, &bobToken_}, std::tuple{"creator", &alice_, &aliceToken_}}) {
    SCOPED_TRACE(who);
    const std::uint64_t next = record(*device)["used"];
    Json reply = post(kQueryPath, queryBody(*device, keyId), *token);
    ASSERT_EQ(reply["code"], 200) << reply.dump();
    EXPECT_EQ(reply["data"]["keyId"], keyId);
    EXPECT_EQ(reply["data"]["decKeySn"], next);
    EXPECT_EQ(reply["data"]["decKeyTag"], record(*device)["tag"]);
    EXPECT_EQ(unwrap(reply["data"], *device), key);
    EXPECT_EQ(reply["data"]["keyHash"], oracle::toHex(oracle::sm3(key)));
  }

  // A group key is for any account that logged in.
  const Device carol = softDevice("carol");
  // Carol is a soft-module device and is not among the accounts, yet keyType 2 lets her query the
  // key, unwrapped under her own fill.
  const std::string carolToken = login(carol);
  Json group = post(kAddPath, addBody(alice_, "group-7", 2), aliceToken_)["data"];
  Json reply = post(kQueryPath, queryBody(carol, group["keyId"], 2), carolToken);
  ASSERT_EQ(reply["code"], 200) << reply.dump();
  EXPECT_EQ(unwrap(reply["data"], carol), oracleKey(group["keyId"]));
}

TEST_F(SessionKeysTest, RefusesWhatTheTokenOrTheKeyDoesNotAllow) {
  const Device carol = hardwareDevice("HW-CAROL-0001", "carol");
  const std::string carolToken = login(carol);
  const std::string keyId = post(kAddPath, addBody(alice_, "bob"), aliceToken_)["data"]["keyId"];
  // With expire 0 the token from this login is already past its time and is refused with 2003; the
  // tokens issued earlier keep working in the cases below.
  services().config({{"expire", 0}});
  const std::string expiredToken = login(alice_);

  auto addWith = [&](const char* member, const Json& value) {
    Json body = addBody(alice_, "bob");
    body[member] = value;
    return body;
  };
  auto addWithout = [&](const char* member) {
    Json body = addBody(alice_, "bob");
    body.erase(member);
    return body;
  };
  struct Case {
    const char* what;
    const char* path;
    Json body;
    std::string token;
    int code;
  };
  // Each case changes one thing in an otherwise valid request: 2003 and 2005 are token errors,
  // 2001 is a device that is not the token's, and the 3xxx codes come from checks on the body.
  const Case cases[] = {
      {"no token", kAddPath, addBody(alice_, "bob"), "", 2005},
      {"a token never issued", kAddPath, addBody(alice_, "bob"), 't' + std::string(48, '0'), 2005},
      {"a token past its time", kAddPath, addBody(alice_, "bob"), expiredToken, 2003},
      {"another device's spmId", kAddPath, addBody(bob_, "bob"), aliceToken_, 2001},
      {"an empty account", kAddPath, addBody(alice_, ""), aliceToken_, 3443},
      {"accounts not a list", kAddPath, addWith("accounts", "bob"), aliceToken_, 3024},
      {"accounts empty", kAddPath, addWith("accounts", Json::array()), aliceToken_, 3024},
      {"accounts of numbers", kAddPath, addWith("accounts", Json::array({1})), aliceToken_, 3024},
      {"no keyType", kAddPath, addWithout("keyType"), aliceToken_, 3024},
      {"keyType 3", kAddPath, addWith("keyType", 3), aliceToken_, 3025},
      {"keyLength 32", kAddPath, addWith("keyLength", 32), aliceToken_, 3025},
      {"query of an unknown id", kQueryPath, queryBody(bob_, std::string(32, '0')), bobToken_, 3605},
      {"query as a group key", kQueryPath, queryBody(bob_, keyId, 2), bobToken_, 3902},
      {"query by an account not a peer", kQueryPath, queryBody(carol, keyId), carolToken, 3456},
      {"query of another device", kQueryPath, queryBody(alice_, keyId), bobToken_, 2001},
      {"query without keyId", kQueryPath, {{"spmId", bob_.spmId}, {"keyType", 1}}, bobToken_, 3024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(post(c.path, c.body, c.token)["code"], c.code);
    // Every refusal is also journalled with a violation string.
    EXPECT_TRUE(lastEntry()["violation"].is_string());
  }

  // No fill left: the position is not taken.
  services().control("POST", "account", {{"spmId", alice_.spmId}, {"used", 2048 - 8}});
  // used is set 8 below 2048, so a 16-byte slice no longer fits; add and query both fail with 3046
  // and used does not move.
  EXPECT_EQ(post(kAddPath, addBody(alice_, "bob"), aliceToken_)["code"], 3046);
  EXPECT_EQ(post(kQueryPath, queryBody(alice_, keyId), aliceToken_)["code"], 3046);
  EXPECT_EQ(record(alice_)["used"], 2048 - 8);
}

TEST_F(SessionKeysTest, FaultsRefuseTheTokenOrSpoilTheKeyHash) {
  const std::string keyId = post(kAddPath, addBody(alice_, "bob"), aliceToken_)["data"]["keyId"];
  struct Request {
    const char* path;
    std::function<Json()> send;
  };
  const Request requests[] = {
      {kAddPath, [&] { return post(kAddPath, addBody(alice_, "bob"), aliceToken_); }},
      {kQueryPath, [&] { return post(kQueryPath, queryBody(bob_, keyId), bobToken_); }},
      {kSystemIdPath, [&] { return get(kSystemIdPath, aliceToken_); }},
      {kMediumPath,
       [&] {
         return post(kMediumPath, {{"spmId", alice_.spmId}}, aliceToken_);
       }},
  };
  for (const Request& r : requests) {
    // Each fault is spent by one request: the first send is refused with the fault's code and
    // journals the fault, and the repeat succeeds.
    for (auto [kind, code] : {std::pair{"token_expired", 2003}, std::pair{"token_invalid", 2005}}) {
      SCOPED_TRACE(std::string(r.path) + " " + kind);
      services().addFault({{"path", r.path}, {"kind", kind}});
      EXPECT_EQ(r.send()["code"], code);
      EXPECT_EQ(lastEntry()["fault"]["kind"], kind);
      EXPECT_EQ(r.send()["code"], 200);
    }
  }
  // Only add and query return a key whose hash can be spoiled.
  for (const Request& r : {requests[0], requests[1]}) {
    SCOPED_TRACE(r.path);
    services().addFault({{"path", r.path}, {"kind", "bad_key_hash"}});
    Json data = r.send()["data"];
    const Bytes key = oracleKey(data["keyId"]);
    // The spoiled hash is still 64 hex characters, the length of an SM3 digest, so only comparing
    // it with the key shows it is wrong.
    EXPECT_NE(data["keyHash"], oracle::toHex(oracle::sm3(key)));
    EXPECT_EQ(data["keyHash"].get<std::string>().size(), 64u);
  }
  // drop_member removes the member at data.keyHash from the add reply.
  services().addFault({{"path", kAddPath}, {"kind", "drop_member"}, {"params", {{"path", "data.keyHash"}}}});
  EXPECT_FALSE(requests[0].send()["data"].contains("keyHash"));
}

TEST_F(SessionKeysTest, AnswersTheSystemIdAndTheMediumRecordFromTheSettings) {
  Json id = get(kSystemIdPath, aliceToken_);
  EXPECT_EQ(id["code"], 200);
  // The default settings answer a numeric system id.
  EXPECT_EQ(id["data"], 1001);
  Json medium = post(kMediumPath, {{"spmId", bob_.spmId}}, aliceToken_);
  // The record does not depend on the device asked about: bob's spmId is accepted under alice's
  // token.
  EXPECT_EQ(medium["data"], (Json{{"kmsId", "kms-local-01"}, {"kmsName", "本地测试密服"}, {"regionCode", "110000"}}));
  EXPECT_TRUE(lastEntry()["violation"].is_null());

  const Json info = {{"kmsId", std::string(63, 'i')}, {"kmsName", std::string(127, 'n')}, {"regionCode", "x"}};
  // systemId configured as a string is answered as a string, and kmsInfo comes back exactly as
  // configured.
  services().config({{"systemId", "12"}, {"kmsInfo", info}});
  EXPECT_EQ(get(kSystemIdPath, aliceToken_)["data"], "12");
  EXPECT_EQ(post(kMediumPath, {{"spmId", alice_.spmId}}, aliceToken_)["data"], info);

  // An unknown spmId gives 3091, a missing one 3024, and both paths refuse a request with no token
  // with 2005.
  EXPECT_EQ(post(kMediumPath, {{"spmId", "HW-NOBODY"}}, aliceToken_)["code"], 3091);
  EXPECT_EQ(post(kMediumPath, Json::object(), aliceToken_)["code"], 3024);
  EXPECT_EQ(get(kSystemIdPath)["code"], 2005);
  EXPECT_EQ(post(kMediumPath, {{"spmId", alice_.spmId}})["code"], 2005);
}

}  // namespace
}  // namespace kelvo_test
