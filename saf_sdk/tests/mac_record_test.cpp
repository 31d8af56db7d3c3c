// The MAC records' local part, white-box: the MAC against OpenSSL's
// SM4-CBC, the 144-byte layout, the key id's room and the comparison.
#include "tool/mac_record.h"

#include <cstring>
#include <string>

#include "core/saf_error.h"
#include "key_test.h"

namespace {

using oracle::Bytes;
using saftest::KeyHandles;

/* The last block of OpenSSL's PKCS#7-padded SM4-CBC under the calMac IV. */
Bytes expectedMac(const Bytes &key, const Bytes &data) {
  Bytes cipher = oracle::sm4("SM4-CBC", key.data(), saftest::calMacIv().data(), 1, true, data);
  return Bytes(cipher.end() - 16, cipher.end());
}

class MacRecord : public ::testing::Test {
 protected:
  KeyHandles keys_;
  const Bytes key_ = oracle::pattern(16, 71);
  KEYHANDLE handle_ = keys_.make(key_);
  const std::string keyId_ = "6f1c0e2a9b8d4c3e8f7a6b5c4d3e2f10";
};

TEST_F(MacRecord, TheMacIsTheLastBlockOfThePaddedCbcEncryption) {
  // Around a block and around the pieces the MAC is computed in.
  for (size_t len : {1u, 15u, 16u, 17u, 4095u, 4096u, 4097u, 3u * 4096u + 7u}) {
    const Bytes data = oracle::pattern(len, static_cast<uint32_t>(len));
    Bytes mac(16);
    ASSERT_TRUE(MacRecord_mac(key_.data(), data.data(), data.size(), mac.data()));
    EXPECT_EQ(mac, expectedMac(key_, data)) << len;
  }
}

TEST_F(MacRecord, ARecordHoldsTheIdThenTheMac) {
  const Bytes data = oracle::pattern(100, 72);
  uint8_t record[SAF_MAC_DATA_LEN];
  std::memset(record, 0x5A, sizeof record);
  ASSERT_TRUE(MacRecord_make(handle_, keyId_.c_str(), data.data(), data.size(), record));
  Bytes id(record, record + 128);
  Bytes expectedId(keyId_.begin(), keyId_.end());
  expectedId.resize(128, 0);
  EXPECT_EQ(id, expectedId);
  EXPECT_EQ(Bytes(record + 128, record + 144), expectedMac(key_, data));
  char read[129];
  MacRecord_keyId(record, read);
  EXPECT_EQ(std::string(read), keyId_);
}

TEST_F(MacRecord, AKeyIdFillsAtMost128Bytes) {
  const Bytes data = oracle::pattern(10);
  const std::string full(128, 'k'), over(129, 'k');
  uint8_t record[SAF_MAC_DATA_LEN];
  ASSERT_TRUE(MacRecord_make(handle_, full.c_str(), data.data(), data.size(), record));
  char read[129];
  MacRecord_keyId(record, read);
  EXPECT_EQ(std::string(read), full);  // no terminator inside the record
  EXPECT_TRUE(MacRecord_verify(handle_, record, data.data(), data.size()));

  std::memset(record, 0x5A, sizeof record);
  *_usr_err() = 0;
  EXPECT_FALSE(MacRecord_idFits(over.c_str()));
  EXPECT_FALSE(MacRecord_make(handle_, over.c_str(), data.data(), data.size(), record));
  EXPECT_EQ(Saf_lastError(), SAF_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(Bytes(record, record + sizeof record), Bytes(sizeof record, 0x5A));
}

TEST_F(MacRecord, VerificationFindsAnyChangedBit) {
  const Bytes data = oracle::pattern(1000, 73);
  uint8_t record[SAF_MAC_DATA_LEN];
  ASSERT_TRUE(MacRecord_make(handle_, keyId_.c_str(), data.data(), data.size(), record));
  EXPECT_TRUE(MacRecord_verify(handle_, record, data.data(), data.size()));

  struct Case {
    const char *name;
    size_t dataBit;    // SIZE_MAX: none
    size_t recordBit;  // SIZE_MAX: none
    size_t len;
  };
  constexpr size_t kNone = SIZE_MAX;
  const Case cases[] = {
      {"first data bit", 0, kNone, 1000},         {"last data bit", 8 * 1000 - 1, kNone, 1000},
      {"a data byte fewer", kNone, kNone, 999},   {"first MAC bit", kNone, 8 * 128, 1000},
      {"last MAC bit", kNone, 8 * 144 - 1, 1000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes changed = data;
    uint8_t copy[SAF_MAC_DATA_LEN];
    std::memcpy(copy, record, sizeof copy);
    if (c.dataBit != kNone) changed[c.dataBit / 8] ^= static_cast<uint8_t>(1u << (c.dataBit % 8));
    if (c.recordBit != kNone) copy[c.recordBit / 8] ^= static_cast<uint8_t>(1u << (c.recordBit % 8));
    *_usr_err() = 0;
    EXPECT_FALSE(MacRecord_verify(handle_, copy, changed.data(), c.len));
    EXPECT_EQ(Saf_lastError(), SAF_ERR_FAIL);
  }
  // Under another key the same record does not verify.
  KEYHANDLE other = keys_.make(oracle::pattern(16, 74));
  EXPECT_FALSE(MacRecord_verify(other, record, data.data(), data.size()));
}

TEST_F(MacRecord, AKeyThatIsNotOpenIsABadHandle) {
  const Bytes data = oracle::pattern(10);
  uint8_t record[SAF_MAC_DATA_LEN] = {};
  KEYHANDLE gone = keys_.make(key_);
  ASSERT_EQ(SAF_JwDestoryKey(gone), SAF_OK);
  for (KEYHANDLE key : {gone, static_cast<KEYHANDLE>(nullptr)}) {
    *_usr_err() = 0;
    EXPECT_FALSE(MacRecord_make(key, keyId_.c_str(), data.data(), data.size(), record));
    EXPECT_EQ(Saf_lastError(), SAF_ERR_INVALID_HANDLE);
    *_usr_err() = 0;
    EXPECT_FALSE(MacRecord_verify(key, record, data.data(), data.size()));
    EXPECT_EQ(Saf_lastError(), SAF_ERR_INVALID_HANDLE);
  }
}

TEST(MacRecordId, AReaderStopsAtTheFirstNul) {
  uint8_t record[SAF_MAC_DATA_LEN];
  std::memset(record, 'z', sizeof record);
  std::memcpy(record, "abc\0def", 7);
  char read[129];
  MacRecord_keyId(record, read);
  EXPECT_STREQ(read, "abc");
}

}  // namespace
