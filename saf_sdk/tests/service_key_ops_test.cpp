// The operations on keys the key service issued, against the stand-in over
// real HTTPS: HMAC-SM3 under a service key and the MAC records of
// SAF_GenMacData and SAF_VerifyMacData, checked with OpenSSL under the
// stand-in's copy of the key (GET /__ctl/key/<id>).
#include <cstring>
#include <string>
#include <vector>

#include "kelvo_test/oracle.h"
#include "service_user.h"

namespace {

using saftest::Json;
using saftest::kAddKeyPath;
using saftest::kQueryKeyPath;

class ServiceKeyOpsTest : public saftest::ServiceUserTest {};

TEST_F(ServiceKeyOpsTest, HmacUnderAServiceKeyIsOpenSslsHmacSm3) {
  startUser("alice");
  LoginToken *token = loggedIn();
  std::string keyId;
  KEYHANDLE key = nullptr;
  ASSERT_EQ(createKey(token, "bob", &keyId, &key), SAF_OK);
  oracle::Bytes data = oracle::pattern(1000, 9);
  // The buffer is the 32 bytes SM3 gives; macLen carries the room in and the written length out.
  uint8_t mac[32];
  uint32_t macLen = sizeof mac;
  ASSERT_EQ(SAF_JwSM3HMAC(key, data.data(), static_cast<uint32_t>(data.size()), mac, &macLen), SAF_OK);
  EXPECT_EQ(macLen, 32u);
  EXPECT_EQ(oracle::Bytes(mac, mac + 32), oracle::hmacSm3(oracleKey(keyId), {data}));
}

TEST_F(ServiceKeyOpsTest, MacRecordsAreMadeAndChecked) {
  startUser("alice");
  LoginToken *token = loggedIn();
  JwAppInfo peer = saftest::appInfo("bob");
  oracle::Bytes data = oracle::pattern(300, 4);
  uint8_t record[SAF_MAC_DATA_LEN];
  int32_t recordLen = 0;
  ASSERT_EQ(SAF_GenMacData(token, &peer, data.data(), static_cast<uint32_t>(data.size()), record, &recordLen), SAF_OK)
      << logText();
  EXPECT_EQ(recordLen, 144);
  // The record holds the key id as a NUL-padded string in its first 128 bytes and the MAC in the
  // last 16, so 144 = 128 + 16; the id is read up to its first NUL.
  std::string keyId(reinterpret_cast<const char *>(record), strnlen(reinterpret_cast<const char *>(record), 128));
  ASSERT_EQ(keyId.size(), 32u);
  oracle::Bytes cbc = oracle::sm4("SM4-CBC", oracleKey(keyId).data(), saftest::calMacIv().data(), 1, true, data);
  EXPECT_EQ(oracle::Bytes(record + 128, record + 144), oracle::Bytes(cbc.end() - 16, cbc.end()));
  // The record's key was asked for with the peer as its account.
  EXPECT_EQ(bodyOf(sent(kAddKeyPath).back())["accounts"], Json::array({"bob"}));

  EXPECT_EQ(SAF_VerifyMacData(token, record, SAF_MAC_DATA_LEN, data.data(), static_cast<uint32_t>(data.size())), SAF_OK)
      << logText();
  oracle::Bytes flipped = data;
  flipped[150] ^= 0x08;
  EXPECT_EQ(SAF_VerifyMacData(token, record, SAF_MAC_DATA_LEN, flipped.data(), static_cast<uint32_t>(flipped.size())),
            SAF_ERR_FAIL);
  // A record one byte short must be refused before any key query: the journal after the mark holds
  // no query request.
  uint64_t mark = journalMark();
  EXPECT_EQ(SAF_VerifyMacData(token, record, 143, data.data(), static_cast<uint32_t>(data.size())),
            SAF_ERR_INVALID_PARAM);
  EXPECT_TRUE(sentSince(mark, kQueryKeyPath).empty());

  // Each call runs while the array is built, in order, and the loop only checks the results;
  // 0x7FFF0 was never issued as a token, so that call must report a handle error.
  struct Case {
    const char *name;
    uint32_t code;
    uint32_t got;
  } cases[] = {
      {"no data", SAF_ERR_INVALID_PARAM, SAF_GenMacData(token, &peer, data.data(), 0, record, &recordLen)},
      {"no record", SAF_ERR_INVALID_PARAM, SAF_GenMacData(token, &peer, data.data(), 4, nullptr, &recordLen)},
      {"a stale token", SAF_ERR_INVALID_HANDLE,
       SAF_GenMacData(reinterpret_cast<LoginToken *>(uintptr_t{0x7FFF0}), &peer, data.data(), 4, record, &recordLen)},
      {"verify without data", SAF_ERR_INVALID_PARAM, SAF_VerifyMacData(token, record, 144, data.data(), 0)},
  };
  for (const Case &c : cases) EXPECT_EQ(c.got, c.code) << c.name;
}

}  // namespace
