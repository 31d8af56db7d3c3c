// libWujApi over the real libKelvoSafApi and libKelvoSkfScm, against the
// stand-in services of the test process. Two accounts, A and B, have their
// soft module filled once per program (FilledHomes.Make); a test becomes
// one of them by copying its filled HOME tree into a folder of its own and
// pointing HOME there, and its stand-in holds both device records.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "WujApi.h"
#include "kelvo_test/filled_homes.h"
#include "kelvo_test/local_services_environment.h"
#include "kelvo_test/oracle.h"
#include "kelvo_test/service_paths.h"

namespace wuj_service {

namespace fs = std::filesystem;
using Json = nlohmann::json;

inline constexpr char kAppId[] = "kelvo-wuj-test";
inline constexpr char kAccountA[] = "account-a";
inline constexpr char kAccountB[] = "account-b";

using kelvo_test::kAuth1Path;
using kelvo_test::kAuth2Path;
using kelvo_test::kAddKeyPath;

inline kelvo::LocalServices &services() { return kelvo_test::LocalServicesEnvironment::services(); }

// The start record of `account`, as a caller fills it for the soft module
// (no PIN: the library's default).
inline APP_INFO appInfo(const std::string &account) {
  APP_INFO app{};
  std::strncpy(app.account, account.c_str(), sizeof app.account - 1);
  std::strncpy(app.appID, kAppId, sizeof app.appID - 1);
  const std::string code = services().info()["authCode"];
  std::strncpy(app.authCode, code.c_str(), sizeof app.authCode - 1);
  return app;
}

// Wuj_Init(6) for `account` against the stand-in's key-address service.
inline int start(const std::string &account) {
  APP_INFO app = appInfo(account);
  std::string url = services().url("qdns");
  return Wuj_Init(nullptr, &app, url.data(), 6);
}

// Requests the stand-in received on `path` since its last reset.
inline long requests(const std::string &path) {
  const Json counters = services().control("GET", "counters");
  return counters.contains(path) ? counters[path].get<long>() : 0;
}

inline oracle::Bytes bytesOf(const uint8_t *data, size_t n) { return oracle::Bytes(data, data + n); }

class WujServiceTest : public kelvo_test::LocalServicesTest {
 protected:
  void SetUp() override {
    LocalServicesTest::SetUp();
    kelvo_test::FilledHomes::importDevices(services());
  }

  void TearDown() override {
    Wuj_DeInit();
    LocalServicesTest::TearDown();
  }

  // Makes the filled HOME of `account` the process's HOME (a copy of the
  // template, one per account and test).
  fs::path become(const std::string &account) {
    const fs::path own = home() / "users" / account;
    if (!fs::exists(own)) {
      fs::create_directories(own);
      kelvo_test::FilledHomes::restore(account, own);
    }
    setenv("HOME", own.c_str(), 1);
    return own;
  }

  // Starts a session as `account` on its filled HOME; the test stops when
  // it fails.
  void startAs(const std::string &account) {
    become(account);
    ASSERT_EQ(start(account), WUJ_OK);
  }

  // The key the stand-in issued under `keyId`.
  static oracle::Bytes keyOf(const std::string &keyId) {
    return oracle::fromHex(services().control("GET", "key/" + keyId)["key"].get<std::string>());
  }

  // A fresh session key for `peer`: its id and handle.
  static std::pair<std::string, KEYHANDLE> createKey(const std::string &peer) {
    char keyId[129] = {};
    KEYHANDLE handle = nullptr;
    std::string p = peer;
    EXPECT_EQ(Wuj_CreateSessionKey(p.data(), keyId, &handle), WUJ_OK);
    return {keyId, handle};
  }
};

}  // namespace wuj_service
