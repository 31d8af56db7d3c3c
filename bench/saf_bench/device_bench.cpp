// Device monitors against plain threads doing the least of the same work,
// with the three USB-key fakes copied beside the program:
//   FinaliseMonitors_Ours  SAF_Finalize of medium 2 with a monitor in its
//                          wait in each of the three fakes (the
//                          initialisation outside the timing)
//   FinaliseMonitors_Peer  three threads blocked in a condition wait, each
//                          woken and joined in turn
//   PlugToEvent_Ours       FakeTok_plug of the device just removed until the
//                          application's callback has run on the monitor
//                          thread (the monitor's wait ends, the device is
//                          connected again, the callback is called)
//   PlugToEvent_Peer       a condition-variable handoff to a waiting thread
//                          until it has set a counter
// The library's own settings are put back after each, for the other
// benchmarks of the program. A start that fails, or a monitor that is not in
// its wait within 10 s, ends the benchmark with the error.
#include "device_bench.h"

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_token_loader.h"
#include "saf_api.h"
#include "tool/config.h"

namespace {

namespace fs = std::filesystem;
using saftest::FakeToken;

const char *const kFakes[] = {"libKelvoUKey.so", "libKelvoSkfUkey.so", "libKelvoSkfKey.so"};

FakeToken &fake(int i) {
  static std::unique_ptr<FakeToken> tokens[3];
  if (!tokens[i]) tokens[i] = std::make_unique<FakeToken>(saftest::besideProgram(kFakes[i]));
  return *tokens[i];
}

/* A log and data folder for the library, removed at exit. */
const fs::path &workDir() {
  static fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "saf-device-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::exit(1);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(workDir(), ec);
    });
    return fs::path(tmpl);
  }();
  return dir;
}

SafResultCode initialiseUsbKey(void **handle) {
  SafInitConfig config = {};
  std::snprintf(config.log_prefix, sizeof config.log_prefix, "%s/logs", workDir().c_str());
  std::snprintf(config.data_prefix, sizeof config.data_prefix, "%s/data", workDir().c_str());
  std::snprintf(config.server_url, sizeof config.server_url, "https://127.0.0.1:1");
  return SAF_Initialize(handle, SAF_SPM_USB_KEY, &config);
}

void provision(FakeToken &t, const std::string &name) {
  t.reset();
  std::string json = R"({"name": ")" + name + R"(", "serial": ")" + name + R"(-SERIAL", "present": true})";
  if (t.provision(json) != 0) std::exit(1);
}

/* Keeps the library's settings of the other benchmarks across one. */
class SettingsKept {
 public:
  SettingsKept() : saved_(saf_cfg) {}
  ~SettingsKept() { saf_cfg = saved_; }

 private:
  SafCfg saved_;
};

/* False when the condition did not hold within 10 s. */
bool spinUntil(const std::function<bool()> &condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

bool monitorsWaiting(int first, int last) {
  for (int i = first; i <= last; ++i) {
    if (!spinUntil([i] { return fake(i).waiters() == 1; })) return false;
  }
  return true;
}

void BM_FinaliseMonitors_Ours(benchmark::State &state) {
  SettingsKept kept;
  for (int i = 0; i < 3; ++i) provision(fake(i), "BENCH-" + std::to_string(i));
  for (auto _ : state) {
    state.PauseTiming();
    void *handle = nullptr;
    bool started = initialiseUsbKey(&handle) == SAF_OK;
    bool waiting = started && monitorsWaiting(0, 2);
    if (!waiting) {
      SAF_Finalize(handle);
      state.SkipWithError(started ? "a monitor never waited" : "SAF_Initialize failed");
      break;
    }
    state.ResumeTiming();
    SAF_Finalize(handle);
  }
}
BENCHMARK(BM_FinaliseMonitors_Ours)->Unit(benchmark::kMicrosecond);

struct Sleeper {
  std::mutex mutex;
  std::condition_variable cv;
  bool waiting = false;
  bool stop = false;
  std::thread thread;

  void start() {
    thread = std::thread([this] {
      std::unique_lock<std::mutex> lock(mutex);
      waiting = true;
      cv.notify_all();
      cv.wait(lock, [this] { return stop; });
    });
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [this] { return waiting; });  // holding the lock: it sleeps in its wait
  }
  void wakeAndJoin() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stop = true;
    }
    cv.notify_all();
    thread.join();
  }
};

