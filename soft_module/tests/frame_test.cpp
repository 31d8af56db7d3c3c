// The module's frame through the loaded module: a fresh module has no data
// prefix, SKF_Config's lengths, levels and directory failures, where the log
// goes, log retention limited to the module's own files, closing handles.
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "prepared_device.h"

using namespace skftest;
using kelvo_test::readFile;

namespace {

LPSTR s(const char *text) { return const_cast<LPSTR>(text); }

ULONG setLevel(uint32_t level, ULONG length = 4) { return SKF(Config)(SKF_CONFIG_LOG_LEVEL, &level, length); }

/* ctest runs every test in a process of its own: each starts with a fresh module. */
TEST(SkfFrame, FreshModuleHasNoDataPrefix) {
  ULONG size = 0, state = 0;
  DEVHANDLE dev = nullptr;
  EXPECT_EQ(SKF(EnumDev)(1, nullptr, &size), SAR_FAIL);
  EXPECT_EQ(SKF(ConnectDev)(s("A1"), &dev), SAR_FAIL);
  EXPECT_EQ(SKF(CreateDev)(s("A1")), SAR_FAIL);
  EXPECT_EQ(SKF(GetDevState)(s("A1"), &state), SAR_INVALIDPARAMERR);
}

TEST(SkfFrame, ConfigLengthsAndLevels) {
  EXPECT_EQ(setLevel(5), SAR_INVALIDPARAMERR);
  EXPECT_EQ(setLevel(3, 3), SAR_INVALIDPARAMERR);
  EXPECT_EQ(setLevel(4), SAR_OK);
  EXPECT_EQ(setLevel(0, 8), SAR_OK);
  EXPECT_EQ(SKF(Config)(SKF_CONFIG_LOG_LEVEL, nullptr, 4), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF(Config)(3, "x", 1), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF(Config)(-1, "x", 1), SAR_INVALIDPARAMERR);

  TempDir base;
  std::string longest = base.path();
  while (longest.size() < 4095) longest += '/' + std::string(std::min<size_t>(200, 4094 - longest.size()), 'd');
  ASSERT_EQ(longest.size(), 4095u);
  for (int type : {SKF_CONFIG_LOG_DIR, SKF_CONFIG_DATA_PREFIX}) {
    EXPECT_EQ(SKF(Config)(type, longest.data(), 4095), SAR_OK) << type;
    std::string tooLong = longest + "e";
    EXPECT_EQ(SKF(Config)(type, tooLong.data(), 4096), SAR_INVALIDPARAMERR) << type;
    EXPECT_EQ(SKF(Config)(type, "a\0b", 3), SAR_INVALIDPARAMERR) << type;
  }
  EXPECT_TRUE(std::filesystem::is_directory(longest));
}

TEST(SkfFrame, DirectoryThatCannotBeCreatedIsAFailure) {
  TempDir base;
  std::ofstream(base / "plain") << "x";
  std::string below = base / "plain/sub";
  EXPECT_EQ(configure(SKF_CONFIG_LOG_DIR, below), SAR_FAIL);
  EXPECT_EQ(configure(SKF_CONFIG_DATA_PREFIX, below), SAR_FAIL);

  /* The data prefix set before stays in force; new directories are private. */
  std::string good = base / "data/nested";
  ASSERT_EQ(configure(SKF_CONFIG_DATA_PREFIX, good), SAR_OK);
  struct stat st {};
  ASSERT_EQ(stat(good.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(configure(SKF_CONFIG_DATA_PREFIX, below), SAR_FAIL);
  ULONG size = 0;
  EXPECT_EQ(SKF(EnumDev)(1, nullptr, &size), SAR_OK);
  EXPECT_EQ(size, 2u);
}

/* A relative folder is refused, whatever the working directory: nothing is
 * made, and the folders set before stay in force. */
TEST(SkfFrame, RelativeFolderIsRefused) {
  TempDir base, work;
  ASSERT_EQ(configure(SKF_CONFIG_DATA_PREFIX, base.path()), SAR_OK);
  char *before = getcwd(nullptr, 0);
  ASSERT_NE(before, nullptr);
  ASSERT_EQ(chdir(work.path().c_str()), 0);
  for (int type : {SKF_CONFIG_LOG_DIR, SKF_CONFIG_DATA_PREFIX}) {
    for (const char *folder : {"home/scm", "./scm", "scm", "../scm"})
      EXPECT_EQ(configure(type, folder), SAR_INVALIDPARAMERR) << type << " " << folder;
  }
  EXPECT_EQ(chdir(before), 0);
  std::free(before);
  EXPECT_TRUE(std::filesystem::is_empty(work.path()));
  ULONG size = 0;
  EXPECT_EQ(SKF(EnumDev)(1, nullptr, &size), SAR_OK) << "the data prefix set before";
}

TEST(SkfFrame, LogFileFollowsTheLevel) {
  TempDir logs, data;
  PreparedDevice::file(); /* made before the log is configured */
  ASSERT_EQ(setLevel(0), SAR_OK);
  ASSERT_EQ(configure(SKF_CONFIG_LOG_DIR, logs.path()), SAR_OK);
  PreparedDevice::copyTo(data);
  DEVHANDLE dev = nullptr;
  ASSERT_EQ(SKF(ConnectDev)(s(PreparedDevice::kName), &dev), SAR_OK);
  ASSERT_EQ(SKF(DisConnectDev)(dev), SAR_OK);
  std::string log = readFile(logs / "kelvo_skf_sdk.log");
  EXPECT_NE(log.find("[KELVO_SKF]"), std::string::npos);
  EXPECT_NE(log.find("connecting database"), std::string::npos);

  /* At the error level the debug records stay out of the file. */
  ASSERT_EQ(setLevel(4), SAR_OK);
  size_t before = readFile(logs / "kelvo_skf_sdk.log").size();
  ASSERT_EQ(SKF(ConnectDev)(s(PreparedDevice::kName), &dev), SAR_OK);
  ASSERT_EQ(SKF(DisConnectDev)(dev), SAR_OK);
  EXPECT_EQ(readFile(logs / "kelvo_skf_sdk.log").size(), before);
}

TEST(SkfFrame, RetentionTouchesOnlyTheModulesLogs) {
  TempDir logs;
  std::vector<std::string> own, foreign = {"other.log", "kelvo_xj_sdk.log", "kelvo_skf.log"};
  for (int i = 1; i <= 4; ++i) own.push_back("kelvo_skf_sdk.old" + std::to_string(i) + ".log");
  for (const auto &f : own) std::ofstream(logs / f) << "old";
  for (const auto &f : foreign) std::ofstream(logs / f) << "foreign";
  ASSERT_EQ(setLevel(0), SAR_OK);
  ASSERT_EQ(configure(SKF_CONFIG_LOG_DIR, logs.path()), SAR_OK);
  ULONG size = 0;
  SKF(EnumDev)(1, nullptr, &size); /* writes a record or two */

  for (const auto &f : foreign) EXPECT_TRUE(std::filesystem::exists(logs / f)) << f;
  int kept = 0;
  for (const auto &f : own) kept += std::filesystem::exists(logs / f);
  EXPECT_LE(kept, 2) << "at most two finished files of the module are kept";
}

TEST(SkfFrame, CloseHandleRefusesUnknownHandles) {
  EXPECT_EQ(SKF(CloseHandle)(nullptr), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF(CloseHandle)(reinterpret_cast<HANDLE>(0x4000)), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF(DisConnectDev)(nullptr), SAR_INVALIDHANDLEERR);
}

}  // namespace
