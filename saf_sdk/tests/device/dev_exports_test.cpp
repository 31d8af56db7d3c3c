// The device exports on a fake USB key: serial, the one communication-info
// value (with the token's own dynamic information as the oracle), random
// bytes and the application list.
#include <cstring>
#include <string>
#include <vector>

#include "device_test.h"
#include "kelvo_test/service_paths.h"

namespace {

using oracle::Bytes;
using saftest::FakeToken;
using saftest::TokenSpec;

constexpr char kSerial[] = "UKE-SERIAL-0042";  // its dynamic-information key: the last 8 characters
// The last 8 characters of kSerial, used to read the slot straight from the token.
constexpr char kKey[] = "IAL-0042";
const uint8_t kHash[16] = {};

// A fixture with only the fake USB key present.
class UkeyOnlyExports : public saftest::DeviceTest {
 protected:
  UkeyOnlyExports() : DeviceTest({saftest::kUkey}) {}
  FakeToken &ukey() { return token(saftest::kUkey); }

  void start(const std::string &serial = kSerial, const std::string &server = saftest::kUnusedServer) {
    // Provisions the token with two applications before initialising, so that every test sees App1
    // and App2.
    ASSERT_EQ(ukey().provision(TokenSpec{"UK-E", serial, true}.app("App1", "1").app("App2", "2").json()), 0);
    ASSERT_EQ(initialise(SAF_SPM_USB_KEY, server), SAF_OK);
  }

  // What the token holds under the serial's key, read with its own SKF
  // functions (an empty optional for an empty slot).
  Bytes stored() {
    DEVHANDLE dev = nullptr;
    EXPECT_EQ(FAKE_SKF(ukey(), ConnectDev)(const_cast<char *>("UK-E"), &dev), SAR_OK);
    Bytes out(4096, 0);
    BYTE key[8];
    std::memcpy(key, kKey, 8);
    // A failed read gives an empty vector. A successful one gives 4096 bytes with the record at
    // the front.
    if (FAKE_SKF(ukey(), GetDynamicInfo)(dev, key, 8, out.data()) != SAR_OK) out.clear();
    FAKE_SKF(ukey(), DisConnectDev)(dev);
    return out;
  }

