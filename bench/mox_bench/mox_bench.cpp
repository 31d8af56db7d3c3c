// The common library's containers and handle table against the standard
// containers, measured in the same run; ratios are printed at the end
// (ours / standard: below 1 means ours is faster).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "mox/common/util/algo.h"
#include "mox/common/util/handle_table.h"
#include "mox/common/util/hash_table.h"
#include "mox/common/util/tree_impl.h"

namespace {

constexpr size_t kKeys = 1000000;

const std::vector<uint64_t> &keys() {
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
    std::shuffle(v.begin(), v.end(), std::mt19937_64(7));
    return v;
  }();
  return p;
}

/* std::unordered_map over the same FNV-1a 64 hash that our table uses by
 * default: separates the cost of the hash from that of the table. */
struct Fnv1a {
  size_t operator()(uint64_t k) const { return Fnv1a_hash(&k, sizeof k); }
};

HashMap *buildHashMap() {
  HashMap *m = HashMap_new(8, 8, nullptr, nullptr);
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
    for (uint64_t k : probes()) sum += m.find(k)->second;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kKeys));
}

void BM_HashMapInsert(benchmark::State &state) {
  for (auto _ : state) {
    HashMap *m = buildHashMap();
    benchmark::DoNotOptimize(m);
    state.PauseTiming();
    HashMap_free(m);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kKeys));
}

void BM_StdUnorderedMapInsert(benchmark::State &state) { stdInsert<std::unordered_map<uint64_t, uint64_t>>(state); }

void BM_StdUnorderedMapFnvInsert(benchmark::State &state) { stdInsert<std::unordered_map<uint64_t, uint64_t, Fnv1a>>(state); }
void BM_StdUnorderedMapFnvFind(benchmark::State &state) { stdFind<std::unordered_map<uint64_t, uint64_t, Fnv1a>>(state); }

void BM_HashMapFind(benchmark::State &state) {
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
    Handle h = Handle_new(&g_value, nullptr, nullptr, 1);
    benchmark::DoNotOptimize(Handle_value(h, 1));
    Handle_close(h);
  }
  state.SetItemsProcessed(state.iterations());
}

std::mutex g_std_mutex;
std::unordered_map<uint64_t, void *> g_std_table;
uint64_t g_std_next = 0;

void BM_StdLockedMapIssueLookUpClose(benchmark::State &state) {
  for (auto _ : state) {
    uint64_t id;
    {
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

/* Records each run's time per iteration to print ratios at the end. */
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    const std::pair<const char *, const char *> pairs[] = {
        {"BM_HashMapInsert", "BM_StdUnorderedMapInsert"},
        {"BM_HashMapFind", "BM_StdUnorderedMapFind"},
        {"BM_HashMapInsert", "BM_StdUnorderedMapFnvInsert"},
        {"BM_HashMapFind", "BM_StdUnorderedMapFnvFind"},
        {"BM_MapInsert", "BM_StdMapInsert"},
        {"BM_MapFind", "BM_StdMapFind"},
        {"BM_HandleIssueLookUpClose/threads:1", "BM_StdLockedMapIssueLookUpClose/threads:1"},
        {"BM_HandleIssueLookUpClose/threads:8", "BM_StdLockedMapIssueLookUpClose/threads:8"},
    };
    printf("\nratio ours / standard (time per iteration; goal at most 1.5):\n");
    for (auto [ours, peer] : pairs) {
      auto a = find(ours), b = find(peer);
      if (a > 0 && b > 0) printf("  %-36s vs %-42s %6.2f\n", ours, peer, a / b);
    }
  }

 private:
  /* Time of the run named `name` once the decorations Google Benchmark adds
   * ("/iterations:3", "/real_time") are taken out. */
  double find(const std::string &name) const {
    for (const auto &[n, t] : times_)
      if (plain(n) == name) return t;
    return -1;
  }

  static std::string plain(std::string n) {
    for (const char *part : {"/iterations:3", "/real_time"}) {
      size_t at = n.find(part);
      if (at != std::string::npos) n.erase(at, strlen(part));
    }
    return n;
  }

  std::map<std::string, double> times_;
};

}  // namespace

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
BENCHMARK(BM_HandleIssueLookUpClose)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_StdLockedMapIssueLookUpClose)->Threads(1)->Threads(8)->UseRealTime();

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
