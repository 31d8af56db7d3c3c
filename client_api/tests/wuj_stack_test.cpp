// libWujApi over the real libKelvoSafApi and libKelvoSkfScm, with no key
// service to reach: a session start fails, is undone whole (the next start
// gives the same answer), and leaves the three logs side by side in the
// application's folder with no PIN in any of them.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "WujApi.h"
#include "kelvo_test/closed_port.h"
#include "temp_home.h"

namespace {

TEST(WujOverSaf, StartWithoutTheServicesFailsAndLeavesTheLibraryClosed) {
  TempHome home;
  APP_INFO app{};
  std::strcpy(app.account, "user@example");
  std::strcpy(app.appID, "app1");
  std::strcpy(app.authCode, "QUJD");
  std::string url = "https://127.0.0.1:" + std::to_string(kelvo_test::closedPort());

  const int first = Wuj_Init(nullptr, &app, url.data(), 6);
  EXPECT_NE(first, WUJ_OK);
  EXPECT_EQ(Wuj_Init(nullptr, &app, url.data(), 6), first) << "the failed start was undone whole";
  EXPECT_EQ(Wuj_DeInit(), WUJ_OK);
  char keyId[128];
  KEYHANDLE key = nullptr;
  EXPECT_EQ(Wuj_CreateSessionKey(const_cast<char *>("peer"), keyId, &key), WUJ_ERR_NOT_INITIALIZED);

  const std::filesystem::path logs = home.logs("app1");
  const std::string ours = kelvo_test::readFile(logs / "kelvo_xj_sdk.log");
  EXPECT_NE(ours.find("初始化鉴权失败，进行清理工作"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(logs / "kelvo_saf_sdk.log"));
  for (const auto &entry : std::filesystem::directory_iterator(logs))
    EXPECT_EQ(kelvo_test::readFile(entry.path()).find("40962753"), std::string::npos) << entry.path();
}

}  // namespace
