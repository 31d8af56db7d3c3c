// Device events and the medium's registration on the fake SAF library:
// events fired on a thread of their own as a device monitor does, what the
// session is left with after them, the caller's callback, the registration
// location record, and the device queries no caller of this system reaches.
#include <unistd.h>

#include <mutex>

#include "wuj_fixture.h"

namespace {

// One callback invocation: the status passed and a copy of the device name.
struct Heard {
  int status;
  std::string name;
};

// The callback is a bare function pointer and is called on the fake's event thread. The record is
// therefore global and guarded by this mutex.
std::mutex g_HeardMutex;
std::vector<Heard> g_Heard;

// The name is copied into a std::string, so the record does not depend on the caller's buffer
// after the callback returns.
void recordEvent(int status, char *name) {
  std::lock_guard lock(g_HeardMutex);
  g_Heard.push_back({status, name});
}

// Returns a copy taken under the lock, so the checks never read the vector while another thread
// writes it.
std::vector<Heard> heard() {
  std::lock_guard lock(g_HeardMutex);
  return g_Heard;
}

class Device : public WujTest {
 protected:
  void SetUp() override {
    WujTest::SetUp();
    prepare();
  }

  // An open session with the callback registered and a key.
  void prepare() {
    {
      std::lock_guard lock(g_HeardMutex);
      g_Heard.clear();
    }
    openSession();
    // Registered before the key is made. Every test in this fixture then has recordEvent as the
    // earlier callback.
    ASSERT_EQ(Wuj_SetDeviceWaitEvent(recordEvent), WUJ_OK);
    char keyId[128];
    ASSERT_EQ(Wuj_CreateSessionKey(const_cast<char *>("peer"), keyId, &key), WUJ_OK);
    forget();
  }

  // join() waits for the fake's event thread, so the callback and its log records are done before
  // any check.
  static void fire(const std::string &name, uint32_t event) { fake_saf::fireEvent(name, event).join(); }

  KEYHANDLE key = nullptr;
};

// A null callback is refused with one record and no SAF call, and the registration from prepare()
// stays. The single event heard afterwards shows that.
TEST_F(Device, RegistrationNeedsACallbackAndKeepsTheEarlierOne) {
  EXPECT_EQ(Wuj_SetDeviceWaitEvent(nullptr), WUJ_ERR_INVALID_PARAM);
  EXPECT_EQ(errors(), Texts{"回调函数不可为空"});
  EXPECT_TRUE(fake_saf::calls().empty());
  fire("dev", 7);
  ASSERT_EQ(heard().size(), 1u) << "the earlier callback still hears events";
}

// Insertion (1) and removal (2) clear the cached application record, and the callback gets status
// 1 or 2. Unknown event 7 keeps the session and is reported with status 1. Each case restarts and
// prepares again so it does not inherit a dropped session. In no case is there a login or logout,
// and the library stays initialised.
TEST_F(Device, EventsBringTheSessionInLineThenTellTheCaller) {
  struct Case {
    uint32_t event;
    int status;
    const char *kind;
    bool sessionLost;
  } cases[] = {{1, 1, "插入", true}, {2, 2, "拔出", true}, {7, 1, "未知事件", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.event);
    restart();
    prepare();
    // A serial unlike the cached one. After an insertion the device data must show this new value.
    fake_saf::setSerial("SN-AGAIN");
    fire("dev-1", c.event);
    const auto got = heard();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].status, c.status);
    EXPECT_EQ(got[0].name, "dev-1");
    const Texts info = infos();
    // The three records checked are the first, the second-to-last and the last, so there must be
    // at least three.
    ASSERT_GE(info.size(), 3u);
    EXPECT_EQ(info.front(), "【触发插拔事件】 当前设备:dev-1");
    EXPECT_EQ(info[info.size() - 2], "触发插拔回调");
    EXPECT_EQ(info.back(),
              "【触发插拔事件】 设备名称:dev-1 事件状态码:" + std::to_string(c.event) + " 事件类型:" + c.kind);
    EXPECT_EQ(logged("清除缓存数据、标志位"), c.sessionLost);
    EXPECT_EQ(cache().getAppItem("DaxKmsApp") == nullptr, c.sessionLost);
    EXPECT_EQ(fake_saf::count("SAF_JwLogin") + fake_saf::count("SAF_JwLogout"), 0u) << "no login either way";
    EXPECT_TRUE(manager().isInit()) << "the session stays open until the caller closes it";
    // The device status follows the status given to the callback. That is 1 for event 7 as well.
    const UKEY_DATA device = cache().getUkeyData();
    EXPECT_EQ(device.status, static_cast<u32>(c.status));
    if (c.event == 1) {
      EXPECT_STREQ(device.devSN, "SN-AGAIN");
      EXPECT_TRUE(logged("设备插入，状态信息 retCode:0"));
    }
    if (c.event == 2) {
      EXPECT_STREQ(device.devSN, "");
      EXPECT_STREQ(device.model, "") << "the device data is zeroed";
      EXPECT_TRUE(logged("设备拔出，状态信息 retCode:0"));
    }
    EXPECT_TRUE(errors().empty()) << errors().at(0);
  }
}

