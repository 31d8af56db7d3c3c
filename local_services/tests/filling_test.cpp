// The filling service: device ids per account, and fill keys that a client
// computing its own side (client_side.h) opens and checks, against the
// device record GET /__ctl/account gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "service_test.h"

namespace kelvo_test {
namespace {

using Json = nlohmann::json;

// The two endpoints under test: getSpmId hands out a device id through GET query values, and
// scmAdd takes a fill request as a JSON body sent by POST.
constexpr const char* kGetSpmIdPath = "/kms-server/murn/v1/fillKey/getSpmId";
constexpr const char* kScmAddPath = "/kms-server/murn/v1/fillKey/scmAdd";

// Each helper sends one request and checks HTTP 200 with EXPECT rather than ASSERT, so a wrong
// status still lets the test parse the body; Json::parse throws if the body is not JSON.
class FillingTest : public ServiceTest {
 protected:
  // Both query values are percent-encoded so that characters such as &, = or spaces inside an
  // account reach the service as one value; ReadsTheQueryPercentDecoded depends on this.
  static Json getSpmId(const std::string& appId, const std::string& account) {
    HttpReply reply = Https_get(services().url("kms") + kGetSpmIdPath + "?appId=" + Https_escape(appId) +
                                "&account=" + Https_escape(account));
    EXPECT_EQ(reply.status, 200);
    return Json::parse(reply.body);
  }

  // The curl result is checked before the status, so a transport failure is reported apart from a
  // refused request.
  static Json scmAdd(const Json& body) {
    HttpReply reply = Https_post(services().url("kms") + kScmAddPath, body.dump());
    EXPECT_EQ(reply.result, CURLE_OK);
    EXPECT_EQ(reply.status, 200);
    return Json::parse(reply.body);
  }

  // Read from services().info() on every call rather than kept, so it follows whatever the running
  // services report at that moment.
  static std::string authCode() { return services().info()["authCode"]; }

  // A fill for `account`; the reply's "data".
  static Json fill(FillClient& client, const std::string& account, std::uint64_t keyLength = 2048,
                   int isPullAgain = 2) {
    // The body comes from the client's own request; the same FillClient must later open and unwrap
    // the reply, as every test here does.
    Json reply = scmAdd(client.request(authCode(), kAppId, account, keyLength, isPullAgain));
    // The whole reply is streamed into the failure message, so a refused fill shows its code and
    // text.
    EXPECT_EQ(reply["code"], 200) << reply.dump();
    return reply["data"];
  }

