// Keys and data on the real stack: the key service's faults on a key
// request, the key service's peer rule, every data operation against
// OpenSSL under the key bytes the stand-in issued, the MAC record, the
// one-call key exports between two accounts, the registration location,
// and no secret in any log.
#include "WujSettings.h"
#include "sm4_oracle.h"
#include "wuj_service_fixture.h"

namespace wuj_service {
namespace {

// The data exports encrypt under this IV; each OpenSSL comparison below uses it to match their
// output.
const oracle::Bytes kFixedIv = oracle::fromHex(WUJ_FIXED_IV_HEX);

// A key request the key service answers with a fault, and the client code.
struct KeyFault {
  const char *name;
  // Whatever path a rule names is overwritten before the fault is added.
  Json rule;  // without "path": always sessionKey/add
  int code;
};

// Each KeyFault runs as its own instance, named after its name field.
class WujKeyFaultTest : public WujServiceTest, public ::testing::WithParamInterface<KeyFault> {};

TEST_P(WujKeyFaultTest, GivesItsClientCode) {
  ASSERT_NO_FATAL_FAILURE(startAs(kAccountA));
  Json rule = GetParam().rule;
  rule["path"] = kAddKeyPath;
  // The fault is added after startAs, so the session start is not affected by it.
  services().addFault(rule);
  // 129 bytes leave room for a 128-character id and its terminator.
  char keyId[129] = {};
  KEYHANDLE handle = nullptr;
  EXPECT_EQ(Wuj_CreateSessionKey(const_cast<char *>(kAccountB), keyId, &handle), GetParam().code);
  // The test expects this next request to succeed, so the fault must affect only the one request
  // before it.
  auto [id, key] = createKey(kAccountB);
  EXPECT_FALSE(id.empty()) << "the next request works";
  // The return value is ignored; this only releases the handle before TearDown.
  Wuj_DestroyKey(key);
}

// Builds a rule of the form {"kind":"code","params":{"value":value}}, which makes the service
// answer with that code.
Json serviceCode(int value) { return {{"kind", "code"}, {"params", {{"value", value}}}}; }

INSTANTIATE_TEST_SUITE_P(
    SessionKeyAdd, WujKeyFaultTest,
    ::testing::Values(KeyFault{"TokenRefused", serviceCode(2005), WUJ_ERR_TOKEN},
                      KeyFault{"NotActivated", serviceCode(2022), WUJ_ERR_KMS_NOT_ACTIVATED},
                      KeyFault{"SystemError", serviceCode(500), WUJ_ERR_KMS_SYSTEM},
                      KeyFault{"UnknownCode", serviceCode(9999), WUJ_ERR_KMS_OTHER},
                      KeyFault{"NoKeyHash",
                               {{"kind", "drop_member"}, {"params", {{"path", "data.keyHash"}}}},
                               WUJ_ERR_REPLY_UNPARSABLE},
                      KeyFault{"Truncated", {{"kind", "truncate"}}, WUJ_ERR_NETWORK},
                      KeyFault{"Slow", {{"kind", "delay"}, {"params", {{"ms", 11000}}}}, WUJ_ERR_NETWORK_TIMEOUT},
                      KeyFault{"BadKeyHash", {{"kind", "bad_key_hash"}}, WUJ_ERR_FAIL}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(WujServiceTest, AnAccountCannotQueryAKeyMadeForOthers) {
  ASSERT_NO_FATAL_FAILURE(startAs(kAccountA));
  auto [keyId, handle] = createKey("account-c");
  // Destroying the handle only releases it on this side; B's query still reaches the key service
  // by id and is refused there.
  Wuj_DestroyKey(handle);
  // The session of A is ended before B's startAs because Wuj_Init is called again for the new
  // account.
  ASSERT_EQ(Wuj_DeInit(), WUJ_OK);

  ASSERT_NO_FATAL_FAILURE(startAs(kAccountB));
  KEYHANDLE queried = nullptr;
  EXPECT_EQ(Wuj_QuerySessionKey(keyId.data(), &queried), WUJ_ERR_NO_PERMISSION);
}

// One mode of Wuj_Encrypt and the OpenSSL operation it must equal.
struct Mode {
  // The mode bits, read from the cases below: 0x10 selects CBC and 0x01 selects padding, so 0x11
  // is padded CBC and 0x00 is unpadded ECB.
  int mode;
  bool cbc, padding;
};

TEST_F(WujServiceTest, EncryptAndDecryptAreSm4UnderTheIssuedKey) {
  ASSERT_NO_FATAL_FAILURE(startAs(kAccountA));
  auto [keyId, handle] = createKey(kAccountA);
  const oracle::Bytes key = keyOf(keyId);
  for (const Mode m :
       {Mode{0x11, true, true}, Mode{0x01, false, true}, Mode{0x10, true, false}, Mode{0x00, false, false}}) {
    for (const oracle::Bytes &plain : {oracle::pattern(32, 7), oracle::Bytes{'Q', 'K', 'D'}}) {
      // Unpadded modes need a multiple of 16 bytes, so the 3-byte input runs only under 0x11 and
      // 0x01.
      if (!m.padding && plain.size() % 16 != 0) continue;
      SCOPED_TRACE(testing::Message() << "mode " << std::hex << m.mode << std::dec << ", " << plain.size() << " bytes");
      // Padding adds at most one block: 32 bytes become 48, and 3 bytes become 16.
      oracle::Bytes in = plain, out(plain.size() + 16);
      uint32_t outLen = static_cast<uint32_t>(out.size());
      ASSERT_EQ(Wuj_Encrypt(handle, m.mode, in.data(), static_cast<uint32_t>(in.size()), out.data(), &outLen), WUJ_OK);
      // The export reports the real ciphertext length in outLen, so out is cut to that before the
      // comparison.
      out.resize(outLen);
      EXPECT_EQ(out, oracle::sm4(true, m.cbc, key, kFixedIv, plain, m.padding));

      // Decryption is given a buffer as long as the ciphertext, which covers the plaintext in
      // every mode.
      oracle::Bytes back(out.size());
      uint32_t backLen = static_cast<uint32_t>(back.size());
      ASSERT_EQ(Wuj_Decrypt(handle, m.mode, out.data(), outLen, back.data(), &backLen), WUJ_OK);
      back.resize(backLen);
      EXPECT_EQ(back, plain);
    }
  }
  EXPECT_EQ(Wuj_DestroyKey(handle), WUJ_OK);
}

TEST_F(WujServiceTest, EncryptionWithAFactorIsSm4UnderTheKeyXorTheFactor) {
  ASSERT_NO_FATAL_FAILURE(startAs(kAccountA));
  auto [keyId, handle] = createKey(kAccountA);
  oracle::Bytes factor = oracle::pattern(16, 3), mixed = keyOf(keyId);
  // Only the first 16 bytes are mixed, so the export must use each factor byte XORed into the
  // matching key byte.
  for (size_t i = 0; i < 16; ++i) mixed[i] ^= factor[i];
  // 45 bytes is not a block multiple, so padded CBC yields 48 bytes.
  const oracle::Bytes plain = oracle::pattern(45, 9);
  oracle::Bytes in = plain, out(plain.size() + 16);
  uint32_t outLen = static_cast<uint32_t>(out.size());
  ASSERT_EQ(
      Wuj_DoEncrypt(handle, factor.data(), 0x11, in.data(), static_cast<uint32_t>(in.size()), out.data(), &outLen),
      WUJ_OK);
  out.resize(outLen);
  EXPECT_EQ(out, oracle::sm4(true, true, mixed, kFixedIv, plain, true));
  oracle::Bytes back(out.size());
  uint32_t backLen = static_cast<uint32_t>(back.size());
  ASSERT_EQ(Wuj_DoDecrypt(handle, factor.data(), 0x11, out.data(), outLen, back.data(), &backLen), WUJ_OK);
  back.resize(backLen);
  EXPECT_EQ(back, plain);
  Wuj_DestroyKey(handle);
}

TEST_F(WujServiceTest, TheMacRecordNamesItsKeyAndHoldsTheLastCbcBlock) {
  ASSERT_NO_FATAL_FAILURE(startAs(kAccountA));
  oracle::Bytes data = oracle::pattern(50, 5);
  uint8_t record[WUJ_MAC_DATA_LEN + 8] = {};
  uint32_t recordLen = sizeof record;
  ASSERT_EQ(Wuj_GenMacData(const_cast<char *>(kAccountA), data.data(), static_cast<uint32_t>(data.size()), record,
                           &recordLen),
            WUJ_OK);
  EXPECT_EQ(recordLen, WUJ_MAC_DATA_LEN);
  // The key id fills the first 128 bytes, zero-terminated when shorter; strnlen stops at 128 when
  // it is not.
  const std::string keyId(reinterpret_cast<const char *>(record), strnlen(reinterpret_cast<const char *>(record), 128));
  const oracle::Bytes calMacIv = oracle::fromHex(services().info()["calMacIv"].get<std::string>());
  // The 50 bytes are padded to 64, so the last CBC block is bytes 48 to 63, under calMacIv and not
  // the fixed IV.
  const oracle::Bytes cbc = oracle::sm4(true, true, keyOf(keyId), calMacIv, data, true);
  // The MAC is stored right after the 128-byte id field.
  EXPECT_EQ(bytesOf(record + 128, 16), oracle::Bytes(cbc.end() - 16, cbc.end()));

  EXPECT_EQ(Wuj_VerifyMacData(record, WUJ_MAC_DATA_LEN, data.data(), static_cast<uint32_t>(data.size())), WUJ_OK);
  // A single flipped bit in byte 17 must make the MAC check fail.
  data[17] ^= 0x04;
  EXPECT_EQ(Wuj_VerifyMacData(record, WUJ_MAC_DATA_LEN, data.data(), static_cast<uint32_t>(data.size())), WUJ_ERR_FAIL);
}

// The one-call exports: what A encrypts for B (a session key) or for a
// group, B decrypts in a session of its own.
TEST_F(WujServiceTest, OneCallEncryptionOpensForThePeer) {
  const oracle::Bytes plain = oracle::pattern(77, 11);
  struct Sealed {
    oracle::Bytes data;
    std::string keyId;
  } session, group;
  ASSERT_NO_FATAL_FAILURE(startAs(kAccountA));
  // The same plaintext is encrypted once for B with a session key and once for "group-1" with a
  // group key.
  for (Sealed *s : {&session, &group}) {
    oracle::Bytes in = plain;
    s->data.resize(plain.size() + 16);
    uint32_t len = static_cast<uint32_t>(s->data.size());
    char keyId[129] = {};
    const int r = s == &session ? Wuj_SessionKeyEncrypt(const_cast<char *>(kAccountB), in.data(),
                                                        static_cast<uint32_t>(in.size()), s->data.data(), &len, keyId)
                                : Wuj_GroupKeyEncrypt(const_cast<char *>("group-1"), in.data(),
                                                      static_cast<uint32_t>(in.size()), s->data.data(), &len, keyId);
    ASSERT_EQ(r, WUJ_OK);
    s->data.resize(len);
    s->keyId = keyId;
    // Each one-call export is expected to equal padded SM4-CBC under the fixed IV and the key the
    // service issued for the returned id.
    EXPECT_EQ(s->data, oracle::sm4(true, true, keyOf(keyId), kFixedIv, plain, true));
  }
  // B must decrypt in a session of its own, so A's session ends first.
  ASSERT_EQ(Wuj_DeInit(), WUJ_OK);

  ASSERT_NO_FATAL_FAILURE(startAs(kAccountB));
  for (Sealed *s : {&session, &group}) {
    oracle::Bytes out(s->data.size());
    uint32_t len = static_cast<uint32_t>(out.size());
    // The decrypt exports get only the key id, so they must fetch the key as B.
    const int r = s == &session ? Wuj_SessionKeyDecrypt(s->keyId.data(), s->data.data(),
                                                        static_cast<uint32_t>(s->data.size()), out.data(), &len)
                                : Wuj_GroupKeyDecrypt(s->keyId.data(), s->data.data(),
                                                      static_cast<uint32_t>(s->data.size()), out.data(), &len);
    ASSERT_EQ(r, WUJ_OK);
    out.resize(len);
    EXPECT_EQ(out, plain);
  }
}

TEST_F(WujServiceTest, TheRegistrationLocationIsTheKeyServicesAndLeavesTheGapAlone) {
  // std::string reads each field only up to its first zero byte, so these exact comparisons
  // require the export to end each string within its field.
  const std::string id(63, 'i'), name(127, 'n'), region(63, 'r');
  services().config({{"kmsInfo", {{"kmsId", id}, {"kmsName", name}, {"regionCode", region}}}});
  ASSERT_NO_FATAL_FAILURE(startAs(kAccountA));
  LOCATION_INFO info;
  // The 0x5A fill shows which bytes the export writes; the reserved bytes must still hold it
  // afterwards.
  std::memset(&info, 0x5A, sizeof info);
  ASSERT_EQ(Wuj_GetSpmRegistLocation(&info), WUJ_OK);
  EXPECT_EQ(std::string(info.kmsId), id);
  EXPECT_EQ(std::string(info.kmsName), name);
  EXPECT_EQ(std::string(info.regionCode), region);
  EXPECT_EQ(bytesOf(reinterpret_cast<const uint8_t *>(info.reserved), sizeof info.reserved),
            oracle::Bytes(sizeof info.reserved, 0x5A));
}

// After a session that logged in, made keys and used them, none of the
// three libraries' logs holds the PIN, the access token or a key.
TEST_F(WujServiceTest, NoLogHoldsASecret) {
  // The HOME path is kept because the log files are searched under it.
  const fs::path own = become(kAccountA);
  ASSERT_EQ(start(kAccountA), WUJ_OK);
  auto [keyId, handle] = createKey(kAccountB);
  oracle::Bytes in(32, 1), out(48);
  uint32_t outLen = static_cast<uint32_t>(out.size());
  EXPECT_EQ(Wuj_Encrypt(handle, 0x11, in.data(), 32, out.data(), &outLen), WUJ_OK);
  Wuj_DestroyKey(handle);
  EXPECT_EQ(Wuj_DeInit(), WUJ_OK);

  // The access token is what the key requests carried in Authorization.
  std::vector<std::string> secrets = {WUJ_DEFAULT_PIN, oracle::toHex(keyOf(keyId))};
  const Json journal = services().journal();
  // Every Authorization header sent to sessionKey/add is added to the secrets.
  for (const Json &entry : journal["entries"])
    if (entry["path"] == kAddKeyPath && entry["headers"].contains("Authorization"))
      secrets.push_back(entry["headers"]["Authorization"].get<std::string>());
  // More than the two fixed secrets means at least one token was found, so the scan has it to look
  // for.
  ASSERT_GT(secrets.size(), 2u) << "the journal shows the access token";

  size_t logs = 0;
  for (const auto &entry : fs::recursive_directory_iterator(own)) {
    const std::string file = entry.path().filename().string();
    // Only files whose names begin with one of the three log prefixes are scanned.
    if (file.rfind("kelvo_xj_sdk.log", 0) != 0 && file.rfind("kelvo_saf_sdk", 0) != 0 &&
        file.rfind("kelvo_skf_sdk", 0) != 0)
      continue;
    ++logs;
    std::string text = kelvo_test::readFile(entry.path().string());
    // Both the log text and the secrets are lowercased, so a hex key matches whatever letter case
    // it was logged in.
    for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // secret is taken by value, so lowercasing it leaves the list unchanged.
    for (std::string secret : secrets) {
      for (char &c : secret) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      EXPECT_EQ(text.find(secret), std::string::npos) << entry.path() << " holds " << secret;
    }
  }
  // At least three log files must have been scanned, so the search was not run over nothing.
  EXPECT_GE(logs, 3u);
}

}  // namespace
}  // namespace wuj_service
