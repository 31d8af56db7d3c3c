// Records per second of the logger writing to a file from 1 and 4 threads,
// against the same formatted lines written with fprintf and an fflush per
// line (the logger flushes every record), measured in the same run. The
// ratio ours / peer (records per second; goal at least 0.7) is printed at
// the end.
//
// Run: mox_log_bench [--benchmark_repetitions=5] [google benchmark flags]
// (on a busy machine, repetitions make the ratio use medians)
#include <benchmark/benchmark.h>

#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>

#include "mox/common/lang/thread.h"
#include "mox/common/util/log_manager.h"

namespace fs = std::filesystem;

namespace {

const fs::path kDir = fs::temp_directory_path() / ("mox-log-bench-" + std::to_string(getpid()));
const std::string kPayload(100, 'p');
FILE *g_peer = nullptr;

// The logger on a file of its own, rolled over at 64 MiB with one finished
// file kept, so the disk use stays bounded however long the run.
void setUpLogger(const benchmark::State &) {
  static const std::string path = (kDir / "bench.log").string();
  static const LogManagerConfig retention = {64 << 20, 1, -1, -1, nullptr, nullptr};
  LogConfig config = {"bench", nullptr, path.c_str(), LOG_ERROR, LOG_INFO};
  if (!Log_config(&config, &retention)) std::abort();
}

void setUpPeer(const benchmark::State &) {
  if (g_peer != nullptr) fclose(g_peer);
  g_peer = fopen((kDir / "peer.log").c_str(), "w");  // a new run starts empty
  if (g_peer == nullptr) std::abort();
}

void BM_Logger(benchmark::State &state) {
  int i = 0;
  for (auto _ : state) Log_log(LOG_INFO, __FILE__, __LINE__, __func__, "record %d %s", i++, kPayload.c_str());
  state.SetItemsProcessed(state.iterations());
}

// The same line as the logger's default template, by hand.
void BM_FprintfFflush(benchmark::State &state) {
  const char *file = strrchr(__FILE__, '/') + 1;
  unsigned long pid = static_cast<unsigned long>(Process_currentId());
  unsigned long tid = static_cast<unsigned long>(Thread_currentId());
  int i = 0;
  for (auto _ : state) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm t;
    localtime_r(&tv.tv_sec, &t);
    fprintf(g_peer, "%04d-%02d-%02d %02d:%02d:%02d.%03d [bench] [info] [%lu] [%lu] %s:%d %s record %d %s\n",
            t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
            static_cast<int>(tv.tv_usec / 1000), pid, tid, file, __LINE__, __func__, i++, kPayload.c_str());
    fflush(g_peer);
  }
  state.SetItemsProcessed(state.iterations());
}

// Keeps each run's time per record for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    printf("\nratio ours / fprintf+fflush (records per second; goal at least 0.7):\n");
    for (const char *threads : {"real_time/threads:1", "real_time/threads:4"}) {
      double ours = find(std::string("BM_Logger/") + threads);
      double peer = find(std::string("BM_FprintfFflush/") + threads);
      if (ours > 0 && peer > 0) printf("  %-22s %6.2f\n", threads, peer / ours);
    }
  }

 private:
  // The median of repeated runs when there are repetitions, else the run.
  double find(const std::string &name) const {
    auto it = times_.find(name + "_median");
    if (it == times_.end()) it = times_.find(name);
    return it == times_.end() ? -1 : it->second;
  }
  std::map<std::string, double> times_;
};

}  // namespace

BENCHMARK(BM_Logger)->Setup(setUpLogger)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_FprintfFflush)->Setup(setUpPeer)->Threads(1)->Threads(4)->UseRealTime();

int main(int argc, char **argv) {
  fs::create_directories(kDir);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (g_peer != nullptr) fclose(g_peer);
  LogConfig off = {nullptr, nullptr, nullptr, 0, 0xFFFFFFFFu};
  Log_config(&off, nullptr);
  fs::remove_all(kDir);
  return 0;
}
