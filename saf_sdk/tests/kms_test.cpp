// The key-service requests and the key-address lookup, white-box, against
// the stand-in services over real HTTPS: replies are canned with the
// stand-in's "status" fault, and what was sent is read back from its
// journal. Every request must keep the stand-in's header rules.
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/saf_error.h"
#include "kelvo_test/local_services_environment.h"
#include "kelvo_test/service_paths.h"
#include "network/kms.h"
#include "journal_view.h"
#include "saf_test.h"
#include "tool/config.h"
#include "tool/json_text.h"
#include "tool/qdns.h"

namespace {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

using kelvo_test::kQdnsPath;
using kelvo_test::kAddKeyPath;
using kelvo_test::kQueryKeyPath;
using kelvo_test::kSystemIdPath;
using kelvo_test::kKmsInfoPath;
using kelvo_test::kAuth1Path;
using kelvo_test::kAuth2Path;
constexpr char kSerial[] = "KS00000000000001";
constexpr char kToken[] = "tok-a1b2c3.d4e5";
// 64 hex digits, i.e. 32 bytes; its second byte, 0x11, is read back below.
constexpr char kHash64[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
// 32 hex digits, i.e. 16 bytes; its last byte, 0x0f, is read back below.
constexpr char kHex32[] = "000102030405060708090a0b0c0d0e0f";

// Folds a bool result into one number, 0 on success or else the last error, so table rows compare
// a single value.
uint32_t codeOf(bool ok) { return ok ? 0 : Saf_lastError(); }

// The type of a JSON value as the checks below name it.
std::string typeOf(const Ordered &value) {
  if (value.is_string()) return "text";
  if (value.is_number_integer()) return "number";
  if (value.is_boolean()) return "bool";
  if (value.is_array()) return "array";
  return value.type_name();
}

class KmsTest : public kelvo_test::LocalServicesTest {
 protected:
  // Resets the global config, sets short timeouts, and writes logs under home/logs for logText. It
  // points the key-address lookup at the local service. It records the journal's last index so
  // requests() sees only this test's traffic.
  void SetUp() override {
    LocalServicesTest::SetUp();
    saf_cfg = {};
    saf_cfg.spm_type = kSpmSoftModule;
    saf_cfg.debug = 1;
    saf_cfg.connect_timeout = 2;
    saf_cfg.timeout = 2;
    saf_cfg.trace_prefix = 16;
    std::snprintf(saf_cfg.log_prefix, sizeof saf_cfg.log_prefix, "%s/logs", home().c_str());
    ASSERT_TRUE(configLog());
    setQdnsUrl(services().url("qdns"));
    ctx_ = {};
    std::snprintf(ctx_.serial, sizeof ctx_.serial, "%s", kSerial);
    std::snprintf(ctx_.appName, sizeof ctx_.appName, "DaxKmsApp");
    std::snprintf(ctx_.serverUrl, sizeof ctx_.serverUrl, "%s", saftest::kUnusedServer);
    app_ = {};
    saftest::setText(app_.account, "alice@example.com");
    saftest::setText(app_.appId, "app-7");
    app_.firstLoginFlag = 1;
    start_ = services().journal()["last"].get<uint64_t>();
  }

  void TearDown() override {
    // Each request this test made must be free of a recorded header violation. The address cache
    // and gateway globals are then cleared so no entry survives into the next test.
    for (const Json &entry : requests()) EXPECT_TRUE(entry["violation"].is_null()) << entry.dump();
    freeQdnsMap();
    qdns_legacy_gateway[0] = '\0';
    qdns_gateway_url[0] = '\0';
    saf_cfg = {};
    LocalServicesTest::TearDown();
  }

  static void setQdnsUrl(const std::string &base) {
    std::snprintf(saf_cfg.kms_addr_url, sizeof saf_cfg.kms_addr_url, "%s%s", base.c_str(), kQdnsPath);
  }

  Json requests() const { return saftest::entriesSince(services(), start_); }

  std::vector<Json> sent(const std::string &path) const { return saftest::sentTo(services(), start_, path); }

  // Answers requests to `path` with HTTP 200 and `body`, until cleared.
  static void canned(const std::string &path, const Json &body) {
    // "times" -1 keeps the reply in place until clearFaults.
    services().addFault(
        {{"path", path}, {"kind", "status"}, {"times", -1}, {"params", {{"status", 200}, {"body", body.dump()}}}});
  }

  std::string logText() const {
    std::string all;
    for (const auto &entry : saftest::fs::directory_iterator(home() / "logs")) {
      all += saftest::readFile(entry.path());
    }
    return all;
  }

  // A reply that passes every check; each row of KeyReplies changes or removes one member.
  static Json keyData() {
    return {{"keyId", "K1"},          {"decKeyTag", 7},      {"decKeySn", 32},
            {"decKeyAlg", "sm4-ecb"}, {"keyCipher", kHex32}, {"keyHash", kHash64}};
  }

  DevCtx ctx_ = {};
  JwAppInfo app_ = {};
  uint64_t start_ = 0;
};

// Code 200 works as a number or as numeric text, and it needs numeric data, which is kept as text.
// 3001 maps to its own code in either form; other service codes give SAF_ERR_KEY_SERVICE.
// Negative, missing or non-numeric codes (letter O in "2OO") are unparsable.
TEST_F(KmsTest, ReplyEnvelope) {
  struct Case {
    const char *name;
    Json reply;
    uint32_t code;
  } cases[] = {
      {"code 200 as text", {{"code", "200"}, {"msg", "ok"}, {"data", 12}}, 0},
      {"code 200", {{"code", 200}, {"msg", "ok"}, {"data", 12}}, 0},
      {"service code 3001", {{"code", 3001}, {"msg", "x"}, {"data", nullptr}}, SAF_ERR_FILL_KEY_EXHAUSTED},
      {"unmapped service code", {{"code", 9999}, {"msg", "x"}}, SAF_ERR_KEY_SERVICE},
      {"service code as text", {{"code", "3001"}, {"msg", "x"}}, SAF_ERR_FILL_KEY_EXHAUSTED},
      {"negative code", {{"code", -1}, {"msg", "x"}}, SAF_ERR_REPLY_UNPARSABLE},
      {"no code", {{"msg", "x"}, {"data", 12}}, SAF_ERR_REPLY_UNPARSABLE},
      {"code a text of no number", {{"code", "2OO"}, {"msg", "x"}, {"data", 12}}, SAF_ERR_REPLY_UNPARSABLE},
      {"200 without data", {{"code", 200}, {"msg", "ok"}}, SAF_ERR_REPLY_UNPARSABLE},
      {"data no number", {{"code", 200}, {"msg", "ok"}, {"data", "12"}}, SAF_ERR_REPLY_UNPARSABLE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Without clearing, the previous case's canned reply would still answer.
    services().clearFaults();
    canned(kSystemIdPath, c.reply);
    KmsIdResp resp;
    ASSERT_EQ(codeOf(KMS_id(KmsTarget(&ctx_).get(), kToken, &resp)), c.code) << std::hex << Saf_lastError();
    if (c.code == 0) {
      EXPECT_STREQ(resp.id, "12");
    }
  }
}

// Limits: key id up to 127 characters, cipher up to 512 even hex digits, hash exactly 64. The tag
// is any number that fits 32 bits, signed or not, but never text. The slice number must not be
// negative. Unknown algorithm names are accepted.
TEST_F(KmsTest, KeyReplies) {
  struct Case {
    const char *name;
    const char *member;
    Json value;  // null: the member is removed
    uint32_t code;
  } cases[] = {
      {"as sent", "keyId", "K1", 0},
      {"key id of 127 characters", "keyId", std::string(127, 'k'), 0},
      {"key id of 128 characters", "keyId", std::string(128, 'k'), SAF_ERR_REPLY_UNPARSABLE},
      {"cipher of 512 digits", "keyCipher", std::string(512, 'a'), 0},
      {"cipher of 514 digits", "keyCipher", std::string(514, 'a'), SAF_ERR_REPLY_UNPARSABLE},
      {"cipher of an odd number of digits", "keyCipher", std::string(33, 'a'), SAF_ERR_REPLY_UNPARSABLE},
      {"cipher with a non-hex digit", "keyCipher", std::string(31, 'a') + "g", SAF_ERR_REPLY_UNPARSABLE},
      {"hash of 62 digits", "keyHash", std::string(62, 'a'), SAF_ERR_REPLY_UNPARSABLE},
      {"no hash", "keyHash", nullptr, SAF_ERR_REPLY_UNPARSABLE},
      {"tag -1", "decKeyTag", -1, 0},
      {"tag 4294967295", "decKeyTag", 4294967295LL, 0},
      {"tag past 32 bits", "decKeyTag", 4294967296LL, SAF_ERR_REPLY_UNPARSABLE},
      {"tag as text", "decKeyTag", "7", SAF_ERR_REPLY_UNPARSABLE},
      {"negative slice", "decKeySn", -16, SAF_ERR_REPLY_UNPARSABLE},
      {"algorithm xor", "decKeyAlg", "xor", 0},
      {"another algorithm", "decKeyAlg", "aes", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Json data = keyData();
    if (c.value.is_null()) {
      data.erase(c.member);
    } else {
      data[c.member] = c.value;
    }
    services().clearFaults();
    canned(kAddKeyPath, {{"code", 200}, {"msg", "ok"}, {"data", data}});
    KmsKeyResp resp;
    ASSERT_EQ(codeOf(KMS_createKey(KmsTarget(&ctx_).get(), kToken, &app_, "bob", 1, kKmsSessionKey, &resp)), c.code)
        << std::hex << Saf_lastError();
    if (c.code != 0) continue;
    EXPECT_EQ(resp.keyId, data["keyId"].get<std::string>());
    EXPECT_EQ(resp.decKeySn, 32u);
    // The tag is kept as 32 unsigned bits and as the decimal text sent: -1 gives 0xFFFFFFFF and
    // "-1".
    EXPECT_EQ(resp.tag, static_cast<uint32_t>(data["decKeyTag"].get<int64_t>()));
    EXPECT_EQ(resp.decKeyTag, std::to_string(data["decKeyTag"].get<int64_t>()));
    // Two hex digits per byte: 512 digits give 256.
    EXPECT_EQ(resp.cipherLen, data["keyCipher"].get<std::string>().size() / 2);
    EXPECT_EQ(resp.keyHash[1], 0x11);
    EXPECT_EQ(resp.decKeyAlg, alg_map(data["decKeyAlg"].get<std::string>().c_str()));
  }
  // Logged by the "no hash" row.
  EXPECT_NE(logText().find("dax session key resp missing item keyHash"), std::string::npos);
  EXPECT_EQ(alg_map("sm2"), 0x00020400u);
  EXPECT_EQ(alg_map("sm4-ecb"), 0x00000401u);
  EXPECT_EQ(alg_map("sm4-cbc"), 0x00000402u);
  EXPECT_EQ(alg_map("xor"), 0x00001000u);
  // Names match case-sensitively: upper-case text maps to the unknown value.
  EXPECT_EQ(alg_map("SM4-ECB"), kKmsAlgUnknown);

  services().clearFaults();
  canned(kQueryKeyPath, {{"code", 200}, {"data", keyData()}});
  KmsKeyResp resp;
  // A reply without "msg" is refused even with code 200 and valid data, and the omission is
  // logged.
  EXPECT_EQ(codeOf(KMS_queryKey(KmsTarget(&ctx_).get(), kToken, "K1", kKmsSessionKey, &resp)),
            SAF_ERR_REPLY_UNPARSABLE);
  EXPECT_NE(logText().find("apply key resp missing msg"), std::string::npos);
}

// The key tag is text within the signed or unsigned 32-bit range; "12ab", 2^32, a number, and
// empty text are refused. randomB must be 32 digits. The second step also checks macBA's length
// and requires "expire".
TEST_F(KmsTest, LoginReplies) {
  Json first = {{"keyTag", "12"}, {"keySn", 16}, {"randomB", kHex32}};
  Json second = {{"keyTag", "12"},    {"accessToken", "tok"}, {"randomB", kHex32},
                 {"randomA", kHex32}, {"expire", 7200},       {"macBA", kHex32}};
  struct Case {
    const char *name;
    bool secondStep;
    const char *member;
    Json value;
    uint32_t code;
  } cases[] = {
      {"first step", false, "keySn", 16, 0},
      {"tag of the highest u32", false, "keyTag", "4294967295", 0},
      {"tag of the lowest i32", false, "keyTag", "-2147483648", 0},
      {"tag 12ab", false, "keyTag", "12ab", SAF_ERR_REPLY_UNPARSABLE},
      {"tag past 32 bits", false, "keyTag", "4294967296", SAF_ERR_REPLY_UNPARSABLE},
      {"tag as a number", false, "keyTag", 12, SAF_ERR_REPLY_UNPARSABLE},
      {"empty tag", false, "keyTag", "", SAF_ERR_REPLY_UNPARSABLE},
      {"randomB of 31 digits", false, "randomB", std::string(kHex32).substr(1), SAF_ERR_REPLY_UNPARSABLE},
      {"second step", true, "expire", 7200, 0},
      {"macBA of 30 digits", true, "macBA", std::string(30, 'a'), SAF_ERR_REPLY_UNPARSABLE},
      {"no expire", true, "expire", nullptr, SAF_ERR_REPLY_UNPARSABLE},
      {"tag 12ab", true, "keyTag", "12ab", SAF_ERR_REPLY_UNPARSABLE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Json data = c.secondStep ? second : first;
    if (c.value.is_null()) {
      data.erase(c.member);
    } else {
      data[c.member] = c.value;
    }
    services().clearFaults();
    canned(c.secondStep ? kAuth2Path : kAuth1Path, {{"code", 200}, {"msg", "ok"}, {"data", data}});
    KmsAuth1Resp one;
    KmsAuth2Resp two;
    uint8_t random[16] = {};
    bool ok = c.secondStep ? KMS_auth2(KmsTarget(&ctx_).get(), &app_, kHex32, random, random, &one, &two)
                           : KMS_auth1(KmsTarget(&ctx_).get(), &app_, kHex32, &one);
    ASSERT_EQ(codeOf(ok), c.code) << std::hex << Saf_lastError();
    // Only first-step fields are read back.
    if (c.code != 0 || c.secondStep) continue;
    uint32_t tag = 0;
    // The expected tag comes from the same parser, e.g. "-2147483648" gives 0x80000000.
    ASSERT_TRUE(KMS_parseTag(data["keyTag"].get<std::string>().c_str(), &tag));
    EXPECT_EQ(one.tag, tag);
    EXPECT_EQ(one.keySn, 16u);
    EXPECT_EQ(one.randomB[15], 0x0f);
  }
  uint32_t tag = 0;
  ASSERT_TRUE(KMS_parseTag("-1", &tag));
  EXPECT_EQ(tag, 0xFFFFFFFFu);

  // A reply that long never passes the transport's 1023 bytes; the parser
  // still keeps the token inside its field.
  for (size_t length : {1023u, 1024u}) {
    Json data = second;
    data["accessToken"] = std::string(length, 't');
    Json reply = {{"code", 200}, {"msg", "ok"}, {"data", data}};
    JsonPtr parsed(json_loads(reply.dump().c_str(), 0, nullptr));
    KmsAuth2Resp two;
    // A 1023-character token is kept; 1024 is refused.
    EXPECT_EQ(KMS_parseAuth2Resp(parsed.get(), &two), length == 1023) << length;
  }
}

// dataSource is text: "1" and "2" are kept and "3" becomes 0. A trailing / is stripped from the
// URL. A numeric source, a missing URL, or non-object data are refused.
TEST_F(KmsTest, KeyAddressReplies) {
  const std::string kms = services().url("kms");
  struct Case {
    const char *name;
    Json data;
    uint32_t code;
    const char *url;
    int32_t source;
  } cases[] = {
      {"source 2", {{"kmsUrl", "https://k.test:1"}, {"dataSource", "2"}}, 0, "https://k.test:1", 2},
      {"source 3", {{"kmsUrl", "https://k.test:1"}, {"dataSource", "3"}}, 0, "https://k.test:1", 0},
      {"url ending in /", {{"kmsUrl", "https://k.test:1/"}, {"dataSource", "1"}}, 0, "https://k.test:1", 1},
      {"source as a number", {{"kmsUrl", "https://k.test:1"}, {"dataSource", 1}}, SAF_ERR_REPLY_UNPARSABLE, "", 0},
      {"no url", {{"dataSource", "1"}}, SAF_ERR_REPLY_UNPARSABLE, "", 0},
      {"data no object", "https://k.test:1", SAF_ERR_REPLY_UNPARSABLE, "", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    services().clearFaults();
    canned(kQdnsPath, {{"code", 200}, {"msg", "success"}, {"data", c.data}});
    KmsQdnsResp resp;
    ASSERT_EQ(codeOf(KMS_qdns(kSerial, &resp)), c.code) << std::hex << Saf_lastError();
    if (c.code != 0) continue;
    EXPECT_STREQ(resp.kmsUrl, c.url);
    EXPECT_EQ(resp.dataSource, c.source);
  }
  // Logged by the "source as a number" row.
  EXPECT_NE(logText().find("dataSource is missing or not a string"), std::string::npos);
}

// Every key-service path answers 3001, so each call fails after sending. Only the request bodies
// are checked.
TEST_F(KmsTest, RequestBodies) {
  std::snprintf(saf_cfg.pull_account, sizeof saf_cfg.pull_account, "alice@example.com");
  std::snprintf(saf_cfg.pull_app_id, sizeof saf_cfg.pull_app_id, "app-7");
  // The expected body carries exactly the 64 characters, so the field is bounded by its size, not
  // by a NUL.
  saftest::setText(app_.account, std::string(64, 'a'));  // the caller's field may lack its NUL
  for (const char *path : {kAuth1Path, kAuth2Path, kAddKeyPath, kQueryKeyPath, kSystemIdPath, kKmsInfoPath}) {
    canned(path, {{"code", 3001}, {"msg", "x"}});
  }
  KmsQdnsResp address;
  KmsAuth1Resp one = {};
  KmsAuth2Resp two;
  KmsKeyResp key;
  KmsIdResp id;
  SPM_SOURCE_INFO info;
  uint8_t randomA[16], mac[16];
  // Distinct bytes (a0..af, 10..1f) make their hex forms in the body recognisable.
  for (int i = 0; i < 16; ++i) randomA[i] = static_cast<uint8_t>(0xA0 + i), mac[i] = static_cast<uint8_t>(0x10 + i);
  one.randomB[0] = 0xBE;
  one.keySn = 48;
  ASSERT_TRUE(KMS_qdns(kSerial, &address));
  // An empty serial sends the configured pull account and app id instead of spmId.
  ASSERT_TRUE(KMS_qdns("", &address));
  KMS_auth1(KmsTarget(&ctx_).get(), &app_, kHex32, &one);
  KMS_auth2(KmsTarget(&ctx_).get(), &app_, kHex32, randomA, mac, &one, &two);
  KMS_createKey(KmsTarget(&ctx_).get(), kToken, &app_, "bob", 5, kKmsGroupKey, &key);
  KMS_queryKey(KmsTarget(&ctx_).get(), kToken, "K9", kKmsSessionKey, &key);
  KMS_id(KmsTarget(&ctx_).get(), kToken, &id);
  EXPECT_EQ(KMS_GetSPMSourceInfo(kToken, KmsTarget(&ctx_).get(), &info), SAF_ERR_FAIL);
  saf_cfg.spm_type = SAF_SPM_USB_KEY;
  ASSERT_TRUE(KMS_qdns("HW00000001", &address));
  // With hardware type, an empty serial is refused before anything is sent, so it adds no journal
  // entry.
  EXPECT_EQ(codeOf(KMS_qdns("", &address)), SAF_ERR_NOT_INITIALIZED);

  const std::string account(64, 'a');
  struct Expect {
    const char *path;
    Ordered body;  // members in order, with their values
    bool token;
  } expected[] = {
      {kQdnsPath, {{"spmId", kSerial}, {"type", 2}}, false},
      {kQdnsPath, {{"account", "alice@example.com"}, {"appId", "app-7"}, {"type", 2}}, false},
      {kAuth1Path,
       {{"requestSn", kHex32}, {"spmId", kSerial}, {"account", account}, {"appId", "app-7"}, {"spmType", 6}},
       false},
      {kAuth2Path,
       {{"requestSn", kHex32},
        {"spmId", kSerial},
        {"account", account},
        {"appId", "app-7"},
        {"randomA", "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"},
        {"macAB", "101112131415161718191a1b1c1d1e1f"},
        {"randomB", "be000000000000000000000000000000"},
        {"keySn", 48},
        {"spmType", 6},
        {"firstLoginFlag", true}},
       false},
      {kAddKeyPath,
       {{"spmId", kSerial},
        {"keyLength", 16},
        {"algorithm", 3},
        {"calcMode", 1},
        {"accounts", {"bob"}},
        {"accountType", 1},
        {"auth", 5},
        {"appId", "app-7"},
        {"keyType", 2},
        {"spmType", 6}},
       true},
      {kQueryKeyPath, {{"spmId", kSerial}, {"keyId", "K9"}, {"keyType", 1}}, true},
      {kSystemIdPath, nullptr, true},
      {kKmsInfoPath, {{"spmId", kSerial}}, true},
      {kQdnsPath, {{"spmId", "HW00000001"}}, false},
  };
  // The key service's requests follow one key-address lookup, which the
  // first of them made.
  std::vector<Json> entries;
  for (const Json &entry : requests()) entries.push_back(entry);
  // Ten expected bodies plus one lookup made inside the first key-service call; the later calls
  // reuse its cached address.
  ASSERT_EQ(entries.size(), std::size(expected) + 1);
  entries.erase(entries.begin() + 2);  // getServ's own lookup before the first step
  for (size_t i = 0; i < std::size(expected); ++i) {
    const Expect &e = expected[i];
    const Json &entry = entries[i];
    SCOPED_TRACE(e.path);
    EXPECT_EQ(entry["path"], e.path);
    if (e.body.is_null()) {
      EXPECT_EQ(entry["method"], "GET");
    } else {
      EXPECT_EQ(entry["method"], "POST");
      Ordered body = Ordered::parse(entry["body"].get<std::string>());
      std::vector<std::string> names, types, wantNames, wantTypes;
      for (const auto &[name, value] : body.items()) names.push_back(name), types.push_back(typeOf(value));
      for (const auto &[name, value] : e.body.items()) wantNames.push_back(name), wantTypes.push_back(typeOf(value));
      EXPECT_EQ(names, wantNames);
      // Names and types are compared in order first, so a reordered or retyped member is reported
      // plainly before the full comparison.
      EXPECT_EQ(types, wantTypes);
      EXPECT_EQ(body, e.body);
    }
    // Only calls made with a token carry it as Authorization; the others must have none.
    EXPECT_EQ(saftest::header(entry, "Authorization"), e.token ? kToken : "");
  }
}

TEST_F(KmsTest, MediumInformation) {
  // A non-ASCII name must come back byte for byte.
  Json data = {{"kmsId", "kms-1"}, {"kmsName", "东区密服"}, {"regionCode", "310000"}};
  canned(kKmsInfoPath, {{"code", 200}, {"msg", "ok"}, {"data", data}});
  SPM_SOURCE_INFO info;
  ASSERT_EQ(KMS_GetSPMSourceInfo(kToken, KmsTarget(&ctx_).get(), &info), SAF_OK);
  EXPECT_STREQ(info.kmsId, "kms-1");
  EXPECT_STREQ(info.kmsName, "东区密服");
  EXPECT_STREQ(info.regionCode, "310000");

  for (Json bad : {Json{{"kmsId", "kms-1"}, {"kmsName", "n"}},
                   Json{{"kmsId", "kms-1"}, {"kmsName", std::string(128, 'n')}, {"regionCode", "1"}}}) {
    services().clearFaults();
    canned(kKmsInfoPath, {{"code", 200}, {"msg", "ok"}, {"data", bad}});
    EXPECT_EQ(KMS_GetSPMSourceInfo(kToken, KmsTarget(&ctx_).get(), &info), SAF_ERR_FAIL) << bad.dump();
    // A refused reply leaves info with nothing of the data, not even its valid kmsId.
    EXPECT_STREQ(info.kmsId, "") << "nothing of a refused reply is kept";
  }
}

TEST_F(KmsTest, RejoinFetchesTheKeyAddressAgain) {
  char out[256];
  ASSERT_NE(queryQdns(kSerial, out, sizeof out), nullptr);
  EXPECT_EQ(out, services().url("kms"));
  services().config({{"kmsUrl", "https://rejoined.test:9"}});

  // rejoinQdns fetches again only when the last error is kKmsRejoin. It replaces the cached entry
  // and leaves that error in place.
  Saf_fail(kKmsRejoin);
  rejoinQdns(ctx_.serial);
  EXPECT_EQ(Saf_lastError(), kKmsRejoin) << "the request still fails";
  EXPECT_EQ(sent(kQdnsPath).size(), 2u);
  ASSERT_NE(queryQdns(kSerial, out, sizeof out), nullptr);
  EXPECT_STREQ(out, "https://rejoined.test:9") << "the entry was replaced";
  // The next lookup is served from the replaced entry, so nothing more is sent.
  EXPECT_EQ(sent(kQdnsPath).size(), 2u);

  Saf_fail(SAF_ERR_KEY_SERVICE);
  rejoinQdns(ctx_.serial);
  EXPECT_EQ(sent(kQdnsPath).size(), 2u) << "any other code leaves the entry";
}

TEST_F(KmsTest, OneLookupPerSession) {
  canned(kSystemIdPath, {{"code", 200}, {"msg", "ok"}, {"data", 1}});
  KmsIdResp id;
  ASSERT_TRUE(KMS_id(KmsTarget(&ctx_).get(), kToken, &id));
  ASSERT_TRUE(KMS_id(KmsTarget(&ctx_).get(), kToken, &id));
  EXPECT_EQ(sent(kQdnsPath).size(), 1u);
  EXPECT_EQ(sent(kSystemIdPath).size(), 2u);
  // Only clearing the map forces a new lookup; within one session a serial is looked up once.
  freeQdnsMap();  // what SAF_Finalize does
  ASSERT_TRUE(KMS_id(KmsTarget(&ctx_).get(), kToken, &id));
  EXPECT_EQ(sent(kQdnsPath).size(), 2u);
}

TEST_F(KmsTest, ConfigAddressIsTheFallback) {
  canned(kSystemIdPath, {{"code", 200}, {"msg", "ok"}, {"data", 1}});
  std::snprintf(ctx_.serverUrl, sizeof ctx_.serverUrl, "%s/", services().url("kms").c_str());
  KmsIdResp id;

  // An empty address is never cached: each request asks again.
  services().config({{"kmsUrl", ""}});
  ASSERT_TRUE(KMS_id(KmsTarget(&ctx_).get(), kToken, &id)) << std::hex << Saf_lastError();
  ASSERT_TRUE(KMS_id(KmsTarget(&ctx_).get(), kToken, &id));
  EXPECT_EQ(sent(kQdnsPath).size(), 2u);

  // A key-address service that cannot be reached.
  setQdnsUrl("https://127.0.0.1:1");
  ASSERT_TRUE(KMS_id(KmsTarget(&ctx_).get(), kToken, &id));
  std::vector<Json> ids = sent(kSystemIdPath);
  ASSERT_EQ(ids.size(), 3u) << "the config address, without its trailing /";

  ctx_.serverUrl[0] = '\0';
  // With neither an address from the lookup nor a configured one, the call fails with
  // SAF_ERR_NETWORK.
  EXPECT_EQ(codeOf(KMS_id(KmsTarget(&ctx_).get(), kToken, &id)), SAF_ERR_NETWORK) << "neither gives an address";
}

TEST_F(KmsTest, HardwareAddresses) {
  saf_cfg.spm_type = SAF_SPM_USB_KEY;
  char out[256];
  ctx_.serial[0] = '\0';
  std::snprintf(ctx_.serverUrl, sizeof ctx_.serverUrl, "https://config.test:1/");
  // A hardware type with no serial skips the lookup and uses the configured address, stripped of
  // its /.
  ASSERT_NE(getServ(&ctx_, out, sizeof out), nullptr);
  EXPECT_STREQ(out, "https://config.test:1");
  EXPECT_EQ(Saf_lastError(), SAF_ERR_NO_DEVICE) << "the lookup's code stays";
  EXPECT_TRUE(sent(kQdnsPath).empty());

  std::snprintf(ctx_.serial, sizeof ctx_.serial, "HW00000001");
  services().config({{"kmsUrl", "https://legacy-gw.lan:8443/x"}});
  struct Case {
    const char *name;
    const char *app;
    bool rule;
    const char *address;
  } cases[] = {
      {"rule off", "QuantumAppX", false, "https://legacy-gw.lan:8443/x"},
      {"another application", "DaxKmsApp", true, "https://legacy-gw.lan:8443/x"},
      {"legacy gateway", "QuantumAppX", true, "https://gw.test:9443/protol-gateway"},
  };
  // The gateway address replaces the looked-up one only when both rule globals are set and the
  // application name is the one in the third row.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::snprintf(qdns_legacy_gateway, sizeof qdns_legacy_gateway, "%s", c.rule ? "legacy-gw.lan:8443" : "");
    std::snprintf(qdns_gateway_url, sizeof qdns_gateway_url, "%s", c.rule ? "https://gw.test:9443/protol-gateway" : "");
    std::snprintf(ctx_.appName, sizeof ctx_.appName, "%s", c.app);
    ASSERT_NE(getServ(&ctx_, out, sizeof out), nullptr) << std::hex << Saf_lastError();
    EXPECT_STREQ(out, c.address);
  }
  EXPECT_EQ(sent(kQdnsPath).size(), 1u) << "cached under the serial";
  // Eight bytes cannot hold the address, so the lookup reports SAF_ERR_BUFFER_TOO_SMALL.
  EXPECT_EQ(queryQdns("HW00000002", out, 8), nullptr);
  EXPECT_EQ(Saf_lastError(), SAF_ERR_BUFFER_TOO_SMALL) << "another serial, its own entry";
}

}  // namespace
