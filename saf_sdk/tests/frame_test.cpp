// The library's start and end, options and version, through the shared
// library as its callers load it. libcurl's global start and clean-up are
// interposed here (this program exports them) to count the calls the
// library makes.
#include <curl/curl.h>
#include <dlfcn.h>

#include <atomic>
#include <string>

#include "kelvo_test/service_paths.h"
#include "saf_test.h"

namespace {

std::atomic<int> curlInits{0};
std::atomic<int> curlCleanups{0};

}  // namespace

extern "C" CURLcode curl_global_init(long flags) {
  ++curlInits;
  // RTLD_NEXT skips this program's own definition and finds libcurl's. Because the program exports
  // the symbol, the library's calls land here first, are counted, and are then passed on.
  auto real = reinterpret_cast<CURLcode (*)(long)>(dlsym(RTLD_NEXT, "curl_global_init"));
  return real(flags);
}

extern "C" void curl_global_cleanup(void) {
  ++curlCleanups;
  auto real = reinterpret_cast<void (*)(void)>(dlsym(RTLD_NEXT, "curl_global_cleanup"));
  real();
}

namespace {

using saftest::fs::path;
using saftest::initConfig;
using saftest::kUnusedServer;
using saftest::readFile;

using kelvo_test::kQdnsPath;

class Frame : public ::testing::Test {
 protected:
  // The counters are process-wide, so each test starts them from zero.
  void SetUp() override {
    curlInits = 0;
    curlCleanups = 0;
  }
  void TearDown() override { SAF_Finalize(handle_); }

  path logFile(const path &dir) const { return dir / "kelvo_saf_sdk.log"; }
  // A gated export answers 0x0A00000C while the library is not initialised,
  // else looks at its argument (0x0A000006 for none).
  static SafResultCode gate() { return SAF_KeySource(nullptr); }

