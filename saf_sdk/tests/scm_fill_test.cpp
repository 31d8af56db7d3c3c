// The filling of the soft module against the stand-in's filling service
// over real HTTPS, white-box: SAF_PullKey and the refill entries, what they
// send (the stand-in's journal), what they leave on the device (read back
// through the soft module and checked with OpenSSL against the fill the
// stand-in reports in GET /__ctl/account), and how they fail; what a start
// and a pull make of the devices a fill cut short leaves; two processes on
// one home, the fill lock between them (child processes of this program).
// Every device open costs a PBKDF2 run, so each test pulls as few times as
// its case needs.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <strings.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_run.h"
#include "core/saf_error.h"
#include "kelvo_test/local_services_environment.h"
#include "kelvo_test/service_paths.h"
#include "network/scm_fill_transport.h"
#include "journal_view.h"
#include "saf_test.h"
#include "scm_device.h"
#include "tool/config.h"
#include "tool/dev_ctx.h"
#include "tool/fill_key_file.h"
#include "tool/fill_lock.h"
#include "tool/json_text.h"
#include "tool/scm.h"
#include "tool/scm_fill.h"
#include "tool/store.h"

namespace {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;
using saftest::Bytes;

using kelvo_test::kQdnsPath;
using kelvo_test::kSpmIdPath;
using kelvo_test::kScmAddPath;
constexpr char kApp[] = "DaxKmsApp";
constexpr char kPin[] = "40962753";
constexpr char kAppId[] = "app-7";
constexpr uint32_t kMiB = 1048576;
constexpr char kChildData[] = "KELVO_SCM_CHILD_DATA";
constexpr char kChildAccount[] = "KELVO_SCM_CHILD_ACCOUNT";
constexpr char kChildLogs[] = "KELVO_SCM_CHILD_LOGS";
constexpr char kChildRefill[] = "KELVO_SCM_CHILD_REFILL";
constexpr char kChildLock[] = "KELVO_SCM_CHILD_LOCK";
constexpr char kChildAside[] = "KELVO_SCM_CHILD_ASIDE";
/* The filling's seam: a set-aside stops itself under the fill lock after
 * its checks, before it moves anything. */
constexpr char kStopSetAside[] = "KELVO_SAF_STOP_SET_ASIDE";

uint32_t codeOf(bool ok) { return ok ? 0 : Saf_lastError(); }

// Percent-decoding of a query value, written here as the check of the
// library's encoding.
std::string percentDecoded(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The value of `name` in a query text.
std::string queryValue(const std::string &query, const std::string &name) {
  size_t at = 0;
  while (at <= query.size()) {
    size_t end = query.find('&', at);
    std::string pair = query.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (pair.rfind(name + "=", 0) == 0) return percentDecoded(pair.substr(name.size() + 1));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return "";
}

size_t base64Bytes(const std::string &text) {
  size_t pad = text.size() >= 2 ? (text.back() == '=') + (text[text.size() - 2] == '=') : 0;
  return text.size() / 4 * 3 - pad;
}

// What the failed handler found of "fillkey.bin" when the filling reset.
struct ResetView {
  int resets = 0;
  bool fileExisted = false;
  uint32_t fileSize = 0;
  bool headUnwritten = false;
};
ResetView reset_view;
ScmFillEvents hooked_events;

void viewAndFail() {
  ++reset_view.resets;
  FILEATTRIBUTE attr = {};
  char name[] = "fillkey.bin";
  if (scm_fill_ctx.app != nullptr && SKF(GetFileInfo)(scm_fill_ctx.app, name, &attr) == SAR_OK) {
    reset_view.fileExisted = true;
    reset_view.fileSize = attr.FileSize;
    uint8_t head[256] = {};
    ULONG got = 0;
    SKF(ReadFile)(scm_fill_ctx.app, name, 0, sizeof head, head, &got);
    reset_view.headUnwritten = got == sizeof head && Bytes(head, head + 256) == Bytes(256, 0);
  }
  Scm_onChargingFailed();
}

class ScmFillTest : public kelvo_test::LocalServicesTest {
 protected:
  void SetUp() override {
    LocalServicesTest::SetUp();
    start_ = services().journal()["last"].get<uint64_t>();
    authCode_ = services().info()["authCode"].get<std::string>();
  }

  void TearDown() override {
    // The header rules held (a break is answered 400); refusals of the
    // filling service are flagged too, and some cases provoke them.
    for (const Json &entry : requests()) EXPECT_NE(entry["status"], 400) << entry.dump();
    for (DEVHANDLE dev : own_) SKF(DisConnectDev)(dev);
    SAF_Finalize(handle_);
    LocalServicesTest::TearDown();
  }

  // SAF_Initialize of the soft module with the stand-in's key-address
  // service; a first run has no device.
  uint32_t init(uint32_t spmType = SAF_SPM_SOFT_MODULE, const std::string &data = "") {
    SafInitConfig config = saftest::initConfig(services().url("qdns"), (home() / "logs").string(),
                                               data.empty() ? dataDir().string() : data);
    return SAF_Initialize(&handle_, spmType, &config);
  }

  saftest::fs::path dataDir() const { return home() / "data"; }
  saftest::fs::path scmDir() const { return dataDir() / "scm"; }

  uint32_t pull(uint32_t keyLen, const std::string &account, const std::string &appId = kAppId,
                const std::string &code = "") {
    PullKeyInfo info = {};
    info.keyLen = keyLen;
    saftest::setText(info.account, account);
    saftest::setText(info.appId, appId);
    saftest::setText(info.authCode, code.empty() ? authCode_ : code);
    return SAF_PullKey(&info);
  }

  // The soft devices' databases in the module's directory.
  std::vector<std::string> devices() const {
    std::vector<std::string> out;
    if (!saftest::fs::exists(scmDir())) return out;
    for (const auto &entry : saftest::fs::directory_iterator(scmDir())) {
      std::string name = entry.path().filename();
      if (name.rfind("skfscm_", 0) == 0 && name.size() > 10 && name.substr(name.size() - 3) == ".db") {
        out.push_back(name.substr(7, name.size() - 10));
      }
    }
    return out;
  }

  Json requests() const { return saftest::entriesSince(services(), start_); }

  std::vector<Json> sent(const std::string &path) const { return saftest::sentTo(services(), start_, path); }

  static Json record(const std::string &spmId) { return services().control("GET", "account?spmId=" + spmId); }

  static void fault(const std::string &path, const std::string &kind, const Json &params = Json::object()) {
    services().addFault({{"path", path}, {"kind", kind}, {"params", params}});
  }

  std::string logText() const {
    std::string all;
    for (const auto &entry : saftest::fs::directory_iterator(home() / "logs")) {
      if (entry.path().filename().string().rfind("kelvo_saf_sdk", 0) == 0) all += saftest::readFile(entry.path());
    }
    return all;
  }

  // A device of the test's own making in the module's directory (after
  // init), with the account record `owner` when given.
  saftest::ScmDevice ownDevice(const std::string &name, const std::string &owner = "") {
    saftest::ScmDeviceSpec spec;
    spec.name = name;
    spec.capacity = 4096;
    DEVHANDLE dev = nullptr;
    saftest::ScmDevice device = saftest::makeFilledDevice(spec, &dev);
    own_.push_back(dev);
    if (!owner.empty()) {
      Bytes record = {static_cast<uint8_t>(owner.size())};
      record.insert(record.end(), owner.begin(), owner.end());
      std::string key = name.substr(name.size() - 8);
      EXPECT_EQ(SKF(SaveDynamicInfo)(dev, reinterpret_cast<BYTE *>(key.data()), 8, record.data(),
                                     static_cast<ULONG>(record.size())),
                SAR_OK);
    }
    return device;
  }

  // Closes the test's own connections, so that the library opens the
  // devices as a new process would.
  void releaseOwn() {
    for (DEVHANDLE dev : own_) SKF(DisConnectDev)(dev);
    own_.clear();
  }

  // Every file of the module's directory with its bytes.
  std::map<std::string, std::string> scmFiles() const {
    std::map<std::string, std::string> out;
    for (const auto &entry : saftest::fs::directory_iterator(scmDir())) {
      out[entry.path().filename()] = entry.is_regular_file() ? saftest::readFile(entry.path()) : "<dir>";
    }
    return out;
  }

  // Every file of the module's directory as its inode and a digest of its
  // bytes: which file is at each name, and whether it was written.
  std::map<std::string, std::string> scmFileIds() const {
    std::map<std::string, std::string> out;
    for (const auto &[name, bytes] : scmFiles()) {
      struct stat st = {};
      stat((scmDir() / name).c_str(), &st);
      out[name] = "inode " + std::to_string(st.st_ino) + ", bytes " + std::to_string(std::hash<std::string>{}(bytes));
    }
    return out;
  }

  // A child process of this program running ScmFillChild.StartsAndPulls
  // for `account` on this test's home.
  std::unique_ptr<saftest::ChildRun> pullingChild(const std::string &account, const std::string &name,
                                                  const std::string &refill = "") {
    saftest::ChildRun::Variables env = {
        {kChildData, dataDir().string()}, {kChildAccount, account}, {kChildLogs, (home() / ("logs-" + name)).string()}};
    if (!refill.empty()) env.emplace_back(kChildRefill, refill);
    return std::make_unique<saftest::ChildRun>("ScmFillChild.StartsAndPulls", env, home() / (name + ".txt"));
  }

  std::string childLog(const std::string &name) const {
    std::string all;
    saftest::fs::path dir = home() / ("logs-" + name);
    if (!saftest::fs::exists(dir)) return all;
    for (const auto &entry : saftest::fs::recursive_directory_iterator(dir)) {
      if (entry.is_regular_file()) all += saftest::readFile(entry.path());
    }
    return all;
  }

  // The journal entry of the first request on `path` since the test began
  // (null when none came).
  Json firstOn(const std::string &path) const {
    std::vector<Json> on = sent(path);
    return on.empty() ? Json() : on[0];
  }

  // The store as a later process finds it for the device.
  static void storeCounters(const std::string &serial, int64_t position, int64_t remainder) {
    Store_load(serial.c_str(), kApp);
    store.key_position = position;
    store.key_remainder = remainder;
    ASSERT_TRUE(Store_write(serial.c_str(), kApp));
  }

  void *handle_ = nullptr;
  uint64_t start_ = 0;
  std::string authCode_;
  std::vector<DEVHANDLE> own_;
};

// Bytes read through the module from the application of the device `name`.
struct ModuleView {
  explicit ModuleView(const std::string &name) {
    std::string n = name, app = kApp, pin = kPin;
    ULONG retry = 0;
    ok = SKF(ConnectDev)(n.data(), &dev) == SAR_OK && SKF(OpenApplication)(dev, app.data(), &happ) == SAR_OK &&
         SKF(VerifyPIN)(happ, 1, pin.data(), &retry) == SAR_OK;
  }
  ~ModuleView() {
    if (happ != nullptr) SKF(CloseApplication)(happ);
    if (dev != nullptr) SKF(DisConnectDev)(dev);
  }
  Bytes read(const char *file, uint32_t offset, uint32_t length) {
    Bytes out(length);
    ULONG got = 0;
    std::string f = file;
    if (SKF(ReadFile)(happ, f.data(), offset, length, out.data(), &got) != SAR_OK) return {};
    out.resize(got);
    return out;
  }
  Bytes dynamicInfo(const std::string &key) {
    Bytes out(256);
    std::string k = key;
    if (SKF(GetDynamicInfo)(dev, reinterpret_cast<BYTE *>(k.data()), 8, out.data()) != SAR_OK) return {};
    return out;
  }
  bool ok = false;
  DEVHANDLE dev = nullptr;
  HAPPLICATION happ = nullptr;
};

uint32_t le32(const Bytes &b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 | static_cast<uint32_t>(b[at + 2]) << 16 |
         static_cast<uint32_t>(b[at + 3]) << 24;
}

TEST_F(ScmFillTest, FirstPullFillsTheSoftModule) {
  ASSERT_EQ(init(), SAF_ERR_NO_DEVICE);
  const std::string account = "a&b=c 用户";
  ASSERT_EQ(pull(0, account), SAF_OK) << logText();

  // What was sent: the key-address lookup by account, the device id, the
  // download.
  std::vector<Json> qdns = sent(kQdnsPath), ids = sent(kSpmIdPath), adds = sent(kScmAddPath);
  ASSERT_EQ(qdns.size(), 1u);
  EXPECT_EQ(Json::parse(qdns[0]["body"].get<std::string>()),
            Json({{"account", account}, {"appId", kAppId}, {"type", 2}}));
  ASSERT_EQ(ids.size(), 1u);
  std::string query = ids[0]["query"];
  EXPECT_EQ(queryValue(query, "account"), account) << query;
  EXPECT_EQ(queryValue(query, "appId"), kAppId);
  ASSERT_EQ(adds.size(), 1u);
  Ordered body = Ordered::parse(adds[0]["body"].get<std::string>());
  std::vector<std::string> names;
  for (const auto &[name, value] : body.items()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"appId", "account", "ct", "randomEnc", "sign", "dilithum5PubKey",
                                             "kyberPubKey", "publicKey", "keyLength", "isPullAgain"}));
  EXPECT_EQ(base64Bytes(body["ct"]), 1568u);
  EXPECT_EQ(base64Bytes(body["sign"]), 4627u);
  EXPECT_EQ(base64Bytes(body["dilithum5PubKey"]), 2592u);
  EXPECT_EQ(base64Bytes(body["kyberPubKey"]), 1568u);
  std::string point = body["publicKey"];
  ASSERT_EQ(point.size(), 256u);
  EXPECT_EQ(point.substr(0, 64), std::string(64, '0')) << "X right-aligned in its 64-byte field";
  EXPECT_EQ(point.substr(128, 64), std::string(64, '0'));
  EXPECT_EQ(std::string(body["randomEnc"]).size(), 64u);
  EXPECT_EQ(body["keyLength"], kMiB);
  EXPECT_EQ(body["isPullAgain"], 2) << "a new account asks for new material";

  // The stand-in's record of the device, the oracle of what was stored.
  std::vector<std::string> names_ = devices();
  ASSERT_EQ(names_.size(), 1u);
  const std::string spmId = names_[0];
  EXPECT_EQ(spmId.size(), 16u);
  EXPECT_EQ(spmId.rfind("KS", 0), 0u);
  Json rec = record(spmId);
  EXPECT_EQ(rec["account"], account);
  EXPECT_EQ(rec["capacity"], kMiB);
  Bytes f = oracle::fromHex(rec["fill"].get<std::string>());
  Bytes ka = oracle::fromHex(rec["ka"].get<std::string>());
  ASSERT_EQ(f.size(), kMiB);

  {
    ModuleView view(spmId);
    ASSERT_TRUE(view.ok);
    Bytes config = view.read("config", 0, 64);
    std::string address = services().url("kms");
    ASSERT_EQ(config.size(), 64u);
    EXPECT_EQ(std::string(config.begin(), config.begin() + static_cast<long>(address.size())), address);
    EXPECT_EQ(Bytes(config.begin() + static_cast<long>(address.size()), config.end()), Bytes(64 - address.size(), 0));
    Bytes head = view.read("fillkey.bin", 0, 256);
    ASSERT_EQ(head.size(), 256u);
    EXPECT_EQ(le32(head, 0), rec["tag"].get<uint32_t>());
    EXPECT_EQ(le32(head, 4), 2u);
    EXPECT_EQ(le32(head, 8), kMiB);
    EXPECT_EQ(le32(head, 236), 16u);
    for (uint32_t n : {0u, 4096u, kMiB - 16}) {
      Bytes slice = view.read("fillkey.bin", 256 + n, 16);
      EXPECT_EQ(saftest::sm4Ecb(ka, slice, false), Bytes(f.begin() + n, f.begin() + n + 16)) << n;
    }
    EXPECT_EQ(view.read("fillkey.bin", 256 + kMiB - 16, 32).size(), 16u) << "the file ends with the fill key";
    std::string owner = account + kAppId;
    Bytes info = view.dynamicInfo(spmId.substr(spmId.size() - 8));
    ASSERT_FALSE(info.empty());
    EXPECT_EQ(info[0], owner.size());
    EXPECT_EQ(std::string(info.begin() + 1, info.begin() + 1 + static_cast<long>(owner.size())), owner);
  }

  // The binding holds the new device with ka open and full counters.
  DevCtx *scm = Scm_ctx();
  EXPECT_STREQ(scm->serial, spmId.c_str());
  EXPECT_EQ(scm->total, static_cast<int32_t>(kMiB));
  EXPECT_EQ(scm->remainder, kMiB);
  EXPECT_EQ(scm->position, 0);
  EXPECT_EQ(store.key_remainder, kMiB);
  EXPECT_EQ(store.key_position, 0);
  EXPECT_STREQ(scm->serverUrl, services().url("kms").c_str());
  uint8_t slice[16];
  ASSERT_TRUE(expFk(scm, 4096, 16, slice));
  EXPECT_EQ(Bytes(slice, slice + 16), Bytes(f.begin() + 4096, f.begin() + 4112));
  Json stored = Json::parse(saftest::readFile(dataDir() / "user_data.json"));
  EXPECT_EQ(stored["dev_sn"], spmId);
  EXPECT_EQ(stored["key_remainder"], kMiB);

  EXPECT_EQ(codeOf(Scm_authApp("QuantumApp", kPin)), SAF_ERR_INVALID_PARAM);
  EXPECT_TRUE(Scm_authApp(kApp, kPin));

  // An intact device with more than 1 KiB left is not filled again; its
  // counters start over at the head's capacity.
  storeCounters(spmId, 4096, kMiB - 4096);
  uint64_t before = services().journal()["last"].get<uint64_t>();
  ASSERT_EQ(pull(0, account), SAF_OK);
  Json later = saftest::entriesSince(services(), before);
  for (const Json &entry : later) {
    EXPECT_NE(entry["path"], kSpmIdPath);
    EXPECT_NE(entry["path"], kScmAddPath);
  }
  EXPECT_EQ(scm->remainder, kMiB);
  EXPECT_EQ(scm->position, 0);
  EXPECT_EQ(store.key_position, 0);
  EXPECT_EQ(devices(), std::vector<std::string>{spmId});

  // A new process opens the filled device at SAF_Initialize.
  SAF_Finalize(handle_);
  std::string out = (home() / "child.txt").string();
  setenv(kChildData, dataDir().c_str(), 1);
  const std::string self = saftest::fs::read_symlink("/proc/self/exe");
  std::string command =
      "'" + self + "' --gtest_filter=ScmFillChild.NewProcessOpensTheFilledDevice > '" + out + "' 2>&1";
  int status = std::system(command.c_str());
  unsetenv(kChildData);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << saftest::readFile(out);
  EXPECT_NE(saftest::readFile(out).find("[  PASSED  ] 1 test"), std::string::npos) << saftest::readFile(out);
}

// Run by FirstPullFillsTheSoftModule in a process of its own.
TEST(ScmFillChild, NewProcessOpensTheFilledDevice) {
  const char *data = std::getenv(kChildData);
  if (data == nullptr) GTEST_SKIP() << "run by FirstPullFillsTheSoftModule";
  SafInitConfig config = saftest::initConfig(kelvo_test::LocalServicesEnvironment::services().url("qdns"), "", data);
  void *handle = nullptr;
  EXPECT_EQ(SAF_Initialize(&handle, SAF_SPM_SOFT_MODULE, &config), SAF_OK);
  EXPECT_EQ(std::strlen(Scm_ctx()->serial), 16u);
  EXPECT_NE(Scm_ctx()->app, nullptr);
  SAF_Finalize(handle);
}

TEST_F(ScmFillTest, PullAgainFollowsTheServiceUsage) {
  ASSERT_EQ(init(), SAF_ERR_NO_DEVICE);
  ASSERT_EQ(pull(0, "bob"), SAF_OK);
  ASSERT_EQ(devices().size(), 1u);
  const std::string spmId = devices()[0];
  Json first = record(spmId);

  struct Case {
    const char *name;
    int64_t used;     // at the service, of its 1 MiB
    int pullAgain;    // what scmAdd asks
    uint32_t length;  // what it asks for, and what the device then holds
    bool sameFill;
  } cases[] = {
      // More than 1 KiB left at the service: the same fill once more, of
      // the service's capacity (not the pull's 2048).
      {"nothing used at the service", 0, 1, kMiB, true},
      {"1 KiB - 48 left at the service", 1047600, 2, 2048, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    services().control("POST", "account", {{"spmId", spmId}, {"used", c.used}});
    storeCounters(spmId, kMiB - 1000, 1000);  // used up here: a refill
    Json before = record(spmId);
    uint64_t since = services().journal()["last"].get<uint64_t>();
    ASSERT_EQ(pull(2048, "bob"), SAF_OK) << logText();
    std::vector<Json> adds = saftest::sentTo(services(), since, kScmAddPath);
    ASSERT_EQ(adds.size(), 1u);
    Json body = Json::parse(adds[0]["body"].get<std::string>());
    EXPECT_EQ(body["isPullAgain"], c.pullAgain);
    EXPECT_EQ(body["keyLength"], c.length);
    Json after = record(spmId);
    EXPECT_EQ(after["fill"] == before["fill"], c.sameFill);
    EXPECT_EQ(after["tag"] == before["tag"], c.sameFill);
    // The counters are the head's capacity, whatever the pull asked.
    EXPECT_EQ(Scm_ctx()->total, static_cast<int32_t>(c.length));
    EXPECT_EQ(Scm_ctx()->remainder, c.length);
    EXPECT_EQ(store.key_remainder, c.length);
    EXPECT_EQ(saf_cfg.pull_key_len, 2048u);
    uint8_t slice[16];
    ASSERT_TRUE(expFk(Scm_ctx(), 0, 16, slice));
    Bytes f = oracle::fromHex(after["fill"].get<std::string>());
    EXPECT_EQ(Bytes(slice, slice + 16), Bytes(f.begin(), f.begin() + 16));
  }
  EXPECT_EQ(devices(), std::vector<std::string>{spmId}) << "the service keeps the id of the account";
}

TEST_F(ScmFillTest, DeviceIdRepliesAtTheInt64Extremes) {
  ASSERT_EQ(init(), SAF_ERR_NO_DEVICE);
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    int64_t keyLength;
    int64_t used;
  } cases[] = {
      {1, kMin},  {kMin, 1},    {kMin, 0},    {kMin, kMax}, {kMax, kMin},
      {kMax, -1}, {kMax, kMax}, {kMiB, kMin}, {kMiB, kMax}, {kMiB, kMiB + 1},
  };
  for (const Case &c : cases) {
    const std::string row = "keyLength " + std::to_string(c.keyLength) + ", useNumber " + std::to_string(c.used);
    SCOPED_TRACE(row);
    services().clearFaults();
    Json data = {{"spmId", "KS90000000000007"}, {"keyLength", c.keyLength}, {"useNumber", c.used}};
    fault(kSpmIdPath, "status", {{"status", 200}, {"body", {{"code", 200}, {"msg", "success"}, {"data", data}}}});
    EXPECT_EQ(pull(2048, "nina"), SAF_ERR_FILLING_FAILED);
    EXPECT_NE(logText().find(row + " refused"), std::string::npos);
    EXPECT_TRUE(devices().empty());
  }
  EXPECT_EQ(sent(kSpmIdPath).size(), std::size(cases));
  EXPECT_TRUE(sent(kScmAddPath).empty());
}

// The download's reply and its Plain spelled in other ways that mean the
// same to a JSON parser: every spelling fills the device.
TEST_F(ScmFillTest, RepliesSpelledAnotherWayFill) {
  ASSERT_EQ(init(), SAF_ERR_NO_DEVICE);
  ASSERT_EQ(pull(2048, "olga"), SAF_OK) << logText();
  const std::string spmId = devices().at(0);
  struct Case {
    const char *name;
    const char *from;
    const char *to;
    const char *in;
  } cases[] = {
      {"base64 padding escaped", "=\"", "\\u003d\"", "reply"},
      {"a base64 letter escaped", "A", "\\u0041", "reply"},
      {"slashes escaped", "/", "\\/", "reply"},
      {"the member's name escaped", "\"fillKeyDataEnc\"", "\"fillKeyData\\u0045nc\"", "reply"},
      {"the member's name in another case", "\"fillKeyDataEnc\"", "\"FILLKEYDATAENC\"", "reply"},
      {"Plain's padding escaped", "=\"", "\\u003d\"", "plain"},
      {"Plain's base64 letter escaped", "A", "\\u0041", "plain"},
      {"Plain's member name escaped", "\"cipherFillKey\"", "\"\\u0063ipherFillKey\"", "plain"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    services().clearFaults();
    fault(kScmAddPath, "respell", {{"from", c.from}, {"to", c.to}, {"in", c.in}});
    storeCounters(spmId, 2048, 0);  // used up here: a refill
    uint64_t since = services().journal()["last"].get<uint64_t>();
    ASSERT_EQ(pull(2048, "olga"), SAF_OK) << logText();
    std::vector<Json> adds = saftest::sentTo(services(), since, kScmAddPath);
    ASSERT_EQ(adds.size(), 1u);
    EXPECT_EQ(adds[0]["fault"]["kind"], "respell");
    Bytes f = oracle::fromHex(record(spmId)["fill"].get<std::string>());
    for (uint32_t n : {0u, 2032u}) {
      uint8_t slice[16];
      ASSERT_TRUE(expFk(Scm_ctx(), n, 16, slice));
      EXPECT_EQ(Bytes(slice, slice + 16), Bytes(f.begin() + n, f.begin() + n + 16)) << n;
    }
  }
}

TEST_F(ScmFillTest, RefillEntries) {
  ASSERT_EQ(init(), SAF_ERR_NO_DEVICE);
  ASSERT_EQ(pull(2048, "carol"), SAF_OK);
  const std::string spmId = devices().at(0);
  uint32_t tag = record(spmId)["tag"];
  bool refilled = true;
  EXPECT_TRUE(ScmFill_UpdateKeyBySign(tag, &refilled));
  EXPECT_FALSE(refilled) << "the tag of the fill key";
  EXPECT_TRUE(sent(kScmAddPath).size() == 1);

  // The service moved to a new fill: its tag differs from the device's.
  uint32_t newTag = services().control("POST", "account", {{"spmId", spmId}, {"rotate", true}})["tag"];
  ASSERT_NE(newTag, tag);
  EXPECT_TRUE(ScmFill_UpdateKeyBySign(newTag, &refilled)) << std::hex << Saf_lastError();
  EXPECT_TRUE(refilled);
  EXPECT_EQ(sent(kScmAddPath).size(), 2u);
  {
    ModuleView view(spmId);
    EXPECT_EQ(le32(view.read("fillkey.bin", 0, 4), 0), newTag);
  }
  EXPECT_TRUE(ScmFill_UpdateKeyBySign(newTag, &refilled));
  EXPECT_FALSE(refilled);

  EXPECT_TRUE(ScmFill_UpdateKeyForRunOut(&refilled));
  EXPECT_TRUE(refilled);
  EXPECT_EQ(sent(kScmAddPath).size(), 3u);

  // The low-fill check of a key operation: used up here, so it fills; the
  // service keeps the account's id, so the device is the same.
  storeCounters(spmId, 2048, 0);
  EXPECT_TRUE(Scm_checkFk()) << std::hex << Saf_lastError();
  EXPECT_EQ(sent(kScmAddPath).size(), 4u);
  EXPECT_EQ(Scm_ctx()->remainder, 2048u);
  EXPECT_NE(Scm_ctx()->ka, nullptr);
}

TEST_F(ScmFillTest, FaultyDownloadsLeaveNoDevice) {
  ASSERT_EQ(init(), SAF_ERR_NO_DEVICE);
  struct Case {
    const char *name;
    const char *kind;
    Json params;
  } cases[] = {
      {"plain hash wrong", "bad_plain_hash", Json::object()},
      {"keyLength not the one asked for", "keylen_mismatch", Json::object()},
      {"encrypted fill 16 bytes short", "short_cipherfill", Json::object()},
      {"cipherKa of 350 digits", "set_member", {{"path", "plain.cipherKa"}, {"value", std::string(350, 'a')}}},
      {"signature refused", "sign_reject", Json::object()},
      {"ciphertext garbage", "bad_ct", Json::object()},
      {"keyTag as text", "set_member", {{"path", "data.keyTag"}, {"value", "12"}}},
      {"keyTag 0", "set_member", {{"path", "data.keyTag"}, {"value", 0}}},
      {"keyTag missing", "drop_member", {{"path", "data.keyTag"}}},
      // Room for the download: twice the fill length and 2 KiB, 6144 bytes.
      {"fillKeyDataEnc past its room",
       "set_member",
       {{"path", "data.fillKeyDataEnc"}, {"value", std::string(8196, 'A')}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    services().clearFaults();
    fault(kScmAddPath, c.kind, c.params);
    reset_view = {};
    hooked_events = *scm_fill_ctx.events;
    hooked_events.failed = viewAndFail;
    scm_fill_ctx.events = &hooked_events;
    EXPECT_EQ(pull(2048, "dave"), SAF_ERR_FILLING_FAILED);
    EXPECT_EQ(reset_view.resets, 1);
    EXPECT_TRUE(reset_view.fileExisted) << "fillkey.bin is created before the download";
    EXPECT_EQ(reset_view.fileSize, 2048u + 256u);
    EXPECT_TRUE(reset_view.headUnwritten);
    EXPECT_TRUE(devices().empty()) << "a failed fill ends with a reset";
    EXPECT_EQ(Scm_ctx()->dev, nullptr);
    EXPECT_EQ(store.key_remainder, 0);
  }
  EXPECT_NE(logText().find("check hash error"), std::string::npos);
}

TEST_F(ScmFillTest, RefusedDeviceIdWipesTheDevices) {
  ASSERT_EQ(init(), SAF_ERR_NO_DEVICE);
  ownDevice("KS90000000000001", std::string("erin") + kAppId);
  fault(kSpmIdPath, "status", {{"status", 502}, {"body", "<html>Bad Gateway</html>"}});
  EXPECT_EQ(pull(2048, "erin"), SAF_ERR_FILLING_FAILED);
  EXPECT_TRUE(devices().empty());
  EXPECT_TRUE(sent(kScmAddPath).empty());
}

TEST_F(ScmFillTest, RedundantDevicesGoFirst) {
  ASSERT_EQ(init(), SAF_ERR_NO_DEVICE);
  const std::string owner = std::string("frank") + kAppId;
  ownDevice("KS90000000000001", owner);
  ownDevice("KS90000000000002", owner);
  // The module lists them in directory order: the first listed is kept.
  char list[1024] = {};
  ULONG size = sizeof list;
  ASSERT_EQ(SKF(EnumDev)(1, list, &size), SAR_OK);
  const std::string first = list, second = list + first.size() + 1;
  ASSERT_EQ(second.size(), 16u);
  storeCounters(first, 0, 4096);  // intact and not used up
  ASSERT_EQ(SAF_JwCustom("autoChooseSPM", "false"), SAF_OK);
  ASSERT_EQ(pull(2048, "frank"), SAF_OK) << logText();
  EXPECT_EQ(devices(), std::vector<std::string>{first});
  EXPECT_NE(logText().find("remove redundant scm skfscm_" + second + ".db..."), std::string::npos);
  EXPECT_TRUE(sent(kSpmIdPath).empty()) << "the first device needed no fill";
}

TEST_F(ScmFillTest, AnotherAccountResetsAndRefills) {
  ASSERT_EQ(init(), SAF_ERR_NO_DEVICE);
  ownDevice("KS90000000000001", std::string("olduser") + kAppId);
  storeCounters("KS90000000000001", 0, 4096);
  ASSERT_EQ(pull(2048, "grace"), SAF_OK) << logText();
  std::vector<std::string> now = devices();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0], "KS90000000000001");
  EXPECT_EQ(record(now[0])["account"], "grace");
  EXPECT_NE(logText().find("new account:grace" + std::string(kAppId) + ", old account:olduser"), std::string::npos);
}

TEST_F(ScmFillTest, ServiceKeyOfAnotherSizeKeepsTheDevice) {
  ASSERT_EQ(init(), SAF_ERR_NO_DEVICE);
  ownDevice("KS90000000000001", std::string("heidi") + kAppId);  // used up: needs a fill
  for (const std::string &code : {std::string(1000, 'A'), std::string("not base64!")}) {
    SCOPED_TRACE(code.substr(0, 12));
    EXPECT_EQ(pull(2048, "heidi", kAppId, code), SAF_ERR_FILLING_FAILED);
    EXPECT_EQ(devices(), std::vector<std::string>{"KS90000000000001"});
  }
  EXPECT_TRUE(sent(kSpmIdPath).empty());
  EXPECT_TRUE(sent(kScmAddPath).empty());

  // An intact device needs no key.
  storeCounters("KS90000000000001", 0, 4096);
  EXPECT_EQ(pull(2048, "heidi", kAppId, std::string(1000, 'A')), SAF_OK);
}

TEST_F(ScmFillTest, DeviceIdsThatCannotKeepTheRecord) {
  ASSERT_EQ(init(), SAF_ERR_NO_DEVICE);
  fault(kSpmIdPath, "long_spmid");
  EXPECT_EQ(pull(2048, "ivan"), SAF_ERR_FILLING_FAILED) << "40 characters cannot name a device";
  EXPECT_TRUE(devices().empty());

  services().clearFaults();
  fault(kSpmIdPath, "short_spmid");
  ASSERT_EQ(pull(2048, "judy"), SAF_OK) << logText();
  EXPECT_EQ(devices(), std::vector<std::string>{"ab12"});
  // Four characters hold no account record, so every pull starts over.
  ASSERT_EQ(pull(2048, "judy"), SAF_OK);
  EXPECT_EQ(sent(kScmAddPath).size(), 2u);
  EXPECT_EQ(devices(), std::vector<std::string>{"ab12"});
}

TEST_F(ScmFillTest, FillLengths) {
  ASSERT_EQ(init(), SAF_ERR_NO_DEVICE);
  for (uint32_t keyLen : {2047u, 2056u, 2040u, 10485776u}) {
    EXPECT_EQ(pull(keyLen, "kim"), SAF_ERR_FAIL) << keyLen;
  }
  EXPECT_TRUE(requests().empty()) << "a refused length sends nothing";
  // Accepted lengths reach the filling service (which here refuses).
  services().addFault({{"path", kSpmIdPath}, {"kind", "status"}, {"times", -1}, {"params", {{"status", 502}}}});
  for (uint32_t keyLen : {2048u, 10485760u}) {
    EXPECT_EQ(pull(keyLen, "kim"), SAF_ERR_FILLING_FAILED) << keyLen;
    EXPECT_EQ(scm_fill_ctx.fill_len, keyLen);
    EXPECT_EQ(saf_cfg.pull_key_len, keyLen);
  }
  EXPECT_EQ(pull(0, "kim"), SAF_ERR_FILLING_FAILED);
  EXPECT_EQ(scm_fill_ctx.fill_len, kMiB);
  EXPECT_EQ(sent(kSpmIdPath).size(), 3u);
}

TEST_F(ScmFillTest, ArgumentsAndMedia) {
  PullKeyInfo info = {};
  EXPECT_EQ(SAF_PullKey(&info), SAF_ERR_NOT_INITIALIZED);
  ASSERT_EQ(init(SAF_SPM_USB_KEY), SAF_ERR_NO_DEVICE);
  EXPECT_EQ(pull(0, "lee"), SAF_ERR_NOT_SUPPORTED);
  SAF_Finalize(handle_);

  ASSERT_EQ(init(), SAF_ERR_NO_DEVICE);
  EXPECT_EQ(SAF_PullKey(nullptr), SAF_ERR_INVALID_PARAM);
  EXPECT_EQ(pull(0, std::string(64, 'a')), SAF_ERR_INVALID_PARAM) << "an account of 64 bytes has no NUL";
  EXPECT_EQ(pull(0, "lee", std::string(64, 'p')), SAF_ERR_INVALID_PARAM);
  EXPECT_TRUE(requests().empty());
}

TEST_F(ScmFillTest, UnconfiguredFillingRefuses) {
  // A data directory that cannot be made: the binding never configures the
  // filling, whose entries then refuse instead of calling into nothing.
  saftest::writeFile(home() / "file", "x");
  ASSERT_NE(init(SAF_SPM_SOFT_MODULE, (home() / "file" / "data").string()), SAF_OK);
  EXPECT_EQ(pull(0, "mia"), SAF_ERR_NOT_INITIALIZED);
  bool refilled = true;
  EXPECT_EQ(codeOf(ScmFill_UpdateKeyBySign(7, &refilled)), SAF_ERR_NOT_INITIALIZED);
  EXPECT_FALSE(refilled);
  EXPECT_EQ(codeOf(ScmFill_UpdateKeyForRunOut(&refilled)), SAF_ERR_NOT_INITIALIZED);
  EXPECT_EQ(ScmFill_auto(1), -1);
  EXPECT_EQ(Saf_lastError(), SAF_ERR_NOT_INITIALIZED);
  EXPECT_EQ(codeOf(Scm_checkFk()), SAF_ERR_NOT_INITIALIZED);
  EXPECT_TRUE(requests().empty());
}

long maxRssKiB() {
  struct rusage usage = {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST_F(ScmFillTest, TransportOnTheFillingContext) {
  ASSERT_EQ(init(), SAF_ERR_NO_DEVICE);
  ASSERT_NE(scm_fill_ctx.events, nullptr);
  long connect = 0, total = 0;
  ScmFillLink link = ScmFill_link();
  ScmFill_timeouts(&link, kScmFillPost, &connect, &total);
  EXPECT_EQ(connect, 50);
  EXPECT_EQ(total, 50);
  ScmFill_timeouts(&link, kScmFillGet, &connect, &total);
  EXPECT_EQ(connect, 10) << "the library's time-out";
  EXPECT_EQ(total, 10);

  scm_fill_ctx.timeout = 1;
  scm_fill_ctx.fill_len = 2048;
  link = ScmFill_link();
  const std::string kms = services().url("kms");
  struct Case {
    const char *name;
    int method;
    std::string url;
    const char *kind;
    Json params;
    uint32_t code;
  } cases[] = {
      {"slower than the time-out", kScmFillGet, kms + kSpmIdPath, "delay", {{"ms", 2000}}, SAF_ERR_NETWORK_TIMEOUT},
      {"server that never speaks", kScmFillGet, services().url("tarpit") + kSpmIdPath, nullptr, nullptr,
       SAF_ERR_NETWORK_TIMEOUT},
      {"GET reply past 64 KiB", kScmFillGet, kms + kSpmIdPath, "oversize", {{"bytes", 64 * 1024 + 1}}, SAF_ERR_NETWORK},
      {"GET reply of 64 KiB",
       kScmFillGet,
       kms + kSpmIdPath + "?appId=a&account=b",
       "pad_to",
       {{"bytes", 64 * 1024}},
       0},
      {"POST reply past 4 x the fill + 1 MiB",
       kScmFillPost,
       kms + kScmAddPath,
       "oversize",
       {{"bytes", 64 << 20}},
       SAF_ERR_NETWORK},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    services().clearFaults();
    if (c.kind != nullptr) fault("*", c.kind, c.params);
    JsonPtr body(json_pack("{s:s}", "appId", kAppId));
    long before = maxRssKiB();
    *_usr_err() = 0;
    JsonPtr reply(ScmFill_sendPack(&link, c.method, c.url.c_str(), c.method == kScmFillPost ? body.get() : nullptr));
    if (c.code == 0) {
      EXPECT_TRUE(reply) << std::hex << Saf_lastError();
    } else {
      EXPECT_FALSE(reply);
      EXPECT_EQ(Saf_lastError(), c.code);
    }
    EXPECT_LT(maxRssKiB() - before, 32 * 1024) << "the reply is cut at its bound, not read whole";
  }
}

// Run by the tests of two processes on one home, in a process of its own:
// a session's start and pull for the account on the parent's home; then,
// when asked, a refill: "tag:<n>" that of a key-tag change to n, "run out"
// that of a used-up fill key.
TEST(ScmFillChild, StartsAndPulls) {
  const char *account = std::getenv(kChildAccount);
  if (account == nullptr) GTEST_SKIP() << "run by the tests of two processes on one home";
  kelvo::LocalServices &services = kelvo_test::LocalServicesEnvironment::services();
  SafInitConfig config = saftest::initConfig(services.url("qdns"), std::getenv(kChildLogs), std::getenv(kChildData));
  void *handle = nullptr;
  uint32_t started = SAF_Initialize(&handle, SAF_SPM_SOFT_MODULE, &config);
  EXPECT_TRUE(started == SAF_OK || started == SAF_ERR_NO_DEVICE) << std::hex << started;
  PullKeyInfo info = {};
  info.keyLen = 2048;
  saftest::setText(info.account, account);
  saftest::setText(info.appId, kAppId);
  saftest::setText(info.authCode, services.info()["authCode"].get<std::string>());
  EXPECT_EQ(SAF_PullKey(&info), SAF_OK);
  if (const char *refill = std::getenv(kChildRefill)) {
    const std::string how = refill;
    bool refilled = false;
    EXPECT_TRUE(how.rfind("tag:", 0) == 0
                    ? ScmFill_UpdateKeyBySign(static_cast<uint32_t>(std::stoul(how.substr(4))), &refilled)
                    : ScmFill_UpdateKeyForRunOut(&refilled))
        << how << std::hex << Saf_lastError();
    EXPECT_TRUE(refilled) << how;
  }
  SAF_Finalize(handle);
}

// The states a fill can leave a device in, made by the test itself through
// the module, and what a start and then a pull make of each.
enum class Stage { kNoApplication, kNoContainer, kNoFiles, kEmptyConfig, kFilled, kOtherPin };

struct LeftCase {
  const char *name;
  Stage stage;
  bool accountRecord;  // the record of the account that pulls next
  bool counters;       // the store holds more than 1 KiB left for it
  uint32_t started;    // what SAF_Initialize answers
  uint32_t pulled;     // what the next SAF_PullKey answers
  size_t downloads;    // scmAdd requests of that pull
};

void PrintTo(const LeftCase &c, std::ostream *os) { *os << c.name; }

class LeftByAFillTest : public ScmFillTest, public ::testing::WithParamInterface<LeftCase> {
 protected:
  static constexpr char kDevice[] = "KS90000000000001";
  static constexpr char kAccount[] = "nora";

  // The device as a fill stopped at `stage` leaves it (an application and
  // everything after it made as a fill makes them).
  void leave(Stage stage) {
    if (stage == Stage::kFilled || stage == Stage::kOtherPin) {
      saftest::ScmDeviceSpec spec;
      spec.name = kDevice;
      if (stage == Stage::kOtherPin) spec.pin = "12345678";
      DEVHANDLE dev = nullptr;
      saftest::makeFilledDevice(spec, &dev);
      own_.push_back(dev);
      return;
    }
    std::string name = kDevice, app = kApp, pin = kPin, container = "QuantumContainer";
    char config[] = "config", fillkey[] = "fillkey.bin";
    DEVHANDLE dev = nullptr;
    ASSERT_EQ(SKF(CreateDev)(name.data()), SAR_OK);
    ASSERT_EQ(SKF(ConnectDev)(name.data(), &dev), SAR_OK);
    own_.push_back(dev);
    if (stage == Stage::kNoApplication) return;
    HAPPLICATION happ = nullptr;
    HCONTAINER con = nullptr;
    ULONG retry = 0;
    ASSERT_EQ(SKF(CreateApplication)(dev, app.data(), pin.data(), 5, pin.data(), 5, 0x10, &happ), SAR_OK);
    ASSERT_EQ(SKF(VerifyPIN)(happ, 1, pin.data(), &retry), SAR_OK);
    if (stage != Stage::kNoContainer) {
      ASSERT_EQ(SKF(CreateContainer)(happ, container.data(), &con), SAR_OK);
      SKF(CloseContainer)(con);
    }
    if (stage == Stage::kEmptyConfig) {
      // The download is under way: both files made, neither written.
      ASSERT_EQ(SKF(CreateFile)(happ, config, 512, 0xFF, 0x10), SAR_OK);
      ASSERT_EQ(SKF(CreateFile)(happ, fillkey, 2048 + 256, 0xFF, 0x10), SAR_OK);
    }
    SKF(CloseApplication)(happ);
  }

  void saveRecord(const std::string &owner) {
    std::string name = kDevice;
    DEVHANDLE dev = nullptr;
    ASSERT_EQ(SKF(ConnectDev)(name.data(), &dev), SAR_OK);
    Bytes record = {static_cast<uint8_t>(owner.size())};
    record.insert(record.end(), owner.begin(), owner.end());
    std::string key = name.substr(name.size() - 8);
    EXPECT_EQ(SKF(SaveDynamicInfo)(dev, reinterpret_cast<BYTE *>(key.data()), 8, record.data(),
                                   static_cast<ULONG>(record.size())),
              SAR_OK);
    SKF(DisConnectDev)(dev);
  }
};

TEST_P(LeftByAFillTest, TheNextSessionWorks) {
  const LeftCase &c = GetParam();
  ASSERT_EQ(init(), SAF_ERR_NO_DEVICE);  // points the module at the home
  leave(c.stage);
  if (c.accountRecord) saveRecord(std::string(kAccount) + kAppId);
  if (c.counters) storeCounters(kDevice, 0, 4096);
  releaseOwn();
  SAF_Finalize(handle_);

  std::map<std::string, std::string> before = scmFiles();
  ASSERT_EQ(init(), c.started) << logText();
  if (c.started == SAF_ERR_NO_DEVICE) {
    EXPECT_EQ(scmFiles(), before) << "the start touches nothing";
    EXPECT_EQ(Scm_ctx()->dev, nullptr);
  }

  EXPECT_EQ(pull(2048, kAccount), c.pulled) << logText();
  EXPECT_EQ(sent(kScmAddPath).size(), c.downloads);
  std::vector<std::string> now = devices();
  ASSERT_EQ(now.size(), 1u);
  if (c.pulled == SAF_OK) {
    EXPECT_EQ(record(now[0])["account"], kAccount);
    EXPECT_NE(Scm_ctx()->ka, nullptr);
    EXPECT_EQ(store.key_remainder, 2048);
  } else {
    EXPECT_EQ(now[0], kDevice) << "a device whose judgement failed stays as it is";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Stages, LeftByAFillTest,
    ::testing::Values(LeftCase{"NoApplication", Stage::kNoApplication, false, false, SAF_ERR_NO_DEVICE, SAF_OK, 1},
                      LeftCase{"NoContainer", Stage::kNoContainer, false, false, SAF_ERR_NO_DEVICE, SAF_OK, 1},
                      LeftCase{"NoFiles", Stage::kNoFiles, false, false, SAF_ERR_NO_DEVICE, SAF_OK, 1},
                      LeftCase{"DownloadCutShort", Stage::kEmptyConfig, false, false, SAF_ERR_NO_DEVICE, SAF_OK, 1},
                      // The account check passes and the counters say "not used up": only
                      // the judgement of the files finds the fill missing.
                      LeftCase{"DownloadCutShortWithRecordAndCounters", Stage::kEmptyConfig, true, true,
                               SAF_ERR_NO_DEVICE, SAF_OK, 1},
                      // Complete devices may lack a record: the start uses it, the
                      // account check of the pull then refills it.
                      LeftCase{"FilledWithoutRecord", Stage::kFilled, false, false, SAF_OK, SAF_OK, 1},
                      // A refused PIN says nothing about the fill: neither the start nor
                      // the pull resets the device.
                      LeftCase{"PinThisBuildDoesNotHold", Stage::kOtherPin, true, true, SAR_PIN_INCORRECT,
                               SAF_ERR_FILLING_FAILED, 0}),
    [](const ::testing::TestParamInfo<LeftCase> &info) { return std::string(info.param.name); });

/* The names unlinked in `dir` while `act` runs, in the order of the
 * unlinks (inotify's IN_DELETE events). */
std::vector<std::string> unlinkedDuring(const saftest::fs::path &dir, void (*act)()) {
  std::vector<std::string> names;
  int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  EXPECT_GE(fd, 0) << std::strerror(errno);
  if (fd < 0) return names;
  EXPECT_GE(inotify_add_watch(fd, dir.c_str(), IN_DELETE), 0) << std::strerror(errno);
  act();
  alignas(inotify_event) char buffer[8192];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
    for (char *at = buffer; at < buffer + n;) {
      const auto *event = reinterpret_cast<const inotify_event *>(at);
      EXPECT_EQ(event->mask & IN_Q_OVERFLOW, 0u) << "events were lost";
      if ((event->mask & IN_DELETE) != 0 && event->len > 0) names.emplace_back(event->name);
      at += sizeof(inotify_event) + event->len;
    }
  }
  close(fd);
  return names;
}

/* Whatever order the folder is listed in, the unlinks themselves show that
 * no journal goes before its database, nor beside a database that stays.
 * Several pairs, so that some journal is listed before its database. */
TEST_F(ScmFillTest, ResetRemovesEachDatabaseThenItsJournal) {
  ASSERT_EQ(init(), SAF_ERR_NO_DEVICE);
  const std::string damaged = "skfscm_KS3.db.damaged-20260101T000000000000Z";
  struct Case {
    const char *name;
    std::vector<std::string> files;  // a name ending in "/" is a directory
    std::vector<std::string> left;
  } cases[] = {
      {"databases, their journals and a journal left alone",
       {"skfscm_KS1.db", "skfscm_KS1.db-journal", "skfscm_KS2.db-journal", damaged, damaged + "-journal", "notes.txt",
        "skfscm_KS6.db-journal", "skfscm_KS6.db", "skfscm_KS7.db", "skfscm_KS7.db-journal", "skfscm_KS8.db-journal",
        "skfscm_KS8.db", "skfscm_Key9.db", "skfscm_Key9.db-journal"},
       {"notes.txt", damaged, damaged + "-journal"}},
      // The database cannot go (a directory of its name): its journal is
      // what would roll it back, so it stays too.
      {"a database that stays",
       {"skfscm_KS4.db/", "skfscm_KS4.db-journal"},
       {"skfscm_KS4.db", "skfscm_KS4.db-journal"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string &file : c.files) {
      if (file.back() == '/') {
        saftest::fs::create_directory(scmDir() / file.substr(0, file.size() - 1));
      } else {
        saftest::writeFile(scmDir() / file, "bytes of " + file);
      }
    }
    std::vector<std::string> unlinked = unlinkedDuring(scmDir(), [] { ScmFill_handleState(kScmReset); });
    for (size_t k = 0; k < unlinked.size(); ++k) {
      const std::string &name = unlinked[k];
      if (name.size() <= 8 || name.compare(name.size() - 8, 8, "-journal") != 0) continue;
      std::string database = name.substr(0, name.size() - 8);
      bool had = std::find(c.files.begin(), c.files.end(), database) != c.files.end() ||
                 std::find(c.files.begin(), c.files.end(), database + "/") != c.files.end();
      bool before = std::find(unlinked.begin(), unlinked.begin() + static_cast<std::ptrdiff_t>(k), database) !=
                    unlinked.begin() + static_cast<std::ptrdiff_t>(k);
      EXPECT_TRUE(!had || before) << name << " was unlinked while its database was there";
    }
    std::vector<std::string> left;
    for (const auto &[name, bytes] : scmFiles()) left.push_back(name);
    EXPECT_EQ(left, c.left);
    for (const auto &entry : saftest::fs::directory_iterator(scmDir())) saftest::fs::remove_all(entry.path());
  }
}

TEST_F(ScmFillTest, DamagedDatabasesAsideAreKeptThreeAtMost) {
  ASSERT_EQ(init(), SAF_ERR_NO_DEVICE);
  const std::string database = "skfscm_KS5.db";
  for (int i = 0; i < 4; ++i) {
    saftest::writeFile(scmDir() / database, "database " + std::to_string(i));
    saftest::writeFile(scmDir() / (database + "-journal"), "journal " + std::to_string(i));
    ASSERT_TRUE(ScmFill_setAside("KS5")) << std::hex << Saf_lastError();
    EXPECT_FALSE(saftest::fs::exists(scmDir() / database));
    EXPECT_FALSE(saftest::fs::exists(scmDir() / (database + "-journal")));
  }
  // What stays: the three newest, each with its journal; the oldest went.
  std::vector<std::string> kept;
  for (const auto &[name, bytes] : scmFiles()) {
    ASSERT_EQ(name.rfind(database + ".damaged-", 0), 0u) << name;
    if (name.size() < 8 || name.substr(name.size() - 8) != "-journal") kept.push_back(bytes);
  }
  EXPECT_EQ(kept, (std::vector<std::string>{"database 1", "database 2", "database 3"}));
  EXPECT_EQ(scmFiles().size(), 6u);
  for (const auto &[name, bytes] : scmFiles()) {
    if (name.substr(name.size() - 8) != "-journal") {
      EXPECT_EQ(saftest::readFile(scmDir() / (name + "-journal")), "journal " + bytes.substr(9)) << name;
    }
  }
}

// A device found damaged on an open handle after another process dealt
// with its file meanwhile: it set the file aside by rename or unlinked it
// (a reset), and a third process may have made a new device at the name
// since. Only the file this process found damaged is ever moved: a new
// device stays as it is (0x0A000062); with nothing at the name nothing is
// moved (0x0A000061), and the next pull fills a new device.
TEST_F(ScmFillTest, ADeviceSetAsideOrRemovedMeanwhileIsNotMovedAgain) {
  struct Case {
    const char *name;
    bool setAside;   // renamed as a set-aside does, else unlinked
    bool newDevice;  // a new device at the name since
    uint32_t code;
  } cases[] = {
      {"set aside, a new device at the name", true, true, SAF_ERR_DEVICE_CHANGED},
      {"unlinked, a new device at the name", false, true, SAF_ERR_DEVICE_CHANGED},
      {"set aside, nothing at the name", true, false, SAF_ERR_NO_DEVICE},
      {"unlinked, nothing at the name", false, false, SAF_ERR_NO_DEVICE},
  };
  ASSERT_EQ(init(), SAF_ERR_NO_DEVICE);
  ASSERT_EQ(pull(2048, "uma"), SAF_OK);
  const std::string spmId = devices().at(0);
  const saftest::fs::path database = scmDir() / ("skfscm_" + spmId + ".db");
  const saftest::fs::path aside = scmDir() / ("skfscm_" + spmId + ".db.damaged-20260101T000000000000Z");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(scm_fill_ctx.dev, nullptr) << "the device is open";
    const std::string bytes = saftest::readFile(database);
    if (c.setAside) {
      saftest::fs::rename(database, aside);
    } else {
      saftest::fs::remove(database);
    }
    if (c.newDevice) saftest::writeFile(database, bytes);
    const std::map<std::string, std::string> before = scmFileIds();

    EXPECT_EQ(codeOf(ScmFill_setAsideOpenDevice(spmId.c_str())), c.code) << logText();
    EXPECT_EQ(scmFileIds(), before) << "nothing is moved";
    EXPECT_EQ(scm_fill_ctx.dev, nullptr) << "the handles on the old file are dropped";

    // The next pull goes on with the new device, or fills one.
    saftest::fs::remove(aside);
    const size_t downloads = sent(kScmAddPath).size();
    EXPECT_EQ(pull(2048, "uma"), SAF_OK) << logText();
    EXPECT_EQ(devices(), std::vector<std::string>{spmId});
    EXPECT_EQ(sent(kScmAddPath).size() - downloads, c.newDevice ? 0u : 1u);
  }
}

// Run by the test of two processes that set one device aside, in a process
// of its own: a start on the parent's home, then the set-aside of the device
// it opened, as a call that found it damaged does; the seam stops it on the
// way.
TEST(ScmFillChild, SetsTheDeviceAside) {
  const char *data = std::getenv(kChildAside);
  if (data == nullptr) GTEST_SKIP() << "run by the test of two processes that set one device aside";
  kelvo::LocalServices &services = kelvo_test::LocalServicesEnvironment::services();
  SafInitConfig config = saftest::initConfig(services.url("qdns"), std::getenv(kChildLogs), data);
  void *handle = nullptr;
  ASSERT_EQ(SAF_Initialize(&handle, SAF_SPM_SOFT_MODULE, &config), SAF_OK);
  const std::string name = scm_fill_ctx.dev_name;
  EXPECT_EQ(codeOf(ScmFill_setAsideOpenDevice(name.c_str())), SAF_ERR_NO_DEVICE);
  SAF_Finalize(handle);
}

// Two processes find the same device damaged. The one that sets it aside
// first holds the fill lock from its check to its move, so the other waits
// (here it gives up, having changed nothing) and afterwards finds its file
// aside: a new device that a third process made at the name meanwhile stays.
TEST_F(ScmFillTest, TwoProcessesSetOneDeviceAsideOneAfterTheOther) {
  ASSERT_EQ(init(), SAF_ERR_NO_DEVICE);
  ASSERT_EQ(pull(2048, "vic"), SAF_OK);
  const std::string spmId = devices().at(0);
  const std::string database = "skfscm_" + spmId + ".db";
  const std::string bytes = saftest::readFile(scmDir() / database);

  saftest::ChildRun other(
      "ScmFillChild.SetsTheDeviceAside",
      {{kChildAside, dataDir().string()}, {kChildLogs, (home() / "logs-other").string()}, {kStopSetAside, "1"}},
      home() / "other.txt");
  int status = 0;
  ASSERT_EQ(waitpid(other.pid(), &status, WUNTRACED), other.pid());
  ASSERT_TRUE(WIFSTOPPED(status)) << other.output();
  const std::map<std::string, std::string> before = scmFileIds();
  scm_fill_ctx.lock_wait_ms = 200;
  EXPECT_EQ(codeOf(ScmFill_setAsideOpenDevice(spmId.c_str())), SAF_ERR_NETWORK_TIMEOUT);
  EXPECT_EQ(scmFileIds(), before) << "a waiter that gives up changes nothing";

  ASSERT_EQ(kill(other.pid(), SIGCONT), 0);
  EXPECT_TRUE(other.passed()) << other.output();
  std::map<std::string, std::string> files = scmFileIds();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files.begin()->first.rfind(database + ".damaged-", 0), 0u) << files.begin()->first;
  EXPECT_EQ(files.begin()->second, before.at(database)) << "the device is aside as it was";

  saftest::writeFile(scmDir() / database, bytes);
  files = scmFileIds();
  EXPECT_EQ(codeOf(ScmFill_setAsideOpenDevice(spmId.c_str())), SAF_ERR_DEVICE_CHANGED) << logText();
  EXPECT_EQ(scmFileIds(), files) << "the new device stays";
}

// Run by the tests of a holder in another process, in a process of its
// own: another process holding the fill lock of the data directory, by a
// hold of the library's own, until it is killed; it makes a file once it
// holds it.
TEST(ScmFillChild, HoldsTheFillLock) {
  const char *lock = std::getenv(kChildLock);
  if (lock == nullptr) GTEST_SKIP() << "run by the tests of a holder in another process";
  FillLockHold hold(saftest::fs::path(lock).parent_path().c_str(), 0);
  ASSERT_TRUE(hold);
  saftest::writeFile(std::string(lock) + ".held", "");
  pause();
}

// A start beside a process stopped while it holds the fill lock waits one
// bound, not one for each of its holds, and its record names the holder,
// which wrote its pid into the lock file. Once the holder is gone, the next
// session fills.
TEST_F(ScmFillTest, AStartBesideAStoppedHolderWaitsOneBound) {
  saftest::fs::create_directories(dataDir());
  const saftest::fs::path lock = dataDir() / kFillLockName;
  saftest::ChildRun holder("ScmFillChild.HoldsTheFillLock", {{kChildLock, lock.string()}}, home() / "holder.txt");
  ASSERT_TRUE(saftest::eventually([&] { return saftest::fs::exists(lock.string() + ".held") || holder.ended(); }))
      << holder.output();
  ASSERT_FALSE(holder.ended()) << holder.output();
  ASSERT_EQ(kill(holder.pid(), SIGSTOP), 0);
  const std::string pid = std::to_string(holder.pid());
  EXPECT_EQ(saftest::readFile(lock), pid + "\n");

  ScmFill_setLockWait(300);
  EXPECT_EQ(init(), SAF_ERR_NETWORK_TIMEOUT);
  ScmFill_setLockWait(0);
  const std::string record = "the fill lock is held by another process (last recorded holder: pid " + pid + ")";
  const std::string log = logText();
  EXPECT_NE(log.find(record), std::string::npos) << log;
  EXPECT_EQ(log.find(record), log.rfind(record)) << "one wait";
  EXPECT_TRUE(sent(kQdnsPath).empty());
  SAF_Finalize(handle_);
  handle_ = nullptr;

  holder.kill();
  ASSERT_EQ(init(), SAF_ERR_NO_DEVICE);
  ASSERT_EQ(pull(2048, "tess"), SAF_OK) << logText();
  EXPECT_EQ(saftest::readFile(lock), std::to_string(getpid()) + "\n") << "the last holder is this process";
}

TEST_F(ScmFillTest, EntriesGiveUpWhileAnotherProcessHoldsTheLock) {
  ASSERT_EQ(init(), SAF_ERR_NO_DEVICE);
  ASSERT_EQ(pull(2048, "sam"), SAF_OK);
  const std::string spmId = devices().at(0);
  const std::map<std::string, std::string> before = scmFiles();
  storeCounters(spmId, 2048, 0);  // used up: the next key operation refills
  uint64_t since = services().journal()["last"].get<uint64_t>();

  const saftest::fs::path lock = dataDir() / ".fill.lock";
  saftest::ChildRun holder("ScmFillChild.HoldsTheFillLock", {{kChildLock, lock.string()}}, home() / "holder.txt");
  ASSERT_TRUE(saftest::eventually([&] { return saftest::fs::exists(lock.string() + ".held") || holder.ended(); }))
      << holder.output();
  ASSERT_FALSE(holder.ended()) << holder.output();
  scm_fill_ctx.lock_wait_ms = 200;
  bool refilled = true;
  EXPECT_EQ(codeOf(Scm_checkFk()), SAF_ERR_NETWORK_TIMEOUT);
  EXPECT_EQ(pull(2048, "sam"), SAF_ERR_NETWORK_TIMEOUT);
  EXPECT_EQ(codeOf(ScmFill_UpdateKeyForRunOut(&refilled)), SAF_ERR_NETWORK_TIMEOUT);
  EXPECT_FALSE(refilled);
  EXPECT_EQ(codeOf(ScmFill_UpdateKeyBySign(record(spmId)["tag"].get<uint32_t>() + 1, &refilled)),
            SAF_ERR_NETWORK_TIMEOUT);
  EXPECT_EQ(scmFiles(), before) << "a waiter that gives up changes nothing";
  EXPECT_TRUE(saftest::entriesSince(services(), since).empty()) << "nor asks anything";
  EXPECT_NE(Scm_ctx()->ka, nullptr) << "the binding still holds its device";

  // Once the other process is gone, the refill runs.
  holder.kill();
  EXPECT_TRUE(Scm_checkFk()) << std::hex << Saf_lastError();
  EXPECT_EQ(sent(kScmAddPath).size(), 2u);
}

TEST_F(ScmFillTest, TwoProcessesFillOneHomeOnce) {
  // The first fill is held at its download, its device half made, while
  // the second process starts on the same home.
  services().addFault({{"path", kScmAddPath}, {"kind", "delay"}, {"params", {{"ms", 15000}}}});
  auto first = pullingChild("pat", "first");
  ASSERT_TRUE(saftest::eventually([&] { return !firstOn(kScmAddPath).is_null() || first->ended(); }))
      << first->output();
  auto second = pullingChild("pat", "second");
  ASSERT_TRUE(saftest::eventually([&] {
    return childLog("second").find("SDK initialization time") != std::string::npos || second->ended();
  })) << second->output();
  EXPECT_EQ(firstOn(kScmAddPath)["status"], 0) << "the second start came while the first fill was under way";

  EXPECT_TRUE(first->passed()) << first->output();
  EXPECT_TRUE(second->passed()) << second->output();
  EXPECT_EQ(sent(kScmAddPath).size(), 1u) << "the second process found the first one's device filled";
  EXPECT_EQ(devices().size(), 1u);
}

TEST_F(ScmFillTest, TwoAccountsOnOneHomeTakeTurns) {
  services().addFault({{"path", kScmAddPath}, {"kind", "delay"}, {"params", {{"ms", 15000}}}});
  auto first = pullingChild("pat", "first");
  ASSERT_TRUE(saftest::eventually([&] { return !firstOn(kScmAddPath).is_null() || first->ended(); }))
      << first->output();
  auto second = pullingChild("quinn", "second");
  ASSERT_TRUE(saftest::eventually([&] {
    return childLog("second").find("SDK initialization time") != std::string::npos || second->ended();
  })) << second->output();
  EXPECT_EQ(firstOn(kScmAddPath)["status"], 0) << "the second start came while the first fill was under way";

  EXPECT_TRUE(first->passed()) << first->output();
  EXPECT_TRUE(second->passed()) << second->output();
  // One fill after the other: the second account's requests all come after
  // the first account's download, and its account check reset that device.
  std::vector<Json> ids = sent(kSpmIdPath), adds = sent(kScmAddPath);
  ASSERT_EQ(ids.size(), 2u);
  ASSERT_EQ(adds.size(), 2u);
  EXPECT_EQ(queryValue(ids[0]["query"], "account"), "pat");
  EXPECT_EQ(queryValue(ids[1]["query"], "account"), "quinn");
  EXPECT_GT(ids[1]["seq"].get<uint64_t>(), adds[0]["seq"].get<uint64_t>());
  std::vector<std::string> now = devices();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(record(now[0])["account"], "quinn");
  EXPECT_NE(childLog("second").find("new account:quinn" + std::string(kAppId) + ", old account:pat"),
            std::string::npos);
}

// A refill that another process on the home has already made: this
// process still holds the device it opened, meets the old fill, and under
// the lock takes the other process's fill instead of filling again, with
// the binding's kept head, ka and slices on the new device.
struct TakenRefillCase {
  const char *name;
  bool keyTag;  // the refill of a key-tag change, else that of a used-up fill
};

void PrintTo(const TakenRefillCase &c, std::ostream *os) { *os << c.name; }

class RefillTakenTest : public ScmFillTest, public ::testing::WithParamInterface<TakenRefillCase> {};

TEST_P(RefillTakenTest, FromAnotherProcess) {
  const TakenRefillCase &c = GetParam();
  ASSERT_EQ(init(), SAF_ERR_NO_DEVICE);
  ASSERT_EQ(pull(2048, "rita"), SAF_OK);
  const std::string spmId = devices().at(0);
  const Bytes before = oracle::fromHex(record(spmId)["fill"].get<std::string>());
  // The service's next fill is new material (a fill that is only used up
  // would be sent again as it was), with a tag of its own.
  uint32_t tag = services().control("POST", "account", {{"spmId", spmId}, {"rotate", true}})["tag"];

  auto other = pullingChild("rita", "other", c.keyTag ? "tag:" + std::to_string(tag) : "run out");
  ASSERT_TRUE(other->passed()) << other->output();
  ASSERT_EQ(sent(kScmAddPath).size(), 2u);
  const Bytes f = oracle::fromHex(record(spmId)["fill"].get<std::string>());
  ASSERT_NE(f, before);

  bool refilled = false;
  EXPECT_TRUE(c.keyTag ? ScmFill_UpdateKeyBySign(tag, &refilled) : ScmFill_UpdateKeyForRunOut(&refilled))
      << std::hex << Saf_lastError();
  EXPECT_TRUE(refilled) << "the device changed: callers take the context again";
  EXPECT_EQ(sent(kScmAddPath).size(), 2u);
  EXPECT_NE(logText().find("judge the replaced soft device again"), std::string::npos);
  const DevCtx *scm = Scm_ctx();
  ASSERT_TRUE(scm->headRead);
  EXPECT_EQ(scm->head.tag, record(spmId)["tag"].get<uint32_t>()) << "the head kept is the new fill's";
  EXPECT_NE(scm->ka, nullptr);
  uint8_t slice[16];
  ASSERT_TRUE(expFk(Scm_ctx(), 32, 16, slice)) << std::hex << Saf_lastError();
  EXPECT_EQ(Bytes(slice, slice + 16), Bytes(f.begin() + 32, f.begin() + 48));
}

INSTANTIATE_TEST_SUITE_P(Entries, RefillTakenTest,
                         ::testing::Values(TakenRefillCase{"KeyTag", true}, TakenRefillCase{"RunOut", false}),
                         [](const ::testing::TestParamInfo<TakenRefillCase> &info) {
                           return std::string(info.param.name);
                         });

}  // namespace