void BM_FinaliseMonitors_Peer(benchmark::State &state) {
  for (auto _ : state) {
    state.PauseTiming();
    Sleeper sleepers[3];
    for (Sleeper &s : sleepers) s.start();
    state.ResumeTiming();
    for (Sleeper &s : sleepers) s.wakeAndJoin();
  }
}
BENCHMARK(BM_FinaliseMonitors_Peer)->Unit(benchmark::kMicrosecond);

std::atomic<int> g_events{0};

void countEvent(char *, uint32_t) { g_events.fetch_add(1, std::memory_order_release); }

void BM_PlugToEvent_Ours(benchmark::State &state) {
  SettingsKept kept;
  FakeToken &ukey = fake(0);
  provision(ukey, "BENCH-PLUG");
  for (int i = 1; i < 3; ++i) fake(i).reset();
  void *handle = nullptr;
  SAF_RegDevCallback(countEvent);
  bool started = initialiseUsbKey(&handle) == SAF_OK;
  if (!started || !monitorsWaiting(0, 0)) {
    SAF_Finalize(handle);
    return state.SkipWithError(started ? "the monitor never waited" : "SAF_Initialize failed");
  }
  for (auto _ : state) {
    state.PauseTiming();
    /* The callback runs before the monitor is back in its wait. */
    bool ready = monitorsWaiting(0, 0);
    int waits = ukey.calls("SKF_WaitForDevEvent");
    int removed = g_events.load() + 1;
    if (ready) ukey.unplug("BENCH-PLUG");
    ready = ready && spinUntil([&] { return g_events.load() == removed; }) &&
            spinUntil([&] { return ukey.calls("SKF_WaitForDevEvent") == waits + 1 && ukey.waiters() == 1; });
    if (!ready) {
      state.SkipWithError("the monitor did not report the removal");
      break;
    }
    state.ResumeTiming();
    ukey.plug("BENCH-PLUG");
    while (g_events.load(std::memory_order_acquire) == removed) {
    }
  }
  SAF_Finalize(handle);
}
BENCHMARK(BM_PlugToEvent_Ours)->Unit(benchmark::kMicrosecond);

void BM_PlugToEvent_Peer(benchmark::State &state) {
  std::mutex mutex;
  std::condition_variable cv;
  bool waiting = false, ready = false, stop = false;
  std::atomic<int> seen{0};
  std::thread peer([&] {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      waiting = true;
      cv.notify_all();
      cv.wait(lock, [&] { return ready || stop; });
      if (stop) return;
      ready = false;
      seen.fetch_add(1, std::memory_order_release);
    }
  });
  for (auto _ : state) {
    state.PauseTiming();
    int before = seen.load();
    {
      std::unique_lock<std::mutex> lock(mutex);
      cv.wait(lock, [&] { return waiting; });
      waiting = false;
    }
    state.ResumeTiming();
    {
      std::lock_guard<std::mutex> lock(mutex);
      ready = true;
    }
    cv.notify_all();
    while (seen.load(std::memory_order_acquire) == before) {
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    stop = true;
  }
  cv.notify_all();
  peer.join();
}
BENCHMARK(BM_PlugToEvent_Peer)->Unit(benchmark::kMicrosecond);

}  // namespace

void printDeviceRatios(const kelvo_bench::RatioReporter &reporter) {
  using kelvo_bench::Compare;
  kelvo_bench::printRatios(reporter,
                           {"SAF_Finalize with three monitors in their wait / three threads in a condition wait "
                            "woken and joined",
                            Compare::kTime,
                            kelvo_bench::target(20),
                            {{"finalise, three monitors", "BM_FinaliseMonitors_Ours", "BM_FinaliseMonitors_Peer"}}});
  kelvo_bench::printRatios(reporter, {"FakeTok_plug to the regEvcb call / condition-variable handoff between two "
                                      "threads",
                                      Compare::kTime,
                                      kelvo_bench::target(20),
                                      {{"plug to callback", "BM_PlugToEvent_Ours", "BM_PlugToEvent_Peer"}}});
}
