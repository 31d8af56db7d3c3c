// The common library against the standard library, measured in the same
// run: its containers and handle table against the standard containers, and
// its logger writing to a file from 1 and 4 threads against the same lines
// written with fprintf and an fflush per line (the logger flushes every
// record). The ratios are printed after the table.
//
// Run: mox_bench [--benchmark_repetitions=5] [google benchmark flags]
// (on a busy machine, repetitions make the ratios use medians)
#include <benchmark/benchmark.h>

#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "mox/common/lang/thread.h"
#include "mox/common/util/algo.h"
#include "mox/common/util/handle_table.h"
#include "mox/common/util/hash_table.h"
#include "mox/common/util/log_manager.h"
#include "mox/common/util/tree_impl.h"
#include "ratio_reporter.h"

namespace fs = std::filesystem;

namespace {

// Every container benchmark inserts or looks up this many keys per iteration, and counts them as
// its items.
constexpr size_t kKeys = 1000000;

const std::vector<uint64_t> &keys() {
  // Built once on first use from a fixed seed, so every container and every run sees the same keys
  // in the same order.
  static const std::vector<uint64_t> k = [] {
    std::vector<uint64_t> v(kKeys);
    std::mt19937_64 rng(2026);
    for (uint64_t &x : v) x = rng();
    return v;
  }();
  return k;
}

/* The same keys in another order, for look-ups. */
const std::vector<uint64_t> &probes() {
  static const std::vector<uint64_t> p = [] {
    std::vector<uint64_t> v = keys();
    // A fixed shuffle, so look-ups do not walk the keys in insertion order.
    std::shuffle(v.begin(), v.end(), std::mt19937_64(7));
    return v;
  }();
  return p;
}

/* std::unordered_map over the same FNV-1a 64 hash that our table uses by
 * default: separates the cost of the hash from that of the table. */
struct Fnv1a {
  // Hashes the eight bytes of the key as it lies in memory.
  size_t operator()(uint64_t k) const { return Fnv1a_hash(&k, sizeof k); }
};

HashMap *buildHashMap() {
  HashMap *m = HashMap_new(8, 8, nullptr, nullptr);
  // Filled in keys() order, the same order the standard containers get; the caller frees it.
  for (uint64_t k : keys()) HashMap_add(m, &k, &k);
  return m;
}

Map *buildMap() {
  Map *m = Map_new(8, 8, u64comp());
  for (uint64_t k : keys()) Map_add(m, true, &k, &k);
  return m;
}

template <typename M>
void stdInsert(benchmark::State &state) {
  for (auto _ : state) {
    // A new container per iteration, so each iteration times a million inserts into an empty one.
    auto m = std::make_unique<M>();
    for (uint64_t k : keys()) m->emplace(k, k);
    benchmark::DoNotOptimize(m.get());
    state.PauseTiming();
    m.reset();  // freed outside the timing, as ours
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kKeys));
}

template <typename M>
void stdFind(benchmark::State &state) {
  M m;
  for (uint64_t k : keys()) m.emplace(k, k);
  for (auto _ : state) {
    uint64_t sum = 0;
    // Every probe is a key that was inserted, so find always hits. The sum keeps the look-ups from
    // being optimised away.
    for (uint64_t k : probes()) sum += m.find(k)->second;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kKeys));
}

void BM_HashMapInsert(benchmark::State &state) {
  for (auto _ : state) {
    // Building is timed and freeing is not, the same split stdInsert makes.
    HashMap *m = buildHashMap();
    benchmark::DoNotOptimize(m);
    state.PauseTiming();
    HashMap_free(m);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kKeys));
}

void BM_StdUnorderedMapInsert(benchmark::State &state) { stdInsert<std::unordered_map<uint64_t, uint64_t>>(state); }

void BM_StdUnorderedMapFnvInsert(benchmark::State &state) {
  stdInsert<std::unordered_map<uint64_t, uint64_t, Fnv1a>>(state);
}
void BM_StdUnorderedMapFnvFind(benchmark::State &state) {
  stdFind<std::unordered_map<uint64_t, uint64_t, Fnv1a>>(state);
}

void BM_HashMapFind(benchmark::State &state) {
  // Built before the loop, so only the million look-ups are timed.
  HashMap *m = buildHashMap();
  for (auto _ : state) {
    uint64_t sum = 0;
    for (uint64_t k : probes()) sum += *static_cast<uint64_t *>(HashIter_value(HashMap_find(m, &k)));
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kKeys));
  HashMap_free(m);
}

