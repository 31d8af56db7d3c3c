// The SAF adapter on the fake SAF library: the records it builds, what it
// passes on, the adapter lock, the login token and the device handlers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "CacheCenter.h"
#include "SafApi/SafApiHelper.h"
#include "Singleton.h"
#include "fake_saf.h"
#include "temp_home.h"

namespace {

// Reads a NUL-padded text slot of a record: at most size bytes from offset, stopping at the first
// zero. A full slot without a terminator therefore still reads only its own bytes.
std::string field(const fake_saf::Bytes &record, size_t offset, size_t size) {
  const char *p = reinterpret_cast<const char *>(record.data()) + offset;
  return std::string(p, strnlen(p, size));
}

class SafAdapter : public ::testing::Test {
 protected:
  // Each test starts from a reset fake and from empty device and app caches, which live in the
  // process-wide CCacheCenter singleton and would otherwise carry over between tests.
  void SetUp() override {
    fake_saf::reset();
    std::strcpy(info.account, "user@example");
    std::strcpy(info.appID, "app1");
    std::strcpy(info.pin, "12345678");
    // authCode is filled with 'K' except its last byte, which stays zero from the
    // value-initialised info and ends the string.
    std::memset(info.authCode, 'K', sizeof(info.authCode) - 1);
    cache().clearUkeyStatus();
    cache().clearAppCache();
  }

  static CCacheCenter &cache() { return Singleton<CCacheCenter>::Instance(); }

  // A logged-in token from the fake.
  void *login(CSafApiHelper &saf, Token &token) {
    // Logs in through the adapter with zeroed app and auth records and a 1024-byte capacity. The
    // returned handle is what later calls pass as the token.
    JwAppInfo app{};
    JwAuthInfo auth{};
    u32 len = 1024;
    EXPECT_EQ(saf.jwLogin(&app, &auth, token, &len), SAF_OK);
    return token.handle();
  }

  // Built before each test body, so every test runs under a fresh temporary HOME that is restored
  // when the fixture is destroyed.
  TempHome home;
  APP_INFO info{};
};

TEST_F(SafAdapter, InitializeBuildsTheStartRecord) {
  // Overrides the temporary HOME for this test only; the fixture's TempHome restores the earlier
  // value afterwards.
  setenv("HOME", "/Users/a", 1);
  CSafApiHelper saf;
  ASSERT_EQ(saf.initialize(&info, 6, "https://127.0.0.1:8443"), SAF_OK);
  EXPECT_TRUE(saf.isStarted());
  auto calls = fake_saf::calls("SAF_Initialize");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].values.at("spmType"), 6u);
  // The start record is three 256-byte slots: the logs folder at 0, the data folder at 256 and the
  // server URL at 512, 768 bytes in all. A zero at byte 767 shows that the last slot is
  // terminated.
  const auto &config = calls[0].bytes.at("config");
  EXPECT_EQ(field(config, 0, 256), "/Users/a/Documents/kelvo-sdk/app1/logs/");
  EXPECT_EQ(field(config, 256, 256), "/Users/a/Documents/kelvo-sdk/app1/data/");
  EXPECT_EQ(field(config, 512, 256), "https://127.0.0.1:8443");
  EXPECT_EQ(config[767], 0);

  // A second start within the cycle changes nothing.
  std::strcpy(info.appID, "other");
  // Another appID, type and URL within the same start cycle neither calls the library again nor
  // fails.
  EXPECT_EQ(saf.initialize(&info, 2, "https://x.y:1"), SAF_OK);
  EXPECT_EQ(fake_saf::count("SAF_Initialize"), 1u);
}

TEST_F(SafAdapter, FailedStartIsRepeatedFromAFreshRecord) {
  CSafApiHelper saf;
  // The scripted failure leaves the adapter not started, so the next initialize runs in full.
  fake_saf::script("SAF_Initialize", SAF_ERR_NO_DEVICE);
  EXPECT_EQ(saf.initialize(&info, 6, "https://first.long.host:44321"), SAF_ERR_NO_DEVICE);
  EXPECT_FALSE(saf.isStarted());
  fake_saf::reset();
  EXPECT_EQ(saf.initialize(&info, 6, "https://c.d:2"), SAF_OK);
  auto calls = fake_saf::calls("SAF_Initialize");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(field(calls[0].bytes.at("config"), 512, 256), "https://c.d:2");
  const auto &config = calls[0].bytes.at("config");
  EXPECT_TRUE(std::all_of(config.begin() + 512 + 13, config.end(), [](uint8_t b) { return b == 0; }))
      << "nothing of the earlier URL is left";
}

