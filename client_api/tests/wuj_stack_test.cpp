// libWujApi over the real libKelvoSafApi and libKelvoSkfScm, with no key
// service to reach: a session start fails, is undone whole (the next start
// gives the same answer), and leaves the three logs side by side in the
// application's folder with no PIN in any of them.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "WujApi.h"
#include "temp_home.h"

namespace {

// A loopback port that nothing listens on (bound, then let go).
int closedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
    return 1;
  close(fd);
  return ntohs(addr.sin_port);
}

TEST(WujOverSaf, StartWithoutTheServicesFailsAndLeavesTheLibraryClosed) {
  TempHome home;
  APP_INFO app{};
  std::strcpy(app.account, "user@example");
  std::strcpy(app.appID, "app1");
  std::strcpy(app.authCode, "QUJD");
  std::string url = "https://127.0.0.1:" + std::to_string(closedPort());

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
