// A fake token library as a test drives it: the file opened with dlopen
// (the SDK's own instance when the SDK loaded the same file) and its
// control functions (fake_token.h) and SKF functions resolved by name.
//
//   saftest::FakeToken ukey(saftest::besideProgram("libKelvoUKey.so"));
//   ukey.provision(R"({"serial": "UK0000000001", "present": true})");
//   ASSERT_TRUE(saftest::waitUntil([&] { return ukey.waiters() == 1; }));
#pragma once

#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fake_token.h"
#include "skf/skf.h"

namespace saftest {

// The folder of the running program.
inline std::string programDir() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) std::abort();
  std::string p(path, static_cast<size_t>(n));
  return p.substr(0, p.rfind('/'));
}

inline std::string besideProgram(const std::string &file) { return programDir() + "/" + file; }

// Checks `condition` every millisecond until it holds or `timeout` passed;
// whether it held.
inline bool waitUntil(const std::function<bool()> &condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class FakeToken {
 public:
  // Opens the library (never closed: libraries stay loaded) and resets it.
  explicit FakeToken(const std::string &path) : lib_(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
    if (lib_ == nullptr) {
      std::fprintf(stderr, "dlopen %s: %s\n", path.c_str(), dlerror());
      std::abort();
    }
    reset();
  }

  void reset() { control<decltype(&FakeTok_reset)>("FakeTok_reset")(); }
  int provision(const std::string &json) {
    return control<decltype(&FakeTok_provision)>("FakeTok_provision")(json.c_str());
  }
  int plug(const std::string &name) { return control<decltype(&FakeTok_plug)>("FakeTok_plug")(name.c_str()); }
  int unplug(const std::string &name) { return control<decltype(&FakeTok_unplug)>("FakeTok_unplug")(name.c_str()); }
  void setFault(const std::string &func, uint32_t code, int32_t times) {
    control<decltype(&FakeTok_setFault)>("FakeTok_setFault")(func.c_str(), code, times);
  }
  int32_t calls(const std::string &func) { return control<decltype(&FakeTok_calls)>("FakeTok_calls")(func.c_str()); }
  int32_t waiters() { return control<decltype(&FakeTok_waiters)>("FakeTok_waiters")(); }
  int32_t delivered() { return control<decltype(&FakeTok_delivered)>("FakeTok_delivered")(); }
  void setWaitMode(int32_t mode, uint32_t ms = 0) {
    control<decltype(&FakeTok_setWaitMode)>("FakeTok_setWaitMode")(mode, ms);
  }
  void release() { control<decltype(&FakeTok_release)>("FakeTok_release")(); }
  void setEnumDelay(uint32_t ms) { control<decltype(&FakeTok_setEnumDelay)>("FakeTok_setEnumDelay")(ms); }
  void setDynamicInfo(const std::string &key, const std::vector<uint8_t> &data) {
    control<decltype(&FakeTok_setDynamicInfo)>("FakeTok_setDynamicInfo")(reinterpret_cast<const uint8_t *>(key.data()),
                                                                         static_cast<uint32_t>(key.size()), data.data(),
                                                                         static_cast<uint32_t>(data.size()));
  }

  // An SKF function of the library, null when it lacks it:
  //   ukey.skf<PFN_SKF_EnumDev>("SKF_EnumDev")
  template <class F>
  F skf(const char *name) const {
    return reinterpret_cast<F>(dlsym(lib_, name));
  }

 private:
  template <class F>
  F control(const char *name) const {
    auto f = reinterpret_cast<F>(dlsym(lib_, name));
    if (f == nullptr) std::abort();
    return f;
  }

  void *lib_;
};

}  // namespace saftest

#define FAKE_SKF(token, name) ((token).skf<PFN_SKF_##name>("SKF_" #name))