TEST_F(SafAdapter, HomeThatDoesNotFitIsRefused) {
  // These 230 characters plus "/Documents/kelvo-sdk/app1/logs/", 31 more, make 261, beyond the
  // 256-byte slot. The adapter therefore refuses before calling the library.
  const std::string longHome = "/" + std::string(229, 'h');  // 230 characters
  setenv("HOME", longHome.c_str(), 1);
  CSafApiHelper saf;
  EXPECT_EQ(saf.initialize(&info, 6, "https://a.b:1"), SAF_ERR_INVALID_PARAM);
  EXPECT_FALSE(saf.isStarted());
  EXPECT_EQ(fake_saf::count("SAF_Initialize"), 0u);

  // Without HOME the password database's home is used.
  unsetenv("HOME");
  EXPECT_EQ(saf.initialize(&info, 6, "https://a.b:1"), SAF_OK);
  const auto config = fake_saf::calls("SAF_Initialize").at(0).bytes.at("config");
  EXPECT_NE(field(config, 0, 256).find("/Documents/kelvo-sdk/app1/logs/"), std::string::npos);
  EXPECT_EQ(field(config, 0, 256)[0], '/');
}

TEST_F(SafAdapter, FinalizeAlwaysCallsTheLibrary) {
  CSafApiHelper saf;
  // finalize reaches the library even when the adapter was never started, and hands back the
  // library's code unchanged.
  fake_saf::script("SAF_Finalize", 0x0A000001);
  EXPECT_EQ(saf.finalize(), 0x0A000001u);
  EXPECT_EQ(fake_saf::count("SAF_Finalize"), 1u);
  fake_saf::reset();
  ASSERT_EQ(saf.initialize(&info, 6, "https://a.b:1"), SAF_OK);
  EXPECT_EQ(saf.finalize(), SAF_OK);
  EXPECT_FALSE(saf.isStarted());
}

TEST_F(SafAdapter, PullRecordCarriesAccountAppAndAuthCode) {
  CSafApiHelper saf;
  ASSERT_EQ(saf.pullScmKey(&info), SAF_OK);
  const auto record = fake_saf::calls("SAF_PullKey").at(0).bytes.at("info");
  PullKeyInfo pull;
  // The recorded bytes are copied back into a PullKeyInfo so its fields can be compared. keyLen
  // starts at zero, and account, appId and authCode carry the full widths of the APP_INFO fields.
  std::memcpy(&pull, record.data(), sizeof pull);
  EXPECT_EQ(pull.keyLen, 0u);
  EXPECT_EQ(0, std::memcmp(pull.account, info.account, 64));
  EXPECT_EQ(0, std::memcmp(pull.appId, info.appID, 64));
  EXPECT_EQ(0, std::memcmp(pull.authCode, info.authCode, 2560));
}

TEST_F(SafAdapter, LoginStoresTheTokenAndAFailureKeepsTheOld) {
  CSafApiHelper saf;
  fake_saf::setValidity(7200);
  Token token;
  void *first = login(saf, token);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(token.get().validity, 7200);
  EXPECT_EQ(fake_saf::calls("SAF_JwLogin").at(0).values.at("accessTextLen"), 1024u);

  // A scripted login failure returns the library's code and leaves the earlier handle and validity
  // in the token.
  fake_saf::script("SAF_JwLogin", 0x0A0000C9);
  JwAppInfo app{};
  JwAuthInfo auth{};
  u32 len = 1024;
  EXPECT_EQ(saf.jwLogin(&app, &auth, token, &len), 0x0A0000C9u);
  EXPECT_EQ(token.handle(), first);
  EXPECT_EQ(token.get().validity, 7200);

  // A capacity above the adapter's buffer is never passed on.
  fake_saf::reset();
  // A capacity above 1024 is cut to 1024 before the call.
  len = 100000;
  ASSERT_EQ(saf.jwLogin(&app, &auth, token, &len), SAF_OK);
  EXPECT_EQ(fake_saf::calls("SAF_JwLogin").at(0).values.at("accessTextLen"), 1024u);
}

TEST_F(SafAdapter, TokenValidOnlyWithMoreThan600SecondsLeft) {
  CSafApiHelper saf;
  Token token;
  void *handle = login(saf, token);
  // Validity follows the seconds left, and only strictly more than 600 counts as valid, so 600
  // itself does not. -1 read as unsigned is 4294967295, and any error code makes the token invalid
  // even with a day left.
  struct Case {
    int32_t secondsLeft;
    SafResultCode result;
    bool valid;
  } cases[] = {{601, SAF_OK, true},
               {600, SAF_OK, false},
               {0, SAF_OK, false},
               {-1, SAF_OK, true},  // taken as unsigned, as the SAF library reports it
               {86400, SAF_ERR_TOKEN_EXPIRED, false}};
  for (const Case &c : cases) {
    fake_saf::setSecondsLeft(c.secondsLeft);
    if (c.result != SAF_OK) fake_saf::script("SAF_JwTokenExpire", c.result);
    EXPECT_EQ(saf.jwTokenIsValid(handle), c.valid) << c.secondsLeft << " s, code " << c.result;
  }
}

