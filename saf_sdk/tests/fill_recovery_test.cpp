// A fill stopped at each of its steps, damaged devices and devices the
// module cannot connect or read, against the stand-in and the real soft
// module, white-box. This
// program loads the SKF shim (skf_shim/skf_shim.cpp) in place of the soft
// module: it forwards every call and, by the rules a test puts in the
// environment, ends a child process right after a named call or answers a
// call with a code of its own. A fill is stopped in a child process, either
// by the shim's _exit after one of its steps or by SIGKILL while the
// stand-in holds one of its two requests; the test then runs the next
// session (start, pull, login and a key) itself.
#include <openssl/rand.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "child_run.h"
#include "core/saf_error.h"
#include "service_user.h"
#include "tool/fill_key_file.h"
#include "tool/scm.h"
#include "tool/scm_fill.h"
#include "tool/skf_binding.h"

namespace {

using saftest::Json;

constexpr char kChildData[] = "KELVO_RECOVERY_CHILD_DATA";
constexpr char kChildLogs[] = "KELVO_RECOVERY_CHILD_LOGS";
constexpr char kShimExit[] = "KELVO_SKF_SHIM_EXIT";
constexpr char kShimFail[] = "KELVO_SKF_SHIM_FAIL";
constexpr char kStopCreation[] = "KELVO_SKF_STOP_CREATION";
/* The shim's exit status. */
constexpr int kShimExitStatus = 86;
constexpr char kAccount[] = "vera";
constexpr uint32_t kFill = 16384;

// Run by the stop tests in a process of its own: the start and the pull of
// a session on the parent's home, until the shim or the parent stops it.
TEST(FillRecoveryChild, PullsUntilStopped) {
  const char *data = std::getenv(kChildData);
  if (data == nullptr) GTEST_SKIP() << "run by the stop tests";
  kelvo::LocalServices &services = kelvo_test::LocalServicesEnvironment::services();
  SafInitConfig config = saftest::initConfig(services.url("qdns"), std::getenv(kChildLogs), data);
  void *handle = nullptr;
  SAF_Initialize(&handle, SAF_SPM_SOFT_MODULE, &config);
  PullKeyInfo info = {};
  info.keyLen = kFill;
  saftest::setText(info.account, kAccount);
  saftest::setText(info.appId, saftest::kUserAppId);
  saftest::setText(info.authCode, services.info()["authCode"].get<std::string>());
  SAF_PullKey(&info);
  ADD_FAILURE() << "the fill was not stopped";
}

class FillRecoveryTest : public saftest::ServiceUserTest {
 protected:
  saftest::fs::path scmDir() const { return dataDir() / "scm"; }

