// The console table of Google Benchmark, plus the time of every run kept for
// the ratio lines each benchmark program prints after the table: ours against
// a peer measured in the same run, with both sides shown.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace kelvo_bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal, so that a saved run reads as plain text.
  RatioReporter();
  void ReportRuns(const std::vector<Run> &runs) override;

  // Seconds per iteration of the run called `name`: the function name, then
  // "/<args>" and "/threads:<n>" when the run has them ("BM_Sm3_Ours/64",
  // "BM_Logger/threads:4"), without the decorations that only say how it was
  // run (min time, iterations, repetitions, real time). With repetitions it is
  // their median. Negative when the run is missing or failed.
  double seconds(const std::string &name) const;

 private:
  std::map<std::string, double> seconds_;
  std::set<std::string> medians_;  // names whose time is a median already
};

// Which way a ratio is taken. kTime: our time over the peer's (below 1 means
// ours is faster). kThroughput: our throughput over the peer's, that is the
// peer's time over ours (above 1 means ours is faster).
enum class Compare { kTime, kThroughput };

struct RatioPair {
  std::string label;
  std::string ours;  // run names as seconds() takes them
  std::string peer;
};

struct RatioSection {
  std::string heading;  // says what is compared, which way, and the goal
  Compare compare;
  std::vector<RatioPair> pairs;
};

// Prints the section's heading and one line per pair whose two runs are
// both there: the label, both times per iteration and the ratio. A section
// with no such pair (filtered out) prints nothing.
void printRatios(const RatioReporter &reporter, const RatioSection &section);

}  // namespace kelvo_bench