TEST_F(SafAdapter, ArgumentsPassedOnAsTheLibraryTakesThem) {
  CSafApiHelper saf;
  Token token;
  void *tok = login(saf, token);

  JwAppInfo peer{};
  peer.type = 2;
  std::strcpy(peer.account, "peer");
  char keyId[128];
  void *key = nullptr;
  // The peer record must reach the library byte for byte, the keyId capacity as given, and the
  // value recorded as "ignored" as zero.
  ASSERT_EQ(saf.jwCreateSessionKey(tok, &peer, keyId, sizeof keyId, &key), SAF_OK);
  auto create = fake_saf::calls("SAF_JwCreateSessionKey").at(0);
  EXPECT_EQ(create.values.at("ignored"), 0u);
  EXPECT_EQ(create.values.at("keyIdSize"), 128u);
  EXPECT_EQ(create.bytes.at("peer"),
            fake_saf::Bytes(reinterpret_cast<uint8_t *>(&peer), reinterpret_cast<uint8_t *>(&peer) + sizeof peer));

  void *group = nullptr;
  // A nonzero fourth argument reaches the library as 1, and zero as 0.
  ASSERT_EQ(saf.jwCreateGroupKey(tok, 5, keyId, sizeof keyId, "g1", &group), SAF_OK);
  EXPECT_EQ(fake_saf::calls("SAF_JwCreateGroupKey").at(0).values.at("auth"), 1u);
  ASSERT_EQ(saf.jwCreateGroupKey(tok, 0, keyId, sizeof keyId, "g1", &group), SAF_OK);
  EXPECT_EQ(fake_saf::calls("SAF_JwCreateGroupKey").at(1).values.at("auth"), 0u);

  const uint8_t iv[16] = {1, 2, 3};
  uint8_t in[32] = {}, out[48];
  u32 outLen = sizeof out;
  ASSERT_EQ(saf.jwEncrypt(key, SAF_ALG_SM4_CBC, 1, iv, 16, in, 32, out, &outLen), SAF_OK);
  auto enc = fake_saf::calls("SAF_JwEncrypt").at(0);
  EXPECT_EQ(enc.values.at("alg"), SAF_ALG_SM4_CBC);
  EXPECT_EQ(enc.values.at("padding"), 1u);
  EXPECT_EQ(enc.values.at("ivLen"), 16u);
  EXPECT_EQ(enc.bytes.at("iv"), fake_saf::Bytes(iv, iv + 16));

  const uint8_t factor[16] = {9, 8, 7};
  outLen = sizeof out;
  ASSERT_EQ(saf.jwDoEncrypt(key, factor, 0x11, in, 32, out, &outLen), SAF_OK);
  auto doEnc = fake_saf::calls("SAF_DoEncrypt").at(0);
  EXPECT_EQ(doEnc.values.at("mode"), 0x11u);
  EXPECT_EQ(doEnc.bytes.at("factor"), fake_saf::Bytes(factor, factor + 16));

  uint8_t mac[144];
  // 200 goes in as the capacity; the fake writes 144 bytes and reports that length back.
  u32 macLen = 200;
  ASSERT_EQ(saf.jwGenMacData(tok, &peer, in, 32, mac, &macLen), SAF_OK);
  EXPECT_EQ(fake_saf::calls("SAF_GenMacData").at(0).values.at("macDataLen"), 200u);
  EXPECT_EQ(macLen, 144u);

  EXPECT_EQ(saf.jwDestoryKey(key), SAF_OK);
  // Destroying the same key a second time returns SAF_ERR_INVALID_HANDLE, and the fake records it
  // as its only misuse.
  EXPECT_EQ(saf.jwDestoryKey(key), SAF_ERR_INVALID_HANDLE);
  EXPECT_EQ(fake_saf::misuses(), std::vector<std::string>{"SAF_JwDestoryKey: unknown key"});
}