// A failed serial read still tells the caller status 1. It leaves the serial empty, logs one
// error, and writes the failing code in the insertion record.
TEST_F(Device, InsertionWhoseSerialCannotBeRead) {
  fake_saf::script("SAF_GetDevSN", SAF_ERR_NO_DEVICE);
  fire("dev", 1);
  EXPECT_EQ(heard().at(0).status, 1);
  EXPECT_STREQ(cache().getUkeyData().devSN, "");
  EXPECT_EQ(errors(), Texts{"获取DevSN失败"});
  EXPECT_TRUE(logged("设备插入，状态信息 retCode:a000061"));
}

// After a removal the session's record is gone. A new key request fails with
// WUJ_ERR_INVALID_HANDLE, and the old key is refused before any SAF call. Closing does not log out
// the dropped login. Opening again makes both key creation and encryption work.
TEST_F(Device, AfterARemovalTheSessionMustBeOpenedAgain) {
  fire("dev", 2);
  forget();
  char keyId[128];
  KEYHANDLE other = nullptr;
  EXPECT_EQ(Wuj_CreateSessionKey(const_cast<char *>("peer"), keyId, &other), WUJ_ERR_INVALID_HANDLE);
  EXPECT_EQ(errors(),
            (Texts{"未找到量子app应用", "【创建会话】获取Token句柄失败", "【申请会话密钥】出错，ret:a00005"}));
  forget();
  uint8_t in[16] = {}, out[32];
  uint32_t len = sizeof out;
  EXPECT_EQ(Wuj_Encrypt(key, 0x11, in, 16, out, &len), WUJ_ERR_INVALID_PARAM);
  EXPECT_EQ(errors(), (Texts{"【加密数据】 未找到相应的appName", "数据加密出错，ret:a00006"}));
  EXPECT_TRUE(fake_saf::calls().empty());

  EXPECT_EQ(Wuj_DeInit(), WUJ_OK);
  EXPECT_EQ(fake_saf::count("SAF_JwLogout"), 0u) << "the dropped login is not logged out";
  ASSERT_EQ(open(), WUJ_OK);
  ASSERT_EQ(Wuj_CreateSessionKey(const_cast<char *>("peer"), keyId, &other), WUJ_OK);
  len = sizeof out;
  EXPECT_EQ(Wuj_Encrypt(other, 0x11, in, 16, out, &len), WUJ_OK);
  EXPECT_TRUE(fake_saf::misuses().empty());
}

TEST_F(Device, DeviceNamesCannotForgeRecords) {
  // The name carries a line break followed by text shaped like a log record, then a carriage
  // return.
  const std::string name = "dev\n2026-01-01 00:00:00,000 [ERROR] [x.cpp] 1 forged\r";
  fire(name, 7);
  EXPECT_EQ(heard().at(0).name, name) << "the caller gets the name as reported";
  const std::string log = kelvo_test::readFile(logPath());
  EXPECT_EQ(log.find("\nforged"), std::string::npos);
  EXPECT_EQ(log.find("\n2026-01-01"), std::string::npos);
  // The log shows the line break as \x0a and the carriage return as \x0d. No line of the file
  // starts with the injected text.
  EXPECT_TRUE(logged("【触发插拔事件】 当前设备:dev\\x0a2026-01-01 00:00:00,000 [ERROR] [x.cpp] 1 forged\\x0d"));
  EXPECT_TRUE(errors().empty());
}

TEST_F(Device, RegistrationLocationFillsThreeFieldsOnly) {
  LOCATION_INFO where;
  // The 0xEE fill shows which bytes the export writes.
  std::memset(&where, 0xEE, sizeof where);
  ASSERT_EQ(Wuj_GetSpmRegistLocation(&where), WUJ_OK);
  // The session's login token is passed to the SAF library.
  EXPECT_EQ(fake_saf::calls("SAF_GetSPMSourceInfo").at(0).token, sessionToken());
  // strnlen keeps the read inside the field even if no terminator is present. The text must match,
  // and every byte after it up to the field's size must be zero.
  auto expectField = [](const char *field, size_t size, const std::string &text) {
    EXPECT_EQ(std::string(field, strnlen(field, size)), text);
    for (size_t i = text.size(); i < size; i++) ASSERT_EQ(field[i], 0) << "zero tail at " << i;
  };
  expectField(where.kmsId, sizeof where.kmsId, "kms-1");
  expectField(where.kmsName, sizeof where.kmsName, "fake key service");
  expectField(where.regionCode, sizeof where.regionCode, "region-1");
  for (unsigned char b : where.reserved) ASSERT_EQ(b, 0xEE) << "bytes 64..127 are the caller's";

  // A failure leaves the record as it was.
  std::memset(&where, 0xEE, sizeof where);
  // After a failure, every byte must still be 0xEE.
  fake_saf::script("SAF_GetSPMSourceInfo", 0x0A00005A);
  EXPECT_EQ(Wuj_GetSpmRegistLocation(&where), WUJ_ERR_NETWORK);
  EXPECT_EQ(errors(),
            (Texts{safFailure("【获取充注密钥归属信息】,", 0x0A00005A), "获取充注密钥归属信息出错，ret:c00003"}));
  // Viewing the whole record as bytes checks reserved and the three fields at once.
  for (unsigned char b : std::string(reinterpret_cast<char *>(&where), sizeof where)) ASSERT_EQ(b, 0xEE);
}

