// No exception leaves the C interface: one thrown inside the SAF library's
// calls (by a fake hook) is caught, logged with the failing step's text and
// the export's, and reported as 0xA00002, with the state left sound.
#include <functional>
#include <stdexcept>

#include "wuj_fixture.h"

namespace {

// A standard exception reaches the log through its what() text ("boom"). A thrown int is logged as
// "unknown exception".
fake_saf::Hook throwing(bool standard = true) {
  return [standard](fake_saf::Call &) -> std::optional<SafResultCode> {
    if (standard) throw std::runtime_error("boom");
    throw 42;
  };
}

class Exceptions : public WujTest {
 protected:
  char keyId[128] = {};
  KEYHANDLE key = nullptr;
  uint8_t in[32] = {}, out[256] = {};
  // Starts at the full size of out. The loop in RequestsReportThemAsTheirOwnFailure restores it
  // before each call.
  uint32_t len = sizeof out;
};

// For each SAF function hooked to throw, the export returns WUJ_ERR_EXCEPTION and logs the step's
// text and then its own summary. The callback registration logs only its summary. The hook is then
// replaced with the fake's own answer, and a key request must succeed.
TEST_F(Exceptions, RequestsReportThemAsTheirOwnFailure) {
  LOCATION_INFO where{};
  struct Case {
    const char *fn;
    std::function<int()> call;
    Texts errors;
    bool standard = true;
  } cases[] = {
      {"SAF_JwCreateSessionKey",
       [&] { return Wuj_CreateSessionKey(const_cast<char *>("p"), keyId, &key); },
       {"申请会话密钥,执行异常: boom", "【申请会话密钥】出错，ret:a00002"}},
      {"SAF_JwQueryGroupKey",
       [&] { return Wuj_QueryGroupKey(const_cast<char *>("id"), &key); },
       {"查询组密钥,执行异常: unknown exception", "查询组密钥，ret:a00002"},
       false},
      {"SAF_JwDestoryKey",
       [&] { return Wuj_DestroyKey(reinterpret_cast<KEYHANDLE>(0x10)); },
       {"销毁密钥,执行异常: boom", "密钥句柄销毁密钥出错，ret:a00002"}},
      {"SAF_JwEncrypt",
       [&] { return Wuj_Encrypt(reinterpret_cast<KEYHANDLE>(0x10), 0x11, in, 16, out, &len); },
       {"加密数据,执行异常: boom", "数据加密出错，ret:a00002"}},
      {"SAF_DoDecrypt",
       [&] { return Wuj_DoDecrypt(reinterpret_cast<KEYHANDLE>(0x10), in, 0x11, in, 16, out, &len); },
       {"解密数据,执行异常: boom", "混淆密钥解密出错，ret:a00002"}},
      {"SAF_GenMacData",
       [&] { return Wuj_GenMacData(const_cast<char *>("p"), in, 16, out, &len); },
       {"生成认证数据,执行异常: boom", "生成用户认证数据失败，ret:a00002"}},
      {"SAF_GetSPMSourceInfo",
       [&] { return Wuj_GetSpmRegistLocation(&where); },
       {"获取充注密钥归属信息,执行异常: boom", "获取充注密钥归属信息出错，ret:a00002"}},
      {"SAF_RegDevCallback",
       [&] { return Wuj_SetDeviceWaitEvent([](int, char *) {}); },
       {"设置设备插拔回调失败，ret:a00002"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fn);
    // A fresh library and session per case, so a hook or a lock left by the previous case cannot
    // carry over.
    restart();
    openSession();
    fake_saf::hook(c.fn, throwing(c.standard));
    len = sizeof out;
    EXPECT_EQ(c.call(), WUJ_ERR_EXCEPTION);
    EXPECT_EQ(errors(), c.errors);
    // The token lock was let go: the session still works.
    fake_saf::hook(c.fn, [](fake_saf::Call &) { return fake_saf::kOwnAnswer; });
    EXPECT_EQ(Wuj_CreateSessionKey(const_cast<char *>("p"), keyId, &key), WUJ_OK);
  }
}

// An exception in the data step of a composite still releases the key it fetched. The release uses
// the same handle.
TEST_F(Exceptions, CompositeReleasesItsKey) {
  openSession();
  fake_saf::hook("SAF_JwEncrypt", throwing());
  EXPECT_EQ(Wuj_SessionKeyEncrypt(const_cast<char *>("p"), in, 16, out, &len, keyId), WUJ_ERR_EXCEPTION);
  EXPECT_EQ(errors(), (Texts{"加密数据,执行异常: boom", "【会话密钥加密】出错，ret:a00002"}));
  ASSERT_EQ(fake_saf::count("SAF_JwDestoryKey"), 1u);
  EXPECT_EQ(fake_saf::calls("SAF_JwDestoryKey").at(0).key, fake_saf::calls("SAF_JwEncrypt").at(0).key);
}

// An exception while opening is undone: the cleanup is logged, SAF_Finalize is called once, and
// the adapter is left neither set up nor started.
TEST_F(Exceptions, FailedStartIsUndone) {
  fake_saf::hook("SAF_PullKey", throwing());
  EXPECT_EQ(open(), WUJ_ERR_EXCEPTION);
  EXPECT_EQ(errors(), (Texts{"初始化鉴权,执行异常: boom", "初始化鉴权失败，进行清理工作", "未找到量子app应用",
                             "初始化鉴权失败，ret:a00002"}));
  EXPECT_EQ(fake_saf::count("SAF_Finalize"), 1u);
  EXPECT_FALSE(adapter().getSetCall());
  EXPECT_FALSE(adapter().isStarted());
}

// An exception while logging out does not stop closing. Wuj_DeInit returns WUJ_OK, finalizes, and
// clears both the init flag and the application record.
TEST_F(Exceptions, EndStillClosesEverything) {
  openSession();
  fake_saf::hook("SAF_JwLogout", throwing());
  EXPECT_EQ(Wuj_DeInit(), WUJ_OK);
  EXPECT_EQ(errors(), Texts{"反初始化退出登录,执行异常: boom"});
  EXPECT_EQ(fake_saf::count("SAF_Finalize"), 1u);
  EXPECT_FALSE(manager().isInit());
  EXPECT_EQ(cache().getAppItem("DaxKmsApp"), nullptr);
}

TEST_F(Exceptions, DeviceEventSurvivesThem) {
  openSession();
  ASSERT_EQ(Wuj_SetDeviceWaitEvent([](int, char *) {}), WUJ_OK);
  fake_saf::hook("SAF_GetDevSN", throwing());
  fake_saf::fireEvent("dev", 1).join();
  EXPECT_EQ(errors(), Texts{"插拔事件处理,执行异常: boom"});
  // The token lock was let go.
  EXPECT_EQ(Wuj_CreateSessionKey(const_cast<char *>("p"), keyId, &key), WUJ_ERR_INVALID_HANDLE);
}

}  // namespace