  saftest::ScopedHome home_;
  void *handle_ = nullptr;
};

TEST_F(Frame, BadMediumTypeOrHandleVariableIsRefusedBeforeAnythingHappens) {
  struct Case {
    uint32_t type;
    bool nullHandle;
  } cases[] = {{0, false}, {7, false}, {SAF_SPM_SOFT_MODULE, true}};
  for (const Case &c : cases) {
    SafInitConfig config = initConfig(kUnusedServer);
    // The variable points at something recognisable, so any write through the handle pointer would
    // show up as a changed value.
    void *sentinel = &config;
    void **handle = c.nullHandle ? nullptr : &sentinel;
    EXPECT_EQ(SAF_Initialize(handle, c.type, &config), SAF_ERR_INVALID_PARAM) << c.type;
    EXPECT_EQ(sentinel, &config) << "the handle variable is untouched";
    EXPECT_EQ(gate(), SAF_ERR_NOT_INITIALIZED);
  }
  // Neither libcurl was started nor the default directory made, which shows the refusal comes
  // before any setup.
  EXPECT_EQ(curlInits, 0);
  EXPECT_FALSE(saftest::fs::exists(home_.path() / "Documents"));
}

TEST_F(Frame, ConfigurationThatCannotRunIsRefusedAndLeavesTheLibraryUninitialised) {
  const std::string host = "https://" + std::string(256 - 8 - (sizeof kQdnsPath - 1), 'a');
  ASSERT_EQ(host.size() + sizeof kQdnsPath - 1, 256u);
  struct Case {
    const char *name;
    std::string server;
    bool unsetHome;
  } cases[] = {
      {"empty server_url", "", false},
      {"joined URL of 256 characters", host, false},
      {"HOME unset, empty prefixes", kUnusedServer, true},
  };
  for (const Case &c : cases) {
    // With HOME unset and both prefixes empty, no default directory can be formed, so the
    // configuration is refused.
    if (c.unsetHome) unsetenv("HOME");
    SafInitConfig config = initConfig(c.server);
    EXPECT_EQ(SAF_Initialize(&handle_, SAF_SPM_SOFT_MODULE, &config), SAF_ERR_CONFIG) << c.name;
    EXPECT_EQ(gate(), SAF_ERR_NOT_INITIALIZED) << c.name;
    // HOME is restored after every case, so later cases, the fixture and TearDown all see the test
    // home.
    setenv("HOME", home_.path().c_str(), 1);
  }
  EXPECT_EQ(curlInits, 0);
}

TEST_F(Frame, JoinedUrlOf255CharactersIsAccepted) {
  const std::string host = "https://" + std::string(255 - 8 - (sizeof kQdnsPath - 1), 'a');
  SafInitConfig config = initConfig(host);
  EXPECT_EQ(SAF_Initialize(&handle_, SAF_SPM_SOFT_MODULE, &config), SAF_ERR_NO_DEVICE);
  // Once started, the gate lets the call through to its argument check, which rejects the null
  // argument.
  EXPECT_EQ(gate(), SAF_ERR_INVALID_PARAM) << "initialised";
}

TEST_F(Frame, EmptyPrefixesTakeTheirDefaultsUnderHome) {
  SafInitConfig config = initConfig(kUnusedServer);
  ASSERT_EQ(SAF_Initialize(&handle_, SAF_SPM_SOFT_MODULE, &config), SAF_ERR_NO_DEVICE);
  path base = home_.path() / "Documents" / "kelvo-sdk";
  std::string log = readFile(logFile(base / "logs"));
  EXPECT_NE(log.find("[KELVO_SAF]"), std::string::npos);
  // The start writes a banner line of 38 asterisks and its version lines into the log.
  EXPECT_NE(log.find(std::string(38, '*')), std::string::npos);
  EXPECT_NE(log.find("SDK version:v2.3.0beta"), std::string::npos);
  EXPECT_NE(log.find("OS:Linux"), std::string::npos);
  EXPECT_NE(log.find("Release version:saf_murn_202507"), std::string::npos);
  EXPECT_NE(log.find("skf type 6"), std::string::npos);
  EXPECT_EQ(saftest::modeOf(base / "data"), 0700);
  EXPECT_EQ(saftest::modeOf(base / "logs"), 0700);
}

TEST_F(Frame, SoftModuleWithoutDeviceInitialisesWithNoDevice) {
  path logs = home_.path() / "logs";
  SafInitConfig config = initConfig(kUnusedServer, logs.string(), (home_.path() / "data").string());
  EXPECT_EQ(SAF_Initialize(&handle_, SAF_SPM_SOFT_MODULE, &config), SAF_ERR_NO_DEVICE);
  EXPECT_NE(handle_, nullptr);
  EXPECT_EQ(gate(), SAF_ERR_INVALID_PARAM) << "initialised";
  // A start that finds no device still starts libcurl, exactly once.
  EXPECT_EQ(curlInits, 1);
  // The soft module was loaded from beside the library and stays loaded.
  Dl_info info = {};
  // dladdr gives the file that holds SAF_Initialize, so the soft module is looked up in that same
  // directory.
  ASSERT_NE(dladdr(reinterpret_cast<void *>(&SAF_Initialize), &info), 0);
  path module = path(info.dli_fname).parent_path() / "libKelvoSkfScm.so";
  // RTLD_NOLOAD returns a handle only for a module already in the process. This proves the library
  // loaded it and it stays loaded, and it also adds a reference, which dlclose below releases.
  void *loaded = dlopen(module.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(loaded, nullptr) << module;
  // Configured: it writes its own debug records into the same directory.
  auto skfConfig = reinterpret_cast<uint32_t (*)(int, const void *, uint32_t)>(dlsym(loaded, "SKF_Config"));
  auto createDev = reinterpret_cast<uint32_t (*)(char *)>(dlsym(loaded, "SKF_CreateDev"));
  ASSERT_TRUE(skfConfig && createDev);
  std::string scm = (home_.path() / "scm").string();
  // The soft module is given a data directory under the test home through its own configuration
  // entry point, so that creating a device can run.
  ASSERT_EQ(skfConfig(1, scm.data(), static_cast<uint32_t>(scm.size())), 0u);
  char name[] = "FrameDev1";
  EXPECT_EQ(createDev(name), 0u);
  dlclose(loaded);
  // The module's debug records go to its own file, inside the log directory the library
  // configured.
  EXPECT_NE(readFile(logs / "kelvo_skf_sdk.log").find("[KELVO_SKF] [debug]"), std::string::npos);
  // Both logs are readable by their owner alone.
  EXPECT_EQ(saftest::modeOf(logs / "kelvo_saf_sdk.log"), 0600);
  EXPECT_EQ(saftest::modeOf(logs / "kelvo_skf_sdk.log"), 0600);
}

TEST_F(Frame, SecondInitialiseKeepsTheFirstConfiguration) {
  path first = home_.path() / "first";
  path second = home_.path() / "second";
  SafInitConfig a = initConfig(kUnusedServer, first.string());
  SafInitConfig b = initConfig(kUnusedServer, second.string());
  ASSERT_EQ(SAF_Initialize(&handle_, SAF_SPM_SOFT_MODULE, &a), SAF_ERR_NO_DEVICE);
  void *again = nullptr;
  // A second start succeeds and returns the first handle unchanged. Its log directory is never
  // made and its medium type is not logged, so the first configuration stays in force.
  EXPECT_EQ(SAF_Initialize(&again, SAF_SPM_USB_KEY, &b), SAF_OK);
  EXPECT_EQ(again, handle_);
  EXPECT_FALSE(saftest::fs::exists(second));
  EXPECT_EQ(SAF_JwCustom("autoChooseSPM", "yes"), SAF_ERR_FAIL);
  std::string log = readFile(logFile(first));
  EXPECT_NE(log.find("SAF_JwCustom fail"), std::string::npos) << "still logging into the first directory";
  EXPECT_EQ(log.find("skf type 2"), std::string::npos);
  // The second start does not start libcurl again.
  EXPECT_EQ(curlInits, 1);
}

TEST_F(Frame, FinaliseCleansUpOnlyWhatItsOwnStartSetUp) {
  // Before any initialisation.
  EXPECT_EQ(SAF_Finalize(nullptr), SAF_OK);
  EXPECT_EQ(curlCleanups, 0);
  // After a refused configuration (step 3), nothing was started.
  SafInitConfig refused = initConfig("");
  // The configuration is refused before libcurl is started, so the finalise that follows has
  // nothing to release.
  EXPECT_EQ(SAF_Initialize(&handle_, SAF_SPM_SOFT_MODULE, &refused), SAF_ERR_CONFIG);
  EXPECT_EQ(SAF_Finalize(handle_), SAF_OK);
  EXPECT_EQ(curlInits, 0);
  EXPECT_EQ(curlCleanups, 0);
  // A log directory that cannot be made (step 5): libcurl is released at once.
  path blocker = home_.path() / "file";
  saftest::writeFile(blocker, "x");
  SafInitConfig noLog = initConfig(kUnusedServer, (blocker / "logs").string());
  EXPECT_EQ(SAF_Initialize(&handle_, SAF_SPM_SOFT_MODULE, &noLog), SAF_ERR_FAIL);
  EXPECT_EQ(gate(), SAF_ERR_NOT_INITIALIZED);
  EXPECT_EQ(curlInits, 1);
  // When log setup fails after libcurl has started, the start releases libcurl itself. The
  // finalise that follows leaves the count at 1.
  EXPECT_EQ(curlCleanups, 1);
  EXPECT_EQ(SAF_Finalize(handle_), SAF_OK);
  EXPECT_EQ(curlCleanups, 1);
  // A full cycle is balanced, and a second finalise releases nothing more.
  SafInitConfig good = initConfig(kUnusedServer);
  EXPECT_EQ(SAF_Initialize(&handle_, SAF_SPM_SOFT_MODULE, &good), SAF_ERR_NO_DEVICE);
  EXPECT_EQ(SAF_Finalize(handle_), SAF_OK);
  EXPECT_EQ(SAF_Finalize(handle_), SAF_OK);
  // One more start and cleanup on top of the earlier pair gives 2 and 2. The repeated finalise
  // adds no cleanup.
  EXPECT_EQ(curlInits, 2);
  EXPECT_EQ(curlCleanups, 2);
  EXPECT_EQ(gate(), SAF_ERR_NOT_INITIALIZED);
}

TEST_F(Frame, CustomOptions) {
  SafInitConfig config = initConfig(kUnusedServer);
  ASSERT_EQ(SAF_Initialize(&handle_, SAF_SPM_SOFT_MODULE, &config), SAF_ERR_NO_DEVICE);
  // A 600-character directory, which each prefix option rejects.
  const std::string longDir = "/" + std::string(599, 'd');
  struct Case {
    const char *option;
    const char *value;
    SafResultCode expected;
  } cases[] = {
      {"autoChooseSPM", "TRUE", SAF_ERR_FAIL},
      {"autoChooseSPM", "false", SAF_OK},
      {"del_used_key", "true", SAF_OK},
      {"del_used_key", "", SAF_ERR_FAIL},
      {"unknown", "x", SAF_ERR_INVALID_PARAM},
      {"", "x", SAF_ERR_INVALID_PARAM},
      {nullptr, "x", SAF_ERR_INVALID_PARAM},
      {"log_prefix", nullptr, SAF_ERR_INVALID_PARAM},
      {"log_prefix", longDir.c_str(), SAF_ERR_FAIL},
      {"data_prefix", longDir.c_str(), SAF_ERR_FAIL},
      {"data_prefix", "/somewhere", SAF_OK},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(SAF_JwCustom(c.option, c.value), c.expected)
        << (c.option ? c.option : "(null)") << " = " << (c.value ? c.value : "(null)");
  }
}

TEST_F(Frame, LogPrefixOptionMovesTheLog) {
  SafInitConfig config = initConfig(kUnusedServer);
  ASSERT_EQ(SAF_Initialize(&handle_, SAF_SPM_SOFT_MODULE, &config), SAF_ERR_NO_DEVICE);
  path moved = home_.path() / "moved";
  // The log moves to the "log" folder under the given directory, and the next failure is recorded
  // there.
  ASSERT_EQ(SAF_JwCustom("log_prefix", moved.c_str()), SAF_OK);
  EXPECT_EQ(SAF_JwCustom("autoChooseSPM", "maybe"), SAF_ERR_FAIL);
  EXPECT_NE(readFile(logFile(moved / "log")).find("SAF_JwCustom fail"), std::string::npos);
}

TEST_F(Frame, ProxyServerNeedsAllThreeTexts) {
  // A 300-character URL and a 64-character user are both too long and are refused, as is any null
  // text. Three empty texts are accepted.
  const std::string longUrl(300, 'p');
  const std::string longUser(64, 'u');
  struct Case {
    const char *url;
    const char *user;
    const char *password;
    SafResultCode expected;
  } cases[] = {
      {nullptr, "u", "u:p", SAF_ERR_INVALID_PARAM},
      {"http://127.0.0.1:3128", nullptr, "u:p", SAF_ERR_INVALID_PARAM},
      {"http://127.0.0.1:3128", "u", nullptr, SAF_ERR_INVALID_PARAM},
      {longUrl.c_str(), "u", "u:p", SAF_ERR_INVALID_PARAM},
      {"http://127.0.0.1:3128", longUser.c_str(), "u:p", SAF_ERR_INVALID_PARAM},
      {"http://127.0.0.1:3128", "u", "u:p", SAF_OK},
      {"", "", "", SAF_OK},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(SAF_SetProxyServer(c.url, c.user, c.password), c.expected) << (c.url ? c.url : "(null)");
  }
}

TEST_F(Frame, VersionIs230) {
  uint32_t version = 0;
  EXPECT_EQ(SAF_GetVersion(&version), SAF_OK);
  EXPECT_EQ(version, 0x00020300u);
  // A null output pointer is not an error here.
  EXPECT_EQ(SAF_GetVersion(nullptr), SAF_OK);
}

TEST_F(Frame, ResultTexts) {
  // clang-format off
  struct Case {
    int32_t code;
    const char *text;
  } cases[] = {
      {0, "成功"},
      {0x0A000061, "未找到SKF设备"},
      {0x0A0000D3, "介质未绑定账号"},
      {0x0A0000D4, "未知错误"},
      {-1, "未知错误"},
  };
  // clang-format on
  for (const Case &c : cases) EXPECT_STREQ(sar_error(c.code), c.text) << std::hex << c.code;
  int known = 0;
  // Code 0 is checked first, then the loop jumps to 0x0A000000 and steps through 0x0A0000FF. Each
  // code whose text differs from the shared fallback counts as known, so the total includes 0.
  for (int32_t code = 0; code <= 0x0A0000FF; code = code == 0 ? 0x0A000000 : code + 1) {
    if (std::string(sar_error(code)) != "未知错误") ++known;
  }
  EXPECT_EQ(known, 212);
}

// Uninitialised, the exports that would copy the device context or send a
// request answer 0x0A00000C before they look at their arguments.
TEST_F(Frame, DeviceAndRequestExportsAreGatedBeforeTheirArgumentChecks) {
  struct Case {
    const char *name;
    SafResultCode result;
  } cases[] = {
      {"SAF_JwLogin", SAF_JwLogin(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)},
      {"SAF_JwLogout", SAF_JwLogout(nullptr)},
      {"SAF_JwGetCspId", SAF_JwGetCspId(nullptr, nullptr, 0)},
      {"SAF_JwCreateSessionKey", SAF_JwCreateSessionKey(nullptr, nullptr, 0, nullptr, 0, nullptr)},
      {"SAF_JwQuerySessionKey", SAF_JwQuerySessionKey(nullptr, nullptr, nullptr)},
      {"SAF_JwCreateGroupKey", SAF_JwCreateGroupKey(nullptr, 0, 0, nullptr, 0, nullptr, nullptr)},
      {"SAF_JwQueryGroupKey", SAF_JwQueryGroupKey(nullptr, nullptr, nullptr)},
      {"SAF_GenMacData", SAF_GenMacData(nullptr, nullptr, nullptr, 0, nullptr, nullptr)},
      {"SAF_VerifyMacData", SAF_VerifyMacData(nullptr, nullptr, 0, nullptr, 0)},
      {"SAF_PullKey", SAF_PullKey(nullptr)},
      {"SAF_GetDevSN", SAF_GetDevSN(nullptr, nullptr)},
      {"SAF_SaveCommInfo", SAF_SaveCommInfo(nullptr, nullptr, nullptr, 0)},
      {"SAF_GetCommInfo", SAF_GetCommInfo(nullptr, nullptr)},
      {"SAF_DeleteFile", SAF_DeleteFile(nullptr, nullptr)},
      {"SAF_EnumApp", SAF_EnumApp(nullptr, nullptr, nullptr)},
      {"SAF_GetSPMSourceInfo", SAF_GetSPMSourceInfo(nullptr, nullptr)},
      {"SAF_KeySource", SAF_KeySource(nullptr)},
  };
  for (const Case &c : cases) EXPECT_EQ(c.result, SAF_ERR_NOT_INITIALIZED) << c.name;
}

}  // namespace