// A null record is refused before the session is looked at. A closed library is refused with
// WUJ_ERR_NOT_INITIALIZED. Neither reaches the SAF library.
TEST_F(Device, RegistrationLocationNeedsARecordAndASession) {
  EXPECT_EQ(Wuj_GetSpmRegistLocation(nullptr), WUJ_ERR_INVALID_PARAM);
  EXPECT_EQ(errors(), Texts{"入参不可为空"});
  Wuj_DeInit();
  forget();
  LOCATION_INFO where{};
  EXPECT_EQ(Wuj_GetSpmRegistLocation(&where), WUJ_ERR_NOT_INITIALIZED);
  EXPECT_EQ(errors(), (Texts{"【获取充注密钥归属信息】 未进行初始化应用鉴权", "获取充注密钥归属信息出错，ret:a00007"}));
  EXPECT_TRUE(fake_saf::calls().empty());
}

// Manager methods that no export reaches, called directly. In checkDevState, types 2 and 3 pass
// silently, type 1 passes but logs an error record, and a SAF failure is returned as is. getDevId
// needs a capacity of at least the serial's 12 characters, and leaves a refused capacity in len as
// it was.
TEST_F(Device, DeviceQueriesWithoutACaller) {
  struct TypeCase {
    int32_t type;
    SafResultCode saf;
    SafResultCode result;
    const char *error;  // null: none
  } types[] = {{2, SAF_OK, SAF_OK, nullptr},
               {3, SAF_OK, SAF_OK, nullptr},
               {1, SAF_OK, SAF_OK, "检查设备状态失败，成功 介质类型：1"},  // a SIM key: 0, with the record
               {2, SAF_ERR_NO_DEVICE, SAF_ERR_NO_DEVICE, "检查设备状态失败，未找到SKF设备 介质类型：0"}};
  for (const TypeCase &c : types) {
    SCOPED_TRACE(c.type);
    forget();
    fake_saf::setDevType(c.type);
    // SAF_OK cases take the fake's own answer. Only failures are scripted.
    if (c.saf != SAF_OK) fake_saf::script("SAF_GetDevType", c.saf);
    int type = -1;
    EXPECT_EQ(manager().checkDevState(&type), c.result);
    EXPECT_EQ(errors(), c.error != nullptr ? Texts{c.error} : Texts{});
  }

  // The cached serial is FAKE-SN-0001, 12 characters.
  char id[32];
  struct IdCase {
    int capacity;
    SafResultCode result;
    int length;
  } ids[] = {
      {12, SAF_OK, 12}, {31, SAF_OK, 12}, {11, SAF_ERR_BUFFER_TOO_SMALL, 11}, {-1, SAF_ERR_BUFFER_TOO_SMALL, -1}};
  for (const IdCase &c : ids) {
    SCOPED_TRACE(c.capacity);
    int len = c.capacity;
    // Zeroed each time, so the STREQ check sees only this call's write.
    std::memset(id, 0, sizeof id);
    EXPECT_EQ(manager().getDevId(id, &len), c.result);
    EXPECT_EQ(len, c.length);
    if (c.result == SAF_OK) {
      EXPECT_STREQ(id, "FAKE-SN-0001");
    }
  }
  // Without a length the call is refused as too small.
  EXPECT_EQ(manager().getDevId(id, nullptr), SAF_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(manager().resumeSystemWillWake(), SAF_OK);
  EXPECT_TRUE(logged("<<<<<<<<<系统休眠恢复>>>>>>>>"));

  Wuj_DeInit();
  int len = 32;
  // Once the library is closed the manager refuses the query, even though the serial had been
  // cached.
  EXPECT_EQ(manager().getDevId(id, &len), SAF_ERR_NOT_INITIALIZED);
}

// A device monitor may still call in while the process exits, so no
// process-wide object of the library is ever destroyed.
struct ExitProbe {
  // If exit ran this destructor the process would end with 3 instead of 0.
  ~ExitProbe() { _exit(3); }
};

// The child creates the singleton and calls std::exit(0), which runs static destructors. Ending
// with code 0 shows the singleton's ExitProbe was not destroyed.
TEST(Singletons, AreNeverDestroyedAtExit) {
  // In the "threadsafe" style gtest re-runs the test binary for the child instead of only forking.
  // That avoids problems when other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Singleton<ExitProbe>::Instance();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
