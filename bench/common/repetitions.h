// How the benchmark programs repeat what they measure, so that a ratio of
// ours over a peer's is not the drift of a busy machine between the two:
//
// - interleaving: with repetitions, every repetition of every benchmark
//   runs in a random order across the benchmarks, so that load that comes
//   and goes falls on both sides of a ratio alike;
// - warm-up: the first call of a run (a first connection, a first read of a
//   device, a web process starting) is made untimed;
// - medians: a time of several repetitions is their median (the reporter
//   takes it), and samples timed by hand are reduced the same way.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace kelvo_bench {

// benchmark::Initialize with the repetitions interleaved, unless the
// command line says otherwise (a flag given there comes later and wins).
void initializeInterleaved(int *argc, char **argv);

// A benchmark measured as `repetitions` repetitions of `iterations` each
// and reported as their aggregates only; the ratio lines take the median.
// For Apply: BENCHMARK(BM_x)->Apply(repeat<Repeats{8, 3}>).
struct Repeats {
  int iterations;
  int repetitions;
};
template <Repeats R>
void repeat(benchmark::internal::Benchmark *b) {
  b->Iterations(R.iterations)->Repetitions(R.repetitions)->ReportAggregatesOnly(true);
}

// Runs `step` once untimed as the warm-up, then once per iteration timed,
// with `tidy` after each timed step outside the timing (removing what the
// step made).
template <typename Step, typename Tidy>
void warmThenTime(benchmark::State &state, Step step, Tidy tidy) {
  step();
  tidy();
  for (auto _ : state) {
    step();
    state.PauseTiming();
    tidy();
    state.ResumeTiming();
  }
}

// Seconds (or counts) taken by hand, by key, over every iteration and every
// repetition of a run: for measurements one benchmark makes of several
// things in turn, where the reporter sees only their total.
class Samples {
 public:
  void add(const std::string &key, double value) { samples_[key].push_back(value); }
  // The middle sample, the upper of the two middle ones of an even count;
  // 0 for none.
  double median(const std::string &key) const;
  double mean(const std::string &key) const;
  size_t count(const std::string &key) const;
  bool empty() const { return samples_.empty(); }

 private:
  std::map<std::string, std::vector<double>> samples_;
};

// Several sides measured by hand in turn within one iteration of a
// benchmark: each turn first readies its side (`ready`, untimed), makes one
// untimed `step` as the warm-up, then times `runs` steps one by one into
// `samples` under `key`. Returns the seconds of the timed steps together,
// or a negative value when `ready` or a step failed.
template <typename Ready, typename Step>
double timeTurn(Samples &samples, const std::string &key, int runs, Ready ready, Step step) {
  using Clock = std::chrono::steady_clock;
  if (!ready() || !step()) return -1;
  double total = 0;
  for (int i = 0; i < runs; ++i) {
    const Clock::time_point begin = Clock::now();
    const bool ok = step();
    const double took = std::chrono::duration<double>(Clock::now() - begin).count();
    if (!ok) return -1;
    samples.add(key, took);
    total += took;
  }
  return total;
}

}  // namespace kelvo_bench