  std::vector<std::string> scmFiles() const {
    std::vector<std::string> out;
    if (!saftest::fs::exists(scmDir())) return out;
    for (const auto &entry : saftest::fs::directory_iterator(scmDir())) out.push_back(entry.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  // The next session on the home works: a start that finds a device or
  // none, a pull, a login and a session key the stand-in knows.
  void nextSessionWorks() {
    ASSERT_NO_FATAL_FAILURE(startUser(kAccount, kFill)) << logText();
    LoginToken *token = nullptr;
    ASSERT_EQ(login(&token), SAF_OK) << logText();
    std::string keyId;
    KEYHANDLE key = nullptr;
    ASSERT_EQ(createKey(token, "walt", &keyId, &key), SAF_OK);
    expectKeyIs(key, oracleKey(keyId));
  }
};

// Where a fill is stopped: right after the n-th call of an SKF function
// (the shim ends the process), after a step of the module's creation of the
// device (the module's seam kills the process), or while the stand-in holds
// a request (the test kills the process).
struct StopCase {
  const char *name;
  const char *afterCall;       // "<function>:<n>" for the shim, or null
  const char *heldPath;        // the request held, or null
  const char *creationStep{};  // the module's step, or null
};

void PrintTo(const StopCase &c, std::ostream *os) { *os << c.name; }

class FillStoppedTest : public FillRecoveryTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(FillStoppedTest, TheNextSessionWorks) {
  const StopCase &c = GetParam();
  if (c.heldPath != nullptr) fault(c.heldPath, "delay", {{"ms", 600000}});
  saftest::ChildRun::Variables env = {{kChildData, dataDir().string()}, {kChildLogs, (home() / "child-logs").string()}};
  if (c.afterCall != nullptr) env.emplace_back(kShimExit, c.afterCall);
  if (c.creationStep != nullptr) env.emplace_back(kStopCreation, c.creationStep);
  saftest::ChildRun child("FillRecoveryChild.PullsUntilStopped", env, home() / "child.txt");
  if (c.creationStep != nullptr) {
    EXPECT_EQ(child.wait(), 128 + SIGKILL) << child.output();
    // Until the device is whole, only its temporary is there.
    const bool whole = std::string(c.creationStep) == "moved";
    for (const std::string &file : scmFiles()) EXPECT_TRUE(whole || file.rfind(".skfscm_", 0) == 0) << file;
  } else if (c.heldPath != nullptr) {
    ASSERT_TRUE(saftest::eventually([&] { return !sent(c.heldPath).empty() || child.ended(); })) << child.output();
    child.kill();
    EXPECT_EQ(child.wait(), 128 + SIGKILL) << child.output();
    stand_in().clearFaults();
  } else {
    EXPECT_EQ(child.wait(), kShimExitStatus) << child.output();
  }
  ASSERT_NO_FATAL_FAILURE(nextSessionWorks());
  std::vector<std::string> devices;
  for (const std::string &file : scmFiles()) {
    if (file.size() > 3 && file.substr(file.size() - 3) == ".db") devices.push_back(file);
  }
  EXPECT_EQ(devices, std::vector<std::string>{"skfscm_" + spmId_ + ".db"});
  for (const std::string &file : scmFiles()) EXPECT_NE(file.rfind(".skfscm_", 0), 0u) << file << " is left over";
}

INSTANTIATE_TEST_SUITE_P(Steps, FillStoppedTest,
                         ::testing::Values(StopCase{"AtTheDeviceId", nullptr, saftest::kSpmIdPath},
                                           StopCase{"AtTheCreationsBegin", nullptr, nullptr, "begin"},
                                           StopCase{"AfterTheApplicationTable", nullptr, nullptr, "application"},
                                           StopCase{"AfterTheContainerTable", nullptr, nullptr, "container"},
                                           StopCase{"AfterTheFileTable", nullptr, nullptr, "file"},
                                           StopCase{"AfterTheSysparamTable", nullptr, nullptr, "sysparam"},
                                           StopCase{"AfterTheSerialNumber", nullptr, nullptr, "SerialNumber"},
                                           StopCase{"AfterTheLabel", nullptr, nullptr, "label"},
                                           StopCase{"AfterTheDeviceIsClosed", nullptr, nullptr, "closed"},
                                           StopCase{"AfterTheDeviceIsMoved", nullptr, nullptr, "moved"},
                                           StopCase{"AfterTheDevice", "CreateDev:1", nullptr},
                                           StopCase{"AfterTheApplication", "CreateApplication:1", nullptr},
                                           StopCase{"AfterTheContainer", "CreateContainer:1", nullptr},
                                           StopCase{"AfterConfigIsMade", "CreateFile:1", nullptr},
                                           StopCase{"AtTheDownload", nullptr, saftest::kScmAddPath},
                                           StopCase{"AfterTheEnvelope", "ImportECCKeyPair:1", nullptr},
                                           StopCase{"AfterTheFillKey", "WriteFile:3", nullptr},
                                           StopCase{"AfterConfigIsWritten", "WriteFile:4", nullptr},
                                           StopCase{"AfterTheAccountRecord", "SaveDynamicInfo:1", nullptr}),
                         [](const ::testing::TestParamInfo<StopCase> &info) { return std::string(info.param.name); });

// A filling reply with key tag 0 is refused before anything is stored: the
// pull fails, and the next one asks again.
TEST_F(FillRecoveryTest, AFillWithKeyTagZeroIsRefused) {
  stand_in().addFault({{"path", saftest::kScmAddPath},
                       {"kind", "set_member"},
                       {"params", {{"path", "data.keyTag"}, {"value", 0}}},
                       {"times", 1}});
  EXPECT_EQ(initialize(), SAF_ERR_NO_DEVICE);
  EXPECT_EQ(pullKey(kAccount, kFill), SAF_ERR_FILLING_FAILED);
  EXPECT_TRUE(scmFiles().empty()) << "nothing is stored";
  SAF_Finalize(handle_);
  handle_ = nullptr;

  ASSERT_NO_FATAL_FAILURE(nextSessionWorks());
  EXPECT_EQ(sent(saftest::kScmAddPath).size(), 2u);
}

// A fill key whose head holds key tag 0 (stored by an earlier build) counts
// as never filled: the next start finds no device, and its pull refills.
TEST_F(FillRecoveryTest, AFillKeyWithAnEmptyTagCountsAsNeverFilled) {
  ASSERT_NO_FATAL_FAILURE(startUser(kAccount, kFill));
  uint8_t zero[4] = {};
  std::string file = kFkFileName;
  ASSERT_EQ(SKF_CALL(Scm_dl(), WriteFile, Scm_ctx()->app, file.data(), 0, zero, sizeof zero), SAR_OK);
  SAF_Finalize(handle_);
  handle_ = nullptr;

  EXPECT_EQ(initialize(), SAF_ERR_NO_DEVICE) << logText();
  SAF_Finalize(handle_);
  handle_ = nullptr;
  ASSERT_NO_FATAL_FAILURE(nextSessionWorks());
  EXPECT_EQ(sent(saftest::kScmAddPath).size(), 2u);
  EXPECT_NE(logText().find("empty signcode in fillkey.bin: never filled"), std::string::npos);
}

TEST_F(FillRecoveryTest, ADamagedDeviceIsSetAsideAndANewOneFilled) {
  ASSERT_NO_FATAL_FAILURE(startUser(kAccount, kFill));
  const std::string database = "skfscm_" + spmId_ + ".db";
  SAF_Finalize(handle_);
  handle_ = nullptr;

  // The module finds the database damaged at the next start's connect.
  setenv(kShimFail, "ConnectDev:0x0A000034:1", 1);
  SafInitConfig config = saftest::initConfig(stand_in().url("qdns"), logDir().string(), dataDir().string());
  EXPECT_EQ(SAF_Initialize(&handle_, SAF_SPM_SOFT_MODULE, &config), SAF_ERR_NO_DEVICE) << logText();
  unsetenv(kShimFail);
  std::vector<std::string> files = scmFiles();
  ASSERT_EQ(files.size(), 1u) << "the database goes aside, nothing else is made";
  EXPECT_EQ(files[0].rfind(database + ".damaged-", 0), 0u) << files[0];
  EXPECT_NE(logText().find("soft device " + spmId_ + " is damaged: set aside as"), std::string::npos);
  SAF_Finalize(handle_);
  handle_ = nullptr;

  // The next session fills a new device; the damaged one stays aside.
  ASSERT_NO_FATAL_FAILURE(nextSessionWorks());
  EXPECT_EQ(sent(saftest::kScmAddPath).size(), 2u);
  EXPECT_EQ(scmFiles(), (std::vector<std::string>{database, files[0]}));
}

TEST_F(FillRecoveryTest, AnotherConnectFailureMovesNothing) {
  ASSERT_NO_FATAL_FAILURE(startUser(kAccount, kFill));
  SAF_Finalize(handle_);
  handle_ = nullptr;
  std::vector<std::string> before = scmFiles();

  // A database this build cannot read (another cipher build) fails the
  // connect as the module's database failure: the start and the pull fail,
  // and the device stays where it is.
  setenv(kShimFail, "ConnectDev:0x0A000036", 1);
  SafInitConfig config = saftest::initConfig(stand_in().url("qdns"), logDir().string(), dataDir().string());
  EXPECT_EQ(SAF_Initialize(&handle_, SAF_SPM_SOFT_MODULE, &config), SAR_DB_ERR);
  PullKeyInfo info = {};
  info.keyLen = kFill;
  saftest::setText(info.account, kAccount);
  saftest::setText(info.appId, saftest::kUserAppId);
  saftest::setText(info.authCode, stand_in().info()["authCode"].get<std::string>());
  EXPECT_EQ(SAF_PullKey(&info), SAF_ERR_FILLING_FAILED);
  unsetenv(kShimFail);
  EXPECT_EQ(scmFiles(), before);
  EXPECT_EQ(sent(saftest::kScmAddPath).size(), 1u);
}

// The ways a device database is damaged (the module's own checks tell them
// from a file it cannot read), each applied to a filled device's file.
struct DamageCase {
  const char *name;
  std::string (*damage)(const std::string &bytes);
  // A journal beside it that rolls nothing back (its first byte 0, so not
  // hot), which goes aside with the database. None beside a file of no
  // pages: SQLite itself removes that one at the connect.
  bool journal;
};

void PrintTo(const DamageCase &c, std::ostream *os) { *os << c.name; }

class DamagedDeviceTest : public FillRecoveryTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedDeviceTest, IsSetAsideAndTheNextSessionWorks) {
  ASSERT_NO_FATAL_FAILURE(startUser(kAccount, kFill));
  SAF_Finalize(handle_);
  handle_ = nullptr;
  const std::string database = "skfscm_" + spmId_ + ".db";
  const std::string damaged = GetParam().damage(saftest::readFile(scmDir() / database));
  saftest::writeFile(scmDir() / database, damaged);
  const std::string journal(512, '\0');
  if (GetParam().journal) saftest::writeFile(scmDir() / (database + "-journal"), journal);