void BM_StdUnorderedMapFind(benchmark::State &state) { stdFind<std::unordered_map<uint64_t, uint64_t>>(state); }

void BM_MapInsert(benchmark::State &state) {
  for (auto _ : state) {
    Map *m = buildMap();
    benchmark::DoNotOptimize(m);
    state.PauseTiming();
    Map_free(m);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kKeys));
}

void BM_StdMapInsert(benchmark::State &state) { stdInsert<std::map<uint64_t, uint64_t>>(state); }

void BM_MapFind(benchmark::State &state) {
  Map *m = buildMap();
  for (auto _ : state) {
    uint64_t sum = 0;
    for (uint64_t k : probes()) sum += *static_cast<uint64_t *>(Map_get(m, &k));
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kKeys));
  Map_free(m);
}

void BM_StdMapFind(benchmark::State &state) { stdFind<std::map<uint64_t, uint64_t>>(state); }

/* Handles: issue one, look it up, close it; from one or eight threads on
 * the library's table. The peer is a std::unordered_map of ids behind a
 * std::mutex doing the same three steps. */
int g_value = 1;

void BM_HandleIssueLookUpClose(benchmark::State &state) {
  for (auto _ : state) {
    // All three steps are timed in every iteration; with threads:8 each of the eight threads runs
    // this loop.
    Handle h = Handle_new(&g_value, nullptr, nullptr, 1);
    benchmark::DoNotOptimize(Handle_value(h, 1));
    Handle_close(h);
  }
  state.SetItemsProcessed(state.iterations());
}

// Shared by every thread of the peer; the counter, bumped under the lock, gives each issue an id
// that no other thread holds.
std::mutex g_std_mutex;
std::unordered_map<uint64_t, void *> g_std_table;
uint64_t g_std_next = 0;

void BM_StdLockedMapIssueLookUpClose(benchmark::State &state) {
  for (auto _ : state) {
    uint64_t id;
    {
      // Each step takes the lock on its own, as three separate calls on a shared table would.
      std::lock_guard<std::mutex> lock(g_std_mutex);
      id = ++g_std_next;
      g_std_table.emplace(id, &g_value);
    }
    {
      std::lock_guard<std::mutex> lock(g_std_mutex);
      benchmark::DoNotOptimize(g_std_table.find(id)->second);
    }
    {
      std::lock_guard<std::mutex> lock(g_std_mutex);
      g_std_table.erase(id);
    }
  }
  state.SetItemsProcessed(state.iterations());
}

/* The logger on a file of its own, rolled over at 64 MiB with one finished
 * file kept, so the disk use stays bounded however long the run. The peer
 * writes the same line as the logger's default template, by hand. */
const fs::path kLogDir = fs::temp_directory_path() / ("mox-log-bench-" + std::to_string(getpid()));
// The same 100-byte payload ends every record on both sides.
const std::string kPayload(100, 'p');
FILE *g_peer = nullptr;

void setUpLogger(const benchmark::State &) {
  // Static, so the path string outlives the configuration that points at it across runs.
  static const std::string path = (kLogDir / "bench.log").string();
  static const LogManagerConfig retention = {64 << 20, 1, -1, -1, nullptr, nullptr};
  fs::create_directories(kLogDir);
  LogConfig config = {"bench", nullptr, path.c_str(), LOG_ERROR, LOG_INFO};
  // A logger that cannot be configured ends the program rather than timing nothing.
  if (!Log_config(&config, &retention)) std::abort();
}

void setUpPeer(const benchmark::State &) {
  fs::create_directories(kLogDir);
  // Setup runs before each run (threads:1, then threads:4), so the file from the previous run is
  // closed before it is reopened.
  if (g_peer != nullptr) fclose(g_peer);
  g_peer = fopen((kLogDir / "peer.log").c_str(), "w");  // a new run starts empty
  if (g_peer == nullptr) std::abort();
}

void BM_Logger(benchmark::State &state) {
  int i = 0;
  // i is local to each thread's call, so records are numbered per thread.
  for (auto _ : state) Log_log(LOG_INFO, __FILE__, __LINE__, __func__, "record %d %s", i++, kPayload.c_str());
  state.SetItemsProcessed(state.iterations());
}