  // The device record of (kAppId, account).
  static Json record(const std::string& account) {
    // Only the account is escaped; kAppId is put into the query as it stands.
    return services().control("GET", std::string("account?appId=") + kAppId + "&account=" + Https_escape(account));
  }
};

// get<std::string> throws if the member is not a string, so a record member of another type stops
// the test there.
Bytes _fromHex(const Json& text) { return oracle::fromHex(text.get<std::string>()); }

// "KS" and `digits` decimal digits.
bool _isSpmId(const std::string& id, std::size_t digits = 14) {
  // With the default of 14 digits the id must be 16 characters long: "KS" followed by 14 digits
  // passes, while "KS1234" or "KX" followed by 14 digits fails.
  return id.size() == 2 + digits && id.starts_with("KS") &&
         std::all_of(id.begin() + 2, id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The id is fixed per (appId, account) pair: asking again gives the identical reply, another
// account or another app gets a different id, and reset forgets every id.
TEST_F(FillingTest, GivesEachAccountOneDeviceIdUntilReset) {
  Json alice = getSpmId(kAppId, "alice");
  EXPECT_EQ(alice["code"], 200);
  EXPECT_TRUE(_isSpmId(alice["data"]["spmId"])) << alice.dump();
  // A fresh id has no fill yet, so both the length and the use count start at 0.
  EXPECT_EQ(alice["data"]["keyLength"], 0);
  EXPECT_EQ(alice["data"]["useNumber"], 0);
  // lastEntry is the newest journal entry; a null violation means the service found the request
  // well formed.
  EXPECT_TRUE(lastEntry()["violation"].is_null());

  // The whole reply is compared, code included, so the second call must not change keyLength or
  // useNumber either.
  EXPECT_EQ(getSpmId(kAppId, "alice"), alice);
  const std::string bob = getSpmId(kAppId, "bob")["data"]["spmId"];
  const std::string otherApp = getSpmId("OtherApp", "alice")["data"]["spmId"];
  EXPECT_NE(bob, alice["data"]["spmId"]);
  EXPECT_NE(otherApp, alice["data"]["spmId"]);

  services().reset();
  EXPECT_NE(getSpmId(kAppId, "alice")["data"]["spmId"], alice["data"]["spmId"]);
}

// If the service split the query at the raw &, or skipped percent-decoding, the fill below would
// name a different device id from the one getSpmId gave.
TEST_F(FillingTest, ReadsTheQueryPercentDecoded) {
  // The account scmAdd names in its JSON body gets the id getSpmId gave to
  // the same account sent as a query value.
  const std::string account = "a&b=c 用户";
  const std::string spmId = getSpmId(kAppId, account)["data"]["spmId"];
  FillClient client;
  EXPECT_EQ(fill(client, account)["spmId"], spmId);
}

TEST_F(FillingTest, RefusesAQueryWithoutAppIdOrAccount) {
  // The four queries are: none at all, appId alone, account alone, and an empty appId; the last
  // one shows that an empty value counts as missing.
  for (const char* query : {"", "?appId=DaxKmsApp", "?account=alice", "?appId=&account=alice"}) {
    SCOPED_TRACE(query);
    HttpReply reply = Https_get(services().url("kms") + kGetSpmIdPath + query);
    // Only the body's code is checked, not the HTTP status; 3024 is the same code the body tests
    // get for missing or mistyped members.
    EXPECT_EQ(Json::parse(reply.body)["code"], 3024);
    EXPECT_TRUE(lastEntry()["violation"].is_string());
  }
}

// The flow runs getSpmId, fill, open, unwrap, and then compares every secret the client recovered
// with the service's own device record.
TEST_F(FillingTest, SendsAFillTheClientOpensToTheServicesRecord) {
  const std::string spmId = getSpmId(kAppId, "alice")["data"]["spmId"];
  FillClient client;
  Json data = fill(client, "alice");
  EXPECT_TRUE(lastEntry()["violation"].is_null());
  EXPECT_EQ(data["appId"], kAppId);
  EXPECT_EQ(data["account"], "alice");
  EXPECT_EQ(data["spmId"], spmId);
  EXPECT_EQ(data["keyLength"], 2048);
  ASSERT_TRUE(data["keyTag"].is_number_unsigned());
  EXPECT_GE(data["keyTag"], 1);
  // 0x7fffffff is the largest positive 32-bit signed value, so a tag always lies from 1 to that
  // value and is never 0.
  EXPECT_LE(data["keyTag"], 0x7fffffff);

  // plainText is tested before it is used; hashMatches carries the client's own hash check of the
  // decrypted text.
  FillClient::Opened opened = client.open(data);
  ASSERT_TRUE(opened.plainText);
  EXPECT_TRUE(opened.hashMatches);
  ASSERT_TRUE(opened.plain.is_object()) << *opened.plainText;
  for (const char* member : {"fillKeyCipherHash", "fillKeyPlainHash", "envelopePublicKey", "envelopeEncPrivateKey",
                             "cipherKa", "symCipher", "cipherFillKey"})
    EXPECT_TRUE(opened.plain[member].is_string()) << member;
  // These are lengths of the text members in characters, not lengths of the bytes they encode.
  EXPECT_EQ(opened.plain["envelopePublicKey"].get<std::string>().size(), 256u);
  EXPECT_EQ(opened.plain["envelopeEncPrivateKey"].get<std::string>().size(), 128u);
  EXPECT_EQ(opened.plain["cipherKa"].get<std::string>().size(), 352u);
  EXPECT_EQ(opened.plain["symCipher"].get<std::string>().size(), 352u);

  FillClient::Unwrapped keys = client.unwrap(opened.plain);
  // The private scalar times the generator must give the public point, which proves the two halves
  // form one key pair.
  EXPECT_EQ(sm2oracle::mul(keys.envelopeD, sm2oracle::generator()), keys.envelopeXy);
  EXPECT_EQ(keys.fill.size(), 2048u);
  // Both hashes are SM3: the plain hash covers the unwrapped fill and the cipher hash covers the
  // encrypted fill.
  EXPECT_EQ(_fromHex(opened.plain["fillKeyPlainHash"]), oracle::sm3(keys.fill));
  EXPECT_EQ(_fromHex(opened.plain["fillKeyCipherHash"]), oracle::sm3(keys.cipherFill));

  // The record read through the control interface is the service's side; the lines below require
  // it to hold exactly what the client unwrapped.
  Json device = record("alice");
  EXPECT_EQ(device["spmId"], spmId);
  // A fill made through scmAdd is recorded as "soft", unlike the "hardware" records that token
  // provisioning makes.
  EXPECT_EQ(device["medium"], "soft");
  EXPECT_EQ(device["capacity"], 2048);
  EXPECT_EQ(device["used"], 0);
  EXPECT_EQ(device["tag"], data["keyTag"]);
  EXPECT_EQ(_fromHex(device["fill"]), keys.fill);
  EXPECT_EQ(_fromHex(device["ka"]), keys.ka);
  EXPECT_EQ(_fromHex(device["encryptionKey"]["private"]), keys.envelopeD);
  EXPECT_EQ(_fromHex(device["encryptionKey"]["public"]), keys.envelopeXy);

  // After the fill, getSpmId reports the new length while the use count stays at 0.
  Json again = getSpmId(kAppId, "alice")["data"];
  EXPECT_EQ(again["keyLength"], 2048);
  EXPECT_EQ(again["useNumber"], 0);
}

// isPullAgain 1 resends the stored fill with the same tag and leaves used as it was; isPullAgain 2
// makes a new fill and a new tag and sets used back to 0.
TEST_F(FillingTest, PullAgainResendsTheFillAndNewMaterialReplacesIt) {
  FillClient client;
  Json first = fill(client, "alice", 4096, 2);
  const Bytes fill1 = client.unwrap(client.open(first).plain).fill;
  // used is set to 32 through the control interface so that the resend can be seen to leave it
  // alone.
  services().control("POST", "account", {{"appId", kAppId}, {"account", "alice"}, {"used", 32}});

  Json resent = fill(client, "alice", 4096, 1);
  FillClient::Unwrapped keys = client.unwrap(client.open(resent).plain);
  EXPECT_EQ(keys.fill, fill1);
  EXPECT_EQ(resent["keyTag"], first["keyTag"]);
  EXPECT_EQ(record("alice")["used"], 32);
  // Read after the resend, so the record must hold the ka of the latest reply even though the fill
  // itself did not change.
  EXPECT_EQ(_fromHex(record("alice")["ka"]), keys.ka);  // a new ka each time

  Json renewed = fill(client, "alice", 4096, 2);
  EXPECT_NE(client.unwrap(client.open(renewed).plain).fill, fill1);
  EXPECT_NE(renewed["keyTag"], first["keyTag"]);
  EXPECT_EQ(record("alice")["used"], 0);
}

// For each member of a valid request two bodies are built, one without that member and one with a
// value of the other kind, and each of them must be refused with 3024.
TEST_F(FillingTest, RefusesBodiesWithoutTheirMembers) {
  FillClient client;
  const Json good = client.request(authCode(), kAppId, "alice", 2048, 2);
  std::vector<std::pair<std::string, Json>> cases;
  for (const auto& [name, value] : good.items()) {
    Json without = good;
    without.erase(name);
    cases.emplace_back(name + " missing", without);
    Json wrongType = good;
    // A string member becomes the number 12, and any other member becomes the string "12";
    // keyLength 2048, for example, becomes "12".
    wrongType[name] = value.is_string() ? Json(12) : Json("12");
    cases.emplace_back(name + " of the wrong type", wrongType);
  }
  Json emptyAccount = good;
  emptyAccount["account"] = "";
  // An account that is present but empty is refused the same way as a missing one.
  cases.emplace_back("empty account", emptyAccount);
  for (const auto& [what, body] : cases) {
    SCOPED_TRACE(what);
    EXPECT_EQ(scmAdd(body)["code"], 3024);
    EXPECT_TRUE(lastEntry()["violation"].is_string());
  }
  // A body that is JSON but not an object is refused at the HTTP level with 400 and code 9400,
  // while the member cases above come back as HTTP 200 carrying their own code.
  HttpReply notJson = Https_post(services().url("kms") + kScmAddPath, "[1]");
  EXPECT_EQ(notJson.status, 400);
  EXPECT_EQ(Json::parse(notJson.body)["code"], 9400);
}

// Each case changes one member of an otherwise valid body; every case must get 3025 and a journal
// violation.
TEST_F(FillingTest, RefusesMembersOfTheWrongSize) {
  FillClient client;
  const Json good = client.request(authCode(), kAppId, "alice", 2048, 2);
  // The value is decoded, one byte is dropped or a 0x5a byte is added, and the result is encoded
  // again, so the text is still valid base64 but decodes to a wrong byte length.
  auto shorter = [&](const char* name) {
    Bytes b = oracle::fromBase64(good[name].get<std::string>());
    b.pop_back();
    return oracle::toBase64(b);
  };
  auto longer = [&](const char* name) {
    Bytes b = oracle::fromBase64(good[name].get<std::string>());
    b.push_back(0x5a);
    return oracle::toBase64(b);
  };
  // highHalfSet makes the first hex character '1'; offCurve swaps the last character between '0'
  // and '1', which needs the key to be at least 256 characters long.
  std::string publicKey = good["publicKey"];
  std::string highHalfSet = publicKey, offCurve = publicKey;
  highHalfSet[0] = '1';
  offCurve[255] = offCurve[255] == '0' ? '1' : '0';
  // The keyLength cases are 2047 and 2056, which are not multiples of 16, then 2032, which is
  // below 2048, then 10485776, which is 16 more than 10 MiB, and a negative value.
  const std::pair<const char*, Json> cases[] = {
      {"ct", shorter("ct")},
      {"ct", longer("ct")},
      {"ct", "not base64!"},
      {"sign", shorter("sign")},
      {"dilithum5PubKey", longer("dilithum5PubKey")},
      {"kyberPubKey", shorter("kyberPubKey")},
      {"publicKey", publicKey.substr(2)},
      {"publicKey", highHalfSet},
      {"publicKey", offCurve},
      {"publicKey", "zz" + publicKey.substr(2)},
      {"randomEnc", good["randomEnc"].get<std::string>().substr(2)},
      {"randomEnc", 'g' + good["randomEnc"].get<std::string>().substr(1)},
      {"keyLength", 2047},
      {"keyLength", 2032},
      {"keyLength", 2056},
      {"keyLength", 10485776},
      {"keyLength", -2048},
      {"isPullAgain", 0},
      {"isPullAgain", 3},
  };
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(std::string(name) + " = " + value.dump().substr(0, 40));
    Json body = good;
    body[name] = value;
    EXPECT_EQ(scmAdd(body)["code"], 3025);
    EXPECT_TRUE(lastEntry()["violation"].is_string());
  }
  // The lookup still fails with 400, so none of the refused bodies left a device record behind.
  EXPECT_EQ(controlStatus("GET", std::string("account?appId=") + kAppId + "&account=alice"), 400);
}

// Each case gets a new FillClient, so a change made to one client's state cannot carry over into
// the next case.
TEST_F(FillingTest, RefusesAProofThatDoesNotHold) {
  auto request = [](FillClient& c) { return c.request(authCode(), kAppId, "alice", 2048, 2); };
  struct Case {
    const char* what;
    std::function<Json(FillClient&)> body;
  };
  const Case cases[] = {
      {"sign over another R",
       [&](FillClient& c) {
         // Called before request, so the signature covers a different random value from the
         // randomEnc the body sends.
         c.signOtherRandom();
         return request(c);
       }},
      {"randomEnc changed",
       [&](FillClient& c) {
         Json body = request(c);
         std::string r = body["randomEnc"];
         // Swapping the first hex digit keeps the text valid hex of the same length, so the size
         // checks pass and only the proof fails.
         r[0] = r[0] == '0' ? '1' : '0';
         body["randomEnc"] = r;
         return body;
       }},
      {"ct to another key",
       [&](FillClient& c) {
         Json body = request(c);
         // This case gets 3027 rather than 3025, so the patterned buffer passes the size check and
         // fails only in the proof.
         body["ct"] = oracle::toBase64(oracle::pattern(1568));
         return body;
       }},
      {"sign under another key",
       [&](FillClient& c) {
         Json body = request(c);
         FillClient other;
         // The public key comes from another client's request, so the signature in this body no
         // longer verifies under the key the body names.
         body["dilithum5PubKey"] = request(other)["dilithum5PubKey"];
         return body;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FillClient client;
    EXPECT_EQ(scmAdd(c.body(client))["code"], 3027);
    EXPECT_TRUE(lastEntry()["violation"].is_string());
    EXPECT_EQ(controlStatus("GET", std::string("account?appId=") + kAppId + "&account=alice"), 400);
  }
}

// Each case installs one fault rule on scmAdd, sends a valid fill request, and lets its check
// decide whether the reply is broken only in the way the rule's kind names.
TEST_F(FillingTest, FaultsBreakWhatTheyName) {
  struct Case {
    Json rule;  // path, kind and params
    std::function<void(const Json& reply, FillClient& client)> check;
  };
  auto opened = [](const Json& reply, FillClient& client) { return client.open(reply["data"]); };
  const Case cases[] = {
      {{{"kind", "bad_plain_hash"}},
       [&](const Json& reply, FillClient& client) {
         FillClient::Opened o = opened(reply, client);
         ASSERT_TRUE(o.plainText);
         // With bad_plain_hash the text still decrypts and parses, but the hash carried in the
         // reply no longer matches it.
         EXPECT_FALSE(o.hashMatches);
         EXPECT_TRUE(o.plain.is_object());
       }},
      {{{"kind", "bad_ct"}},
       [&](const Json& reply, FillClient& client) {
         FillClient::Opened o = opened(reply, client);
         // With bad_ct, either decryption fails or the decrypted text fails the hash check.
         EXPECT_FALSE(o.plainText && o.hashMatches);
       }},
      {{{"kind", "sign_reject"}}, [](const Json& reply, FillClient&) { EXPECT_EQ(reply["code"], 3027); }},
      {{{"kind", "keylen_mismatch"}},
       [&](const Json& reply, FillClient& client) {
         // The reply claims 16 bytes more than the fill the client actually unwraps, which stays
         // 2048 bytes long.
         EXPECT_EQ(reply["data"]["keyLength"], 2048 + 16);
         EXPECT_EQ(client.unwrap(opened(reply, client).plain).fill.size(), 2048u);
       }},
      {{{"kind", "short_cipherfill"}},
       [&](const Json& reply, FillClient& client) {
         FillClient::Opened o = opened(reply, client);
         EXPECT_TRUE(o.hashMatches);
         // The encrypted fill is 16 bytes short, yet the hash still matches and keyLength still
         // says 2048, so the change is made before the hash is taken.
         EXPECT_EQ(oracle::fromBase64(o.plain["cipherFillKey"].get<std::string>()).size(), 2048u - 16);
         EXPECT_EQ(reply["data"]["keyLength"], 2048);
       }},
      {{{"kind", "set_member"}, {"params", {{"path", "plain.cipherKa"}, {"value", std::string(350, 'a')}}}},
       [&](const Json& reply, FillClient& client) {
         FillClient::Opened o = opened(reply, client);
         // The hash still matches, so the member is set in the plaintext before it is hashed and
         // encrypted.
         EXPECT_TRUE(o.hashMatches);
         EXPECT_EQ(o.plain["cipherKa"], std::string(350, 'a'));
       }},
      {{{"kind", "drop_member"}, {"params", {{"path", "plain.symCipher"}}}},
       [&](const Json& reply, FillClient& client) {
         FillClient::Opened o = opened(reply, client);
         EXPECT_TRUE(o.hashMatches);
         EXPECT_FALSE(o.plain.contains("symCipher"));
         EXPECT_TRUE(o.plain.contains("cipherKa"));
       }},
      {{{"kind", "set_member"}, {"params", {{"path", "data.keyTag"}, {"value", "12ab"}}}},
       [](const Json& reply, FillClient&) { EXPECT_EQ(reply["data"]["keyTag"], "12ab"); }},
      // The same record, spelled another way before it is encrypted and hashed.
      {{{"kind", "respell"}, {"params", {{"from", "\"cipherKa\""}, {"to", "\"cipher\\u004ba\""}, {"in", "plain"}}}},
       [&](const Json& reply, FillClient& client) {
         FillClient::Opened o = opened(reply, client);
         ASSERT_TRUE(o.plainText);
         EXPECT_TRUE(o.hashMatches);
         EXPECT_NE(o.plainText->find("\"cipher\\u004ba\":"), std::string::npos) << *o.plainText;
         EXPECT_TRUE(o.plain.contains("cipherKa"));
       }},
      {{{"kind", "drop_member"}, {"params", {{"path", "data.fillKeyDataEnc"}}}},
       [](const Json& reply, FillClient&) {
         EXPECT_FALSE(reply["data"].contains("fillKeyDataEnc"));
         EXPECT_TRUE(reply["data"].contains("ct"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule.dump());
    // Rules are cleared before each case, so only the rule of the current case is in force.
    services().clearFaults();
    Json rule = c.rule;
    // The copy gets the scmAdd path, so the rule's table entry keeps only its kind and params.
    rule["path"] = kScmAddPath;
    services().addFault(rule);
    FillClient client;
    Json reply = scmAdd(client.request(authCode(), kAppId, "alice", 2048, 2));
    // The journal must name the kind that was applied, which shows the rule really matched this
    // request.
    EXPECT_EQ(lastEntry()["fault"]["kind"], c.rule["kind"]);
    c.check(reply, client);
  }
}

// Each id fault changes the id that getSpmId hands out; the service keeps that id and uses it
// consistently in later replies, fills and record lookups.
TEST_F(FillingTest, IdFaultsAssignIdsOfTheWrongLength) {
  struct Case {
    const char* kind;
    std::function<bool(const std::string&)> form;
  };
  const Case cases[] = {
      {"short_spmid", [](const std::string& id) { return id == "ab12"; }},
      {"long_spmid", [](const std::string& id) { return id.size() == 40 && _isSpmId(id, 38); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // Reset between cases, so the account gets a new id under the current rule instead of keeping
    // the id from the case before.
    services().reset();
    services().addFault({{"path", kGetSpmIdPath}, {"kind", c.kind}});
    const std::string spmId = getSpmId(kAppId, "alice")["data"]["spmId"];
    EXPECT_TRUE(c.form(spmId)) << spmId;
    // The service keeps the id it gave.
    EXPECT_EQ(getSpmId(kAppId, "alice")["data"]["spmId"], spmId);
    FillClient client;
    EXPECT_EQ(fill(client, "alice")["spmId"], spmId);
    EXPECT_EQ(services().control("GET", "account?spmId=" + spmId)["account"], "alice");
  }
}

// The control POST changes one record: setting used, growing capacity, which keeps the old bytes
// as a prefix, shrinking, which truncates the fill, and rotating, which makes a new fill and tag.
TEST_F(FillingTest, AccountControlChangesUsageCapacityAndFill) {
  FillClient client;
  Json data = fill(client, "alice");
  const std::string spmId = data["spmId"];
  const Bytes fill1 = _fromHex(record("alice")["fill"]);

  Json changed = services().control("POST", "account", {{"spmId", spmId}, {"used", 1000}});
  EXPECT_EQ(changed["used"], 1000);
  EXPECT_EQ(getSpmId(kAppId, "alice")["data"]["useNumber"], 1000);

  changed = services().control("POST", "account", {{"spmId", spmId}, {"capacity", 4096}});
  Bytes grown = _fromHex(changed["fill"]);
  ASSERT_EQ(grown.size(), 4096u);
  // std::equal compares only fill1.size() bytes, that is the first 2048 bytes of the grown fill.
  EXPECT_TRUE(std::equal(fill1.begin(), fill1.end(), grown.begin()));
  EXPECT_EQ(getSpmId(kAppId, "alice")["data"]["keyLength"], 4096);

  changed = services().control("POST", "account", {{"spmId", spmId}, {"capacity", 512}});
  EXPECT_EQ(_fromHex(changed["fill"]), Bytes(fill1.begin(), fill1.begin() + 512));
  // used was 1000, and a capacity of 512 holds it down to 512, so used never goes past the
  // capacity.
  EXPECT_EQ(changed["used"], 512);

  changed = services().control("POST", "account", {{"spmId", spmId}, {"capacity", 2048}, {"rotate", true}});
  EXPECT_EQ(changed["capacity"], 2048);
  EXPECT_NE(_fromHex(changed["fill"]), fill1);
  EXPECT_NE(changed["tag"], data["keyTag"]);
  // A rotation sets used back to 0 along with the new fill and tag.
  EXPECT_EQ(changed["used"], 0);

  const std::pair<const char*, Json> refused[] = {
      {"used past the capacity", {{"spmId", spmId}, {"used", 2049}}},
      {"capacity not a multiple of 16", {{"spmId", spmId}, {"capacity", 2050}}},
      {"capacity 0", {{"spmId", spmId}, {"capacity", 0}}},
      {"rotate not a boolean", {{"spmId", spmId}, {"rotate", 1}}},
      {"unknown member", {{"spmId", spmId}, {"usage", 1}}},
      {"no device named", {{"used", 1}}},
  };
  for (const auto& [what, body] : refused) {
    SCOPED_TRACE(what);
    EXPECT_EQ(controlStatus("POST", "account", body), 400);
  }
  // used is still 0 from the rotation, so none of the refused changes took effect.
  EXPECT_EQ(services().control("GET", "account?spmId=" + spmId)["used"], 0);
  // An spmId that is well formed but was never issued gives 404 for both reading and changing,
  // unlike the 400 of malformed requests.
  EXPECT_EQ(controlStatus("GET", "account?spmId=KS00000000000000"), 404);
  EXPECT_EQ(controlStatus("POST", "account", {{"spmId", "KS00000000000000"}, {"used", 1}}), 404);
}

}  // namespace
}  // namespace kelvo_test