  SafInitConfig config = saftest::initConfig(stand_in().url("qdns"), logDir().string(), dataDir().string());
  EXPECT_EQ(SAF_Initialize(&handle_, SAF_SPM_SOFT_MODULE, &config), SAF_ERR_NO_DEVICE) << logText();
  std::vector<std::string> files = scmFiles();
  ASSERT_FALSE(files.empty());
  const std::string aside = files[0];
  EXPECT_EQ(aside.rfind(database + ".damaged-", 0), 0u) << aside;
  std::vector<std::string> expected = {aside};
  if (GetParam().journal) expected.push_back(aside + "-journal");
  ASSERT_EQ(files, expected) << "the database goes aside, nothing else is made";
  EXPECT_EQ(saftest::readFile(scmDir() / aside), damaged) << "set aside as it was";
  if (GetParam().journal) {
    EXPECT_EQ(saftest::readFile(scmDir() / (aside + "-journal")), journal);
  }
  const std::string record = "soft device " + spmId_ + " is damaged: set aside as";
  const std::string log = logText();
  EXPECT_NE(log.find(record), std::string::npos);
  EXPECT_EQ(log.find(record), log.rfind(record)) << "one error record";
  SAF_Finalize(handle_);
  handle_ = nullptr;

  ASSERT_NO_FATAL_FAILURE(nextSessionWorks());
  expected.insert(expected.begin(), database);
  EXPECT_EQ(scmFiles(), expected);
  EXPECT_EQ(saftest::readFile(scmDir() / aside), damaged);
}

INSTANTIATE_TEST_SUITE_P(Damage, DamagedDeviceTest,
                         ::testing::Values(DamageCase{"OneByteAtOffset100",
                                                      [](const std::string &bytes) {
                                                        std::string out = bytes;
                                                        out[100] = static_cast<char>(out[100] ^ 0x01);
                                                        return out;
                                                      },
                                                      true},
                                           DamageCase{"TruncatedToHalf",
                                                      [](const std::string &bytes) {
                                                        constexpr size_t kPage = 4096;
                                                        return bytes.substr(0, bytes.size() / kPage / 2 * kPage);
                                                      },
                                                      true},
                                           DamageCase{"Empty", [](const std::string &) { return std::string(); },
                                                      false}),
                         [](const ::testing::TestParamInfo<DamageCase> &info) { return std::string(info.param.name); });

// One page of a filled device damaged, past what the connect reads, and the
// part of the fill key that the next key request reads (the stand-in's next
// slice). The session that reads the page meets the module's damaged code
// on an open device (at the start, the login or the key request), sets the
// device aside and fails; the session after it fills a new device and
// works, and a key made before the damage still opens (keys are the
// service's). The pages are those of a device that holds one fill of
// 16 KiB: the application table (2), the container table (4), the file
// table's page with the fill key's head (5), then fillkey.bin's four
// overflow pages (8 to 11). A slice far enough into the fill that a login
// does not refill first: the key request reads the damaged page.
struct PageCase {
  const char *name;
  size_t page;    // 0: the last page
  uint32_t used;  // the stand-in's next slice
};

void PrintTo(const PageCase &c, std::ostream *os) { *os << c.name; }

class DamagedPageTest : public FillRecoveryTest, public ::testing::WithParamInterface<PageCase> {
 protected:
  // Keys and tokens go before the library: a key holds the device's
  // connection, and with it the pages that connection has read.
  void endSession() {
    for (KEYHANDLE key : keys_) SAF_JwDestoryKey(key);
    keys_.clear();
    for (LoginToken *token : tokens_) SAF_JwLogout(token);
    tokens_.clear();
    SAF_Finalize(handle_);
    handle_ = nullptr;
  }
};

TEST_P(DamagedPageTest, IsSetAsideAndTheSessionAfterWorks) {
  constexpr size_t kPage = 4096;
  ASSERT_NO_FATAL_FAILURE(startUser(kAccount, kFill));
  std::string before;
  KEYHANDLE key = nullptr;
  ASSERT_EQ(createKey(loggedIn(), "walt", &before, &key), SAF_OK);
  endSession();
  if (GetParam().used != 0) changeDevice({{"used", GetParam().used}});
  const std::string database = "skfscm_" + spmId_ + ".db";
  std::string damaged = saftest::readFile(scmDir() / database);
  ASSERT_EQ(damaged.size(), 11 * kPage) << "the layout the cases name";
  const size_t page = GetParam().page != 0 ? GetParam().page : damaged.size() / kPage;
  damaged[(page - 1) * kPage + 1000] ^= 0x01;
  saftest::writeFile(scmDir() / database, damaged);

  // The session that meets the damage.
  SafInitConfig config = saftest::initConfig(stand_in().url("qdns"), logDir().string(), dataDir().string());
  if (SAF_Initialize(&handle_, SAF_SPM_SOFT_MODULE, &config) == SAF_OK) {
    LoginToken *token = nullptr;
    if (login(&token) == SAF_OK) {
      std::string keyId;
      EXPECT_EQ(createKey(token, "walt", &keyId, &key), SAF_ERR_NO_DEVICE);
    }
  }
  endSession();
  std::vector<std::string> files = scmFiles();
  ASSERT_EQ(files.size(), 1u) << "the database goes aside, nothing else is made";
  const std::string aside = files[0];
  EXPECT_EQ(aside.rfind(database + ".damaged-", 0), 0u) << aside;
  EXPECT_EQ(saftest::readFile(scmDir() / aside), damaged) << "set aside as it was";
  EXPECT_NE(logText().find("soft device " + spmId_ + " is damaged: set aside as"), std::string::npos);

  // The session after it: a new device, a login, a new key, and the old one.
  ASSERT_NO_FATAL_FAILURE(startUser(kAccount, kFill)) << logText();
  LoginToken *token = loggedIn();
  std::string keyId;
  ASSERT_EQ(createKey(token, "walt", &keyId, &key), SAF_OK);
  expectKeyIs(key, oracleKey(keyId));
  ASSERT_EQ(queryKey(token, before, &key), SAF_OK);
  expectKeyIs(key, oracleKey(before));
  EXPECT_EQ(scmFiles(), (std::vector<std::string>{database, aside}));
  EXPECT_EQ(saftest::readFile(scmDir() / aside), damaged);
}

INSTANTIATE_TEST_SUITE_P(Pages, DamagedPageTest,
                         ::testing::Values(PageCase{"Page2", 2, 0}, PageCase{"ContainerTable", 4, 0},
                                           PageCase{"FillKeyHead", 5, 0}, PageCase{"FillKeyMiddle", 9, 6400},
                                           PageCase{"LastPage", 0, 12800}),
                         [](const ::testing::TestParamInfo<PageCase> &info) { return std::string(info.param.name); });

TEST_F(FillRecoveryTest, ADeviceThisBuildCannotReadStaysWhereItIs) {
  ASSERT_NO_FATAL_FAILURE(startUser(kAccount, kFill));
  SAF_Finalize(handle_);
  handle_ = nullptr;
  // The same file under another name: the passphrase comes from the name,
  // so no page reads, as with a device of another cipher build.
  const std::string other = "skfscm_KS00000000000009.db";
  saftest::fs::rename(scmDir() / ("skfscm_" + spmId_ + ".db"), scmDir() / other);
  const std::string bytes = saftest::readFile(scmDir() / other);

  SafInitConfig config = saftest::initConfig(stand_in().url("qdns"), logDir().string(), dataDir().string());
  EXPECT_EQ(SAF_Initialize(&handle_, SAF_SPM_SOFT_MODULE, &config), SAR_DB_ERR);
  PullKeyInfo info = {};
  info.keyLen = kFill;
  saftest::setText(info.account, kAccount);
  saftest::setText(info.appId, saftest::kUserAppId);
  saftest::setText(info.authCode, stand_in().info()["authCode"].get<std::string>());
  EXPECT_EQ(SAF_PullKey(&info), SAF_ERR_FILLING_FAILED) << "neither the account check nor the fill resets it";
  EXPECT_EQ(scmFiles(), std::vector<std::string>{other});
  EXPECT_EQ(saftest::readFile(scmDir() / other), bytes);
  EXPECT_EQ(sent(saftest::kScmAddPath).size(), 1u);
  EXPECT_NE(logText().find("is not readable by this build"), std::string::npos);
  EXPECT_EQ(logText().find("is damaged"), std::string::npos);
}

// A file of zeros or of random bytes at the device's name cannot be told
// from a device of another key: it stays, and the log names it and says
// what a person does. Moved away, the next session starts a new device.
TEST_F(FillRecoveryTest, AnUnreadableFileStaysUntilMovedAway) {
  ASSERT_NO_FATAL_FAILURE(startUser(kAccount, kFill));
  SAF_Finalize(handle_);
  handle_ = nullptr;
  const std::string database = "skfscm_" + spmId_ + ".db";
  const size_t size = saftest::readFile(scmDir() / database).size();
  const std::pair<const char *, std::string> files[] = {
      {"zeros", std::string(size, '\0')},
      {"random bytes",
       [&] {
         std::string r(size, '\0');
         if (RAND_bytes(reinterpret_cast<unsigned char *>(r.data()), static_cast<int>(size)) != 1) r.clear();
         return r;
       }()},
  };
  for (const auto &[name, bytes] : files) {
    SCOPED_TRACE(name);
    saftest::writeFile(scmDir() / database, bytes);
    SafInitConfig config = saftest::initConfig(stand_in().url("qdns"), logDir().string(), dataDir().string());
    EXPECT_EQ(SAF_Initialize(&handle_, SAF_SPM_SOFT_MODULE, &config), SAR_DB_ERR);
    SAF_Finalize(handle_);
    handle_ = nullptr;
    EXPECT_EQ(scmFiles(), std::vector<std::string>{database});
    EXPECT_EQ(saftest::readFile(scmDir() / database), bytes);
    EXPECT_NE(logText().find("device database " + (scmDir() / database).string() +
                             " is not readable by this build: no page verifies with its key. It stays where it is; "
                             "moving it away starts a new device"),
              std::string::npos);
    EXPECT_EQ(logText().find("is damaged"), std::string::npos);
    saftest::fs::rename(scmDir() / database, home() / "moved.db");
    ASSERT_NO_FATAL_FAILURE(nextSessionWorks());
    EXPECT_EQ(scmFiles(), std::vector<std::string>{database});
    SAF_Finalize(handle_);
    handle_ = nullptr;
  }
}

TEST_F(FillRecoveryTest, TheCommittedDeviceIsNeverMovedByAStart) {
  // A device database the module wrote before it learnt to tell damaged
  // files apart; its application is not the library's.
  const std::string fixture = "skfscm_Fixture1.db";
  saftest::fs::create_directories(scmDir());
  saftest::fs::copy_file(saftest::fs::path(KELVO_SKF_FIXTURES) / fixture, scmDir() / fixture);
  const std::string bytes = saftest::readFile(scmDir() / fixture);
  for (int start = 0; start < 2; ++start) {
    SafInitConfig config = saftest::initConfig(stand_in().url("qdns"), logDir().string(), dataDir().string());
    EXPECT_EQ(SAF_Initialize(&handle_, SAF_SPM_SOFT_MODULE, &config), SAF_ERR_NO_DEVICE);
    SAF_Finalize(handle_);
    handle_ = nullptr;
    EXPECT_EQ(scmFiles(), std::vector<std::string>{fixture});
    EXPECT_EQ(saftest::readFile(scmDir() / fixture), bytes);
  }
  EXPECT_EQ(logText().find("is damaged"), std::string::npos);
}

// A device that an older build's creation left incomplete (fixtures: no
// sysparam table; sysparam without its SerialNumber row) counts as never
// filled: the start finds no device, and the next pull makes a new one.
class IncompleteDeviceTest : public FillRecoveryTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(IncompleteDeviceTest, CountsAsNeverFilled) {
  const std::string fixture = std::string("skfscm_") + GetParam() + ".db";
  saftest::fs::create_directories(scmDir());
  saftest::fs::copy_file(saftest::fs::path(KELVO_SKF_FIXTURES) / fixture, scmDir() / fixture);
  SafInitConfig config = saftest::initConfig(stand_in().url("qdns"), logDir().string(), dataDir().string());
  EXPECT_EQ(SAF_Initialize(&handle_, SAF_SPM_SOFT_MODULE, &config), SAF_ERR_NO_DEVICE) << logText();
  SAF_Finalize(handle_);
  handle_ = nullptr;
  EXPECT_EQ(scmFiles(), std::vector<std::string>{fixture}) << "a start leaves it as it is";

  ASSERT_NO_FATAL_FAILURE(nextSessionWorks());
  EXPECT_EQ(scmFiles(), std::vector<std::string>{"skfscm_" + spmId_ + ".db"});
  EXPECT_NE(logText().find("is incomplete"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, IncompleteDeviceTest, ::testing::Values("NoSysparam", "NoSerial"));

}  // namespace