TEST_F(SafAdapter, LockedCallsNeverOverlapWhileDataForwardsDo) {
  CSafApiHelper saf;
  Token token;
  void *tok = login(saf, token);
  char keyId[128];
  void *key = nullptr;
  ASSERT_EQ(saf.jwCreateSessionKey(tok, nullptr, keyId, sizeof keyId, &key), SAF_OK);

  // Four threads, fifty rounds each, call the locked methods at once. The fake's peak count of
  // locked calls in flight must stay at one.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; i++) {
        void *k = nullptr;
        saf.jwQuerySessionKey(tok, "id", &k);
        saf.jwDestoryKey(k);
        JwKeyInfo keyInfo{};
        saf.jwSPMKeyInfo(tok, &keyInfo);
      }
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(fake_saf::maxLockedInFlight(), 1);

  // Two encryptions meet inside the library: neither waits for the other.
  fake_saf::Gate gate;
  // The hook holds each encryption inside the library until the gate opens. waitArrivals(2)
  // succeeds only if both threads are inside at the same time, which shows the data call takes no
  // adapter lock.
  fake_saf::hook("SAF_JwEncrypt", [&](fake_saf::Call &) {
    gate.pass();
    return SAF_OK;
  });
  auto encrypt = [&] {
    uint8_t in[16] = {}, out[32];
    u32 outLen = sizeof out;
    saf.jwEncrypt(key, SAF_ALG_SM4_ECB, 0, nullptr, 0, in, 16, out, &outLen);
  };
  std::thread a(encrypt), b(encrypt);
  EXPECT_TRUE(gate.waitArrivals(2));
  gate.open();
  a.join();
  b.join();
  EXPECT_EQ(fake_saf::maxDataInFlight(), 2);
  EXPECT_TRUE(fake_saf::misuses().empty());
}

TEST_F(SafAdapter, SerialAndErrorText) {
  CSafApiHelper saf;
  fake_saf::setSerial("SN-42");
  EXPECT_EQ(saf.getDevSN(), "SN-42");
  fake_saf::script("SAF_GetDevSN", SAF_ERR_NO_DEVICE);
  // A failed serial read yields an empty string rather than an error code.
  EXPECT_EQ(saf.getDevSN(), "");
  EXPECT_EQ(saf.getError(static_cast<int>(SAF_ERR_NO_DEVICE)), "未找到SKF设备");
  // A code without its own text gets the generic one.
  EXPECT_EQ(saf.getError(0x0A0000D4), "未知错误");

  int type = 0;
  fake_saf::setDevType(3);
  EXPECT_EQ(saf.checkDevState(&type), SAF_OK);
  EXPECT_EQ(type, 3);
}

TEST_F(SafAdapter, DeviceInsertedReadsTheSerialAgain) {
  CSafApiHelper saf;
  fake_saf::setSerial("SN-INSERTED");
  // Insertion stores the inserted status, the serial read from the library and filled set to 1 in
  // the device cache.
  EXPECT_EQ(saf.devPlugDispose(), SAF_OK);
  UKEY_DATA data = cache().getUkeyData();
  EXPECT_EQ(data.status, UKEY_STATUS_INSERTED);
  EXPECT_STREQ(data.devSN, "SN-INSERTED");
  EXPECT_EQ(data.filled, 1u);

  // When the serial read fails, the status still becomes inserted, the serial is left empty, and
  // the library's code is returned.
  fake_saf::script("SAF_GetDevSN", 0x0A000023);
  EXPECT_EQ(saf.devPlugDispose(), 0x0A000023u);
  data = cache().getUkeyData();
  EXPECT_EQ(data.status, UKEY_STATUS_INSERTED);
  EXPECT_STREQ(data.devSN, "");
}

TEST_F(SafAdapter, DeviceRemovedDropsDeviceDataAndLogins) {
  CSafApiHelper saf;
  UKEY_DATA data{};
  std::strcpy(data.vendor, "Kelvo");
  std::strcpy(data.devSN, "SN");
  data.status = UKEY_STATUS_INSERTED;
  cache().setUkeyData(data);
  auto item = std::make_shared<JWAPP_ITEM>();
  cache().addAppItem("DaxKmsApp", item);
  cache().setIaspKeyItem("k", std::make_shared<SESSION_KEY_ITEM>());

  EXPECT_EQ(saf.devUnplugDispose(), SAF_OK);
  const UKEY_DATA after = cache().getUkeyData();
  UKEY_DATA removed{};
  removed.status = UKEY_STATUS_REMOVED;
  // After removal the whole device record equals a zeroed one with only the status set, so vendor
  // and serial are both gone.
  EXPECT_EQ(0, std::memcmp(&after, &removed, sizeof removed));
  EXPECT_EQ(cache().getAppItem("DaxKmsApp"), nullptr);
  EXPECT_EQ(cache().getIaspKeyItem("k"), nullptr);
  EXPECT_EQ(fake_saf::count("SAF_JwLogout"), 0u) << "a dropped login is not logged out";
  // The cache dropped its reference without logging out, leaving the test's shared_ptr as the only
  // owner.
  EXPECT_EQ(item.use_count(), 1) << "the holder keeps its item";
}

}  // namespace