void BM_FprintfFflush(benchmark::State &state) {
  // Only the part of __FILE__ after its last slash goes into the line.
  const char *file = strrchr(__FILE__, '/') + 1;
  // Process and thread ids are read once, outside the loop; only the time is taken per record.
  unsigned long pid = static_cast<unsigned long>(Process_currentId());
  unsigned long tid = static_cast<unsigned long>(Thread_currentId());
  int i = 0;
  for (auto _ : state) {
    struct timeval tv;
    // Each record reads and breaks down the clock inside the timing, since every line carries its
    // own time.
    gettimeofday(&tv, nullptr);
    struct tm t;
    localtime_r(&tv.tv_sec, &t);
    fprintf(g_peer, "%04d-%02d-%02d %02d:%02d:%02d.%03d [bench] [info] [%lu] [%lu] %s:%d %s record %d %s\n",
            t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
            static_cast<int>(tv.tv_usec / 1000), pid, tid, file, __LINE__, __func__, i++, kPayload.c_str());
    // One flush per line, so both sides pay for pushing out each record.
    fflush(g_peer);
  }
  state.SetItemsProcessed(state.iterations());
}

void printRatios(const kelvo_bench::RatioReporter &reporter) {
  using kelvo_bench::Compare;
  using kelvo_bench::target;
  // Time ratios held to at most 1.5: 120 ms of ours against 100 ms of the standard container is
  // 1.2, met.
  kelvo_bench::printRatios(reporter,
                           {"ours / the standard container",
                            Compare::kTime,
                            target(1.5),
                            {
                                {"HashMap insert", "BM_HashMapInsert", "BM_StdUnorderedMapInsert"},
                                {"HashMap find", "BM_HashMapFind", "BM_StdUnorderedMapFind"},
                                {"HashMap insert (peer on FNV-1a)", "BM_HashMapInsert", "BM_StdUnorderedMapFnvInsert"},
                                {"HashMap find (peer on FNV-1a)", "BM_HashMapFind", "BM_StdUnorderedMapFnvFind"},
                                {"Map insert", "BM_MapInsert", "BM_StdMapInsert"},
                                {"Map find", "BM_MapFind", "BM_StdMapFind"},
                                {"handle issue+look-up+close, 1 thread", "BM_HandleIssueLookUpClose/threads:1",
                                 "BM_StdLockedMapIssueLookUpClose/threads:1"},
                                {"handle issue+look-up+close, 8 threads", "BM_HandleIssueLookUpClose/threads:8",
                                 "BM_StdLockedMapIssueLookUpClose/threads:8"},
                            }});
  // Throughput ratios held to at least 0.7, taken as the peer's time over ours: 1.0 µs of ours
  // against 0.8 µs of fprintf gives 0.8, met.
  kelvo_bench::printRatios(reporter, {"logger / fprintf+fflush per record",
                                      Compare::kThroughput,
                                      target(0.7),
                                      {
                                          {"logger, 1 thread", "BM_Logger/threads:1", "BM_FprintfFflush/threads:1"},
                                          {"logger, 4 threads", "BM_Logger/threads:4", "BM_FprintfFflush/threads:4"},
                                      }});
}

}  // namespace

// Three fixed iterations shown in milliseconds, since one iteration handles a million keys.
BENCHMARK(BM_HashMapInsert)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_StdUnorderedMapInsert)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_StdUnorderedMapFnvInsert)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_StdUnorderedMapFnvFind)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_HashMapFind)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_StdUnorderedMapFind)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_MapInsert)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_StdMapInsert)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_MapFind)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_StdMapFind)->Unit(benchmark::kMillisecond)->Iterations(3);
// Wall-clock time, so the time threads spend waiting on each other counts.
BENCHMARK(BM_HandleIssueLookUpClose)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_StdLockedMapIssueLookUpClose)->Threads(1)->Threads(8)->UseRealTime();
// Setup readies each side's file before each run; the runs are named "/threads:1" and
// "/threads:4", as the ratio pairs spell them.
BENCHMARK(BM_Logger)->Setup(setUpLogger)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_FprintfFflush)->Setup(setUpPeer)->Threads(1)->Threads(4)->UseRealTime();

int main(int argc, char **argv) {
  // Plain Initialize: repetitions are not interleaved unless the command line asks for it.
  benchmark::Initialize(&argc, argv);
  kelvo_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printRatios(reporter);
  benchmark::Shutdown();
  // The peer's file stays open across runs, so it is closed only after the last one.
  if (g_peer != nullptr) fclose(g_peer);
  LogConfig off = {nullptr, nullptr, nullptr, 0, 0xFFFFFFFFu};
  // The logger is configured with no name and no path before its directory is removed.
  Log_config(&off, nullptr);
  // Removes both log files and the per-process directory that holds them.
  fs::remove_all(kLogDir);
  return 0;
}