  SafResultCode save(const std::string &value, uint32_t hashLen = 16) {
    return SAF_SaveCommInfo(handle_, value.c_str(), kHash, hashLen);
  }
  // The value SAF_GetCommInfo writes into a 255-byte buffer with a guard
  // after it, or the error.
  std::string get() {
    uint8_t buf[256];
    std::memset(buf, 0xEE, sizeof buf);
    SafResultCode rc = SAF_GetCommInfo(handle_, buf);
    EXPECT_EQ(buf[255], 0xEE) << "written past the 255 bytes";
    if (rc != SAF_OK) return "error " + std::to_string(rc);
    size_t n = 0;
    while (n < 255 && buf[n] != 0xEE) ++n;
    return std::string(reinterpret_cast<char *>(buf), n);
  }
};

// With nothing initialised, every export answers not initialised, even when its other arguments
// are null. The initialisation check therefore comes before the parameter checks.
TEST_F(UkeyOnlyExports, UninitialisedExportsAnswerNotInitialised) {
  char serial[32];
  uint8_t value[255];
  uint32_t size = 0;
  EXPECT_EQ(SAF_GetDevSN(nullptr, serial), SAF_ERR_NOT_INITIALIZED);
  EXPECT_EQ(SAF_SaveCommInfo(nullptr, "x", kHash, 16), SAF_ERR_NOT_INITIALIZED);
  EXPECT_EQ(SAF_GetCommInfo(nullptr, value), SAF_ERR_NOT_INITIALIZED);
  EXPECT_EQ(SAF_DeleteFile(nullptr, "x"), SAF_ERR_NOT_INITIALIZED);
  EXPECT_EQ(SAF_EnumApp(nullptr, nullptr, &size), SAF_ERR_NOT_INITIALIZED);
  EXPECT_EQ(SAF_KeySource(nullptr), SAF_ERR_NOT_INITIALIZED);
}

TEST_F(UkeyOnlyExports, ACommInfoValueIsStoredOnceAsLengthAndText) {
  start();
  // The order matters: the too-long value and the 15-byte hash are refused first, the 255-byte
  // value fills the empty slot, and the next save finds it taken.
  struct Case {
    std::string value;
    uint32_t hashLen;
    SafResultCode expected;
  } cases[] = {
      {std::string(256, 'v'), 16, SAF_ERR_DATA_TOO_LONG},
      {"short", 15, SAF_ERR_INVALID_PARAM},
      {std::string(255, 'v'), 16, SAF_OK},  // the slot was empty (the token answers 0x0A000001)
      {"again", 16, SAF_ERR_COMM_INFO_EXISTS},
  };
  for (const Case &c : cases) EXPECT_EQ(save(c.value, c.hashLen), c.expected) << c.value.size();
  Bytes record = stored();
  ASSERT_FALSE(record.empty());
  // The record is one length byte followed by the 255 text bytes.
  EXPECT_EQ(record[0], 255);
  EXPECT_EQ(std::string(record.begin() + 1, record.begin() + 256), std::string(255, 'v'));
  EXPECT_EQ(get(), std::string(255, 'v'));
  // A null value or null hash is refused as a parameter error even though the slot is taken, so
  // the parameter check comes before the slot check.
  EXPECT_EQ(SAF_SaveCommInfo(handle_, nullptr, kHash, 16), SAF_ERR_INVALID_PARAM);
  EXPECT_EQ(SAF_SaveCommInfo(handle_, "x", nullptr, 16), SAF_ERR_INVALID_PARAM);
  EXPECT_TRUE(logged("已存在通信信息，不可以再存储"));
}

TEST_F(UkeyOnlyExports, ATooLongValueIsReadOnlyUpToTheBoundEvenUnterminated) {
  start();
  // 256 characters filling their heap block, no terminator: a read past
  // them is a heap-buffer-overflow under the sanitizer.
  std::vector<char> value(256, 'v');
  EXPECT_EQ(SAF_SaveCommInfo(handle_, value.data(), kHash, 16), SAF_ERR_DATA_TOO_LONG);
  EXPECT_TRUE(logged("comm info len: more than 255"));
  EXPECT_TRUE(stored().empty()) << "nothing was stored";
}

TEST_F(UkeyOnlyExports, AReadFailureOtherThanAnEmptySlotFailsTheSave) {
  start();
  // A failed read that is not an empty slot hands its own code back from the save. Each fault here
  // hits one call, which is why the third save gets through.
  ukey().setFault("SKF_GetDynamicInfo", SAR_DEVICE_REMOVED, 1);
  EXPECT_EQ(save("value"), SAR_DEVICE_REMOVED);
  EXPECT_TRUE(stored().empty()) << "nothing was stored";
  ukey().setFault("SKF_SaveDynamicInfo", 0x0A000008, 1);
  EXPECT_EQ(save("value"), 0x0A000008u);
  EXPECT_EQ(save("value"), SAF_OK);
  EXPECT_EQ(get(), "value");
}

TEST_F(UkeyOnlyExports, DeleteEmptiesTheSlotSoThatASaveWorksAgain) {
  start();
  ASSERT_EQ(save("first"), SAF_OK);
  ASSERT_EQ(SAF_DeleteFile(handle_, nullptr), SAF_OK);
  Bytes record = stored();
  ASSERT_FALSE(record.empty());
  // Deleting writes zeros over the text, and the zero length byte reads back as an empty value.
  EXPECT_EQ(Bytes(record.begin(), record.begin() + 255), Bytes(255, 0));
  EXPECT_EQ(get(), "");
  EXPECT_EQ(save("second"), SAF_OK);
  EXPECT_EQ(get(), "second");
  EXPECT_TRUE(logged("删除通信信息完成"));
}

TEST_F(UkeyOnlyExports, ALongerStoredValueIsReadByItsLengthByte) {
  start();
  Bytes value(300, 'z');
  value[0] = 10;  // a record of 10 characters, followed by 289 more bytes
  ukey().setDynamicInfo(kKey, value);
  EXPECT_EQ(get(), std::string(10, 'z'));
  // Any non-zero length byte counts as a taken slot.
  EXPECT_EQ(save("x"), SAF_ERR_COMM_INFO_EXISTS);
}

TEST_F(UkeyOnlyExports, ASerialOfSevenCharactersHasNoSlot) {
  // A 7-character serial has no 8-byte key, so save, get and delete all fail and the token's save
  // is never called.
  start("SHORT07");
  EXPECT_EQ(save("value"), SAF_ERR_FAIL);
  EXPECT_EQ(get(), "error " + std::to_string(SAF_ERR_FAIL));
  EXPECT_EQ(SAF_DeleteFile(handle_, nullptr), SAF_ERR_FAIL);
  EXPECT_EQ(ukey().calls("SKF_SaveDynamicInfo"), 0);
  EXPECT_TRUE(logged("设备序列号长度过短：SHORT07"));
  EXPECT_TRUE(logged("device serial too short"));
}

TEST_F(UkeyOnlyExports, TheSerialIsCopiedWithItsNulUpTo31Characters) {
  struct Case {
    std::string serial;  // as the token reports it
    std::string expected;
  } cases[] = {
      {std::string(31, 'S'), std::string(31, 'S')},
      {std::string(32, 'L'), std::string(31, 'L')},  // 32 bytes without a NUL
  };
  for (const Case &c : cases) {
    start(c.serial);
    char serial[33];
    // A 33-byte buffer with a 0x7F guard. The 32-character serial must come back as 31 characters
    // and a NUL, and byte 32 must stay untouched.
    std::memset(serial, 0x7F, sizeof serial);
    ASSERT_EQ(SAF_GetDevSN(handle_, serial), SAF_OK);
    EXPECT_EQ(std::string(serial), c.expected);
    EXPECT_EQ(serial[32], 0x7F);
    EXPECT_EQ(SAF_GetDevSN(handle_, nullptr), SAF_ERR_INVALID_PARAM);
    // Finalised each round so that the next start initialises from scratch.
    SAF_Finalize(handle_);
  }
}

TEST_F(UkeyOnlyExports, WithoutADeviceTheDeviceExportsAnswerNotInitialised) {
  // The token is provisioned with its third field false. Initialising then reports no device, and
  // the device exports on that handle answer not initialised.
  ASSERT_EQ(ukey().provision(TokenSpec{"UK-E", kSerial, false}.json()), 0);
  ASSERT_EQ(initialise(SAF_SPM_USB_KEY), SAF_ERR_NO_DEVICE);
  char serial[32];
  uint32_t size = 64;
  char names[64];
  EXPECT_EQ(SAF_GetDevSN(handle_, serial), SAF_ERR_NOT_INITIALIZED);
  EXPECT_EQ(save("value"), SAF_ERR_NOT_INITIALIZED);
  EXPECT_EQ(get(), "error " + std::to_string(SAF_ERR_NOT_INITIALIZED));
  EXPECT_EQ(SAF_DeleteFile(handle_, nullptr), SAF_ERR_NOT_INITIALIZED);
  EXPECT_EQ(SAF_EnumApp(handle_, names, &size), SAF_ERR_NOT_INITIALIZED);
}

// These calls pass no handle. A length under 16 is refused, exactly 16 bytes are written whatever
// the room, and the length is left as it was.
TEST_F(UkeyOnlyExports, RandomBytesAreSixteenWhateverTheRoom) {
  uint8_t a[32], b[32];
  std::memset(a, 0, sizeof a);
  std::memset(b, 0, sizeof b);
  uint32_t len = 15;
  EXPECT_EQ(SAF_GetRandom(nullptr, a, &len), SAF_ERR_INVALID_PARAM);
  EXPECT_EQ(SAF_GetRandom(nullptr, nullptr, &len), SAF_ERR_INVALID_PARAM);
  EXPECT_EQ(SAF_GetRandom(nullptr, a, nullptr), SAF_ERR_INVALID_PARAM);
  len = 32;
  ASSERT_EQ(SAF_GetRandom(nullptr, a, &len), SAF_OK);
  EXPECT_EQ(len, 32u) << "the length is not changed";
  EXPECT_EQ(Bytes(a + 16, a + 32), Bytes(16, 0)) << "16 bytes only";
  len = 16;
  ASSERT_EQ(SAF_GetRandom(nullptr, b, &len), SAF_OK);
  EXPECT_EQ(len, 16u);
  // Two calls must not give the same 16 bytes.
  EXPECT_NE(Bytes(a, a + 16), Bytes(b, b + 16));
}

TEST_F(UkeyOnlyExports, TheApplicationListIsTheTokens) {
  start();
  uint32_t size = 0;
  // A null buffer asks for the size: 11 bytes, which is "App1", NUL, "App2", NUL and a final NUL.
  ASSERT_EQ(SAF_EnumApp(handle_, nullptr, &size), SAF_OK);
  EXPECT_EQ(size, 11u);
  char names[32];
  size = sizeof names;
  ASSERT_EQ(SAF_EnumApp(handle_, names, &size), SAF_OK);
  EXPECT_EQ(std::string(names, size), std::string("App1\0App2\0\0", 11));
  size = 4;
  // Room for 4 bytes is too small, and a null size pointer is a parameter error.
  EXPECT_EQ(SAF_EnumApp(handle_, names, &size), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(SAF_EnumApp(handle_, names, nullptr), SAF_ERR_INVALID_PARAM);
}

TEST_F(UkeyOnlyExports, TheKeySourceIsTheKeyAddressReplysDataSource) {
  saftest::StandIn standIn;
  standIn->config({{"dataSource", "2"}});
  start(kSerial, standIn->url("qdns"));
  int32_t source = -7;
  EXPECT_EQ(SAF_KeySource(nullptr), SAF_ERR_INVALID_PARAM);
  ASSERT_EQ(SAF_KeySource(&source), SAF_OK);
  EXPECT_EQ(source, 2);
  // Exactly one key-address request, with the serial sent as spmId in its body.
  nlohmann::json seen = standIn->journal()["entries"];
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(seen[0]["body"].get<std::string>())["spmId"], kSerial);
  EXPECT_TRUE(seen[0]["violation"].is_null());

  // A lookup that fails leaves the source alone and gives its code.
  SAF_Finalize(handle_);
  // A 200 reply whose body has only a code and a message cannot be parsed as a key-address answer.
  standIn->addFault({{"path", kelvo_test::kQdnsPath},
                     {"kind", "status"},
                     {"params", {{"status", 200}, {"body", {{"code", 200}, {"msg", "success"}}}}}});
  start(kSerial, standIn->url("qdns"));
  source = -7;
  EXPECT_EQ(SAF_KeySource(&source), SAF_ERR_REPLY_UNPARSABLE);
  // The failed lookup leaves the caller's value alone.
  EXPECT_EQ(source, -7);
}

TEST_F(UkeyOnlyExports, TheMediumRecordNeedsAToken) {
  start();
  SPM_SOURCE_INFO info;
  // A null token or a null record pointer is refused as a parameter error.
  EXPECT_EQ(SAF_GetSPMSourceInfo(nullptr, &info), SAF_ERR_INVALID_PARAM);
  EXPECT_EQ(SAF_GetSPMSourceInfo(reinterpret_cast<LoginToken *>(&info), nullptr), SAF_ERR_INVALID_PARAM);
}

}  // namespace
