// What the device tests share. They are built once and linked into one
// program per scenario (saf_device_scenario in ../CMakeLists.txt), each in
// a folder of its own with only its scenario's fake token libraries beside
// it; a program runs only the suites named after its scenario (UkeyOnly,
// TfOnly, ...). Every test runs in its own process (libraries stay loaded).
//
// DeviceTest gives each test a fresh HOME, the library's log in
// HOME/logs, a recorder of device events for SAF_RegDevCallback and a
// SAF_Finalize at the end; its constructor names the fakes the scenario
// has, and SetUp checks that exactly those lie beside the program.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "../fake_token/fake_token_loader.h"
#include "kelvo_test/oracle.h"
#include "local_services_launcher.h"
#include "saf_api.h"
#include "saf_test.h"
#include "scm_device.h"
#include "tool/config.h"

namespace saftest {

// The device events the library passed to its callback.
class EventRecorder {
 public:
  static EventRecorder &instance() {
    static EventRecorder r;
    return r;
  }
  static void callback(char *name, uint32_t event) {
    EventRecorder &r = instance();
    std::lock_guard<std::mutex> lock(r.mutex_);
    r.events_.emplace_back(name, event);
    r.count_.fetch_add(1);
  }
  int count() const { return count_.load(); }
  std::pair<std::string, uint32_t> at(size_t i) {
    std::lock_guard<std::mutex> lock(mutex_);
    return i < events_.size() ? events_[i] : std::pair<std::string, uint32_t>{};
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
    count_ = 0;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, uint32_t>> events_;
  std::atomic<int> count_{0};
};

// A device for FakeToken::provision. Applications are added with app().
struct TokenSpec {
  std::string name;
  std::string serial;
  bool present = true;
  nlohmann::json applications = nlohmann::json::array();

  TokenSpec &app(const std::string &appName, const std::string &pin,
                 const std::map<std::string, std::vector<uint8_t>> &files = {}, const std::string &encPrivateHex = "") {
    nlohmann::json a = {{"name", appName}, {"pin", pin}, {"files", nlohmann::json::object()}};
    for (const auto &[file, content] : files) a["files"][file] = oracle::toBase64(content);
    if (!encPrivateHex.empty())
      a["containers"] = {{{"name", "QuantumContainer"}, {"encryptionKey", {{"private", encPrivateHex}}}}};
    applications.push_back(a);
    return *this;
  }
  std::string json() const {
    return nlohmann::json{{"name", name}, {"serial", serial}, {"present", present}, {"applications", applications}}
        .dump();
  }
};

// A token whose application holds what a completed binding leaves there:
// "config", "QuantumContainer" with its encryption key pair, and
// "fillkey.bin" (the head, ka encrypted to that key, the fill key F under
// ka), all made with OpenSSL. The test knows F and ka.
struct FilledToken {
  TokenSpec spec;
  Bytes f;
  Bytes ka;
};

inline FilledToken filledToken(const std::string &name, const std::string &serial, const std::string &app,
                               const std::string &pin, uint32_t capacity = 4096, uint32_t tag = 7,
                               const std::string &config = "https://127.0.0.1:1") {
  FilledToken t{{name, serial}, oracle::pattern(capacity, tag), randomBytes(16)};
  sm2oracle::KeyPair e = sm2oracle::generate();
  Bytes file = fillKeyHead(tag, capacity, sm2Encrypt(e.pub, t.ka));
  Bytes cipher = sm4Ecb(t.ka, t.f, true);
  file.insert(file.end(), cipher.begin(), cipher.end());
  t.spec.app(app, pin, {{"config", Bytes(config.begin(), config.end())}, {"fillkey.bin", file}}, oracle::toHex(e.priv));
  return t;
}

// The stand-in services for a test that needs them: started by the test
// (on the main thread, which outlives it), stopped with it; SSL_CERT_FILE
// names its CA meanwhile.
class StandIn {
 public:
  StandIn() : services_(kelvo::LocalServices::start()) { setenv("SSL_CERT_FILE", services_.caFile().c_str(), 1); }
  ~StandIn() { unsetenv("SSL_CERT_FILE"); }
  kelvo::LocalServices *operator->() { return &services_; }

 private:
  kelvo::LocalServices services_;
};

class DeviceTest : public ::testing::Test {
 protected:
  // The fake libraries (file names) that lie beside the program.
  explicit DeviceTest(std::set<std::string> fakes) : fakes_(std::move(fakes)) {}

  void SetUp() override {
    ASSERT_EQ(librariesBesideProgram(), fakes_) << "the scenario's folder holds other fakes";
    EventRecorder::instance().clear();
    logDir_ = home_.path() / "logs";
    // The log from the first line on, also for tests that never initialise.
    saf_cfg.debug = 1;
    setText(saf_cfg.log_prefix, logDir_.string());
    ASSERT_TRUE(configLog());
    std::memset(saf_cfg.log_prefix, 0, sizeof saf_cfg.log_prefix);
  }
  void TearDown() override { SAF_Finalize(handle_); }

  // The fake library `file` as the SDK loads it (the same instance).
  FakeToken &token(const std::string &file) {
    auto it = tokens_.find(file);
    if (it == tokens_.end()) it = tokens_.emplace(file, std::make_unique<FakeToken>(besideProgram(file))).first;
    return *it->second;
  }

  SafResultCode initialise(uint32_t spmType, const std::string &serverUrl = kUnusedServer) {
    SafInitConfig config = initConfig(serverUrl, logDir_.string(), (home_.path() / "data").string());
    return SAF_Initialize(&handle_, spmType, &config);
  }

  // The library's log so far.
  std::string log() const { return readFile(logDir_ / "kelvo_saf_sdk.log"); }
  bool logged(const std::string &text) const { return log().find(text) != std::string::npos; }
  size_t timesLogged(const std::string &text) const {
    std::string all = log();
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }

  static EventRecorder &events() { return EventRecorder::instance(); }

  ScopedHome home_;
  void *handle_ = nullptr;

 private:
  static std::set<std::string> librariesBesideProgram() {
    std::set<std::string> found;
    std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(programDir().c_str()), closedir);
    if (!dir) return found;
    while (dirent *e = readdir(dir.get())) {
      std::string name = e->d_name;
      if (name.starts_with("lib") && name.ends_with(".so")) found.insert(name);
    }
    return found;
  }

  std::set<std::string> fakes_;
  fs::path logDir_;
  std::map<std::string, std::unique_ptr<FakeToken>> tokens_;
};

inline constexpr char kUkey[] = "libKelvoUKey.so";
inline constexpr char kSkfUkey[] = "libKelvoSkfUkey.so";
inline constexpr char kSkfKey[] = "libKelvoSkfKey.so";
inline constexpr char kSkfTf[] = "libKelvoSkfTF.so";
inline constexpr char kSimKey[] = "libKelvoSimKey.so";

}  // namespace saftest
