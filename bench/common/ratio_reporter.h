// The console table of Google Benchmark, plus the time of every run kept for
// the ratio lines each benchmark program prints after the table: ours against
// a peer measured in the same run, each line showing the division it makes
// ("peer 1.1 ms / ours 1.2 ms = 0.92"), which way is better and whether the
// ratio meets its target.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <optional>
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

// Which way a ratio is taken, and so which way is better.
//   kTime        our time over the peer's: lower is better
//   kThroughput  our throughput over the peer's, that is the peer's time
//                over ours: higher is better
//   kSize        our size (memory, bytes) over the peer's: lower is better
enum class Compare { kTime, kThroughput, kSize };

// The goal a ratio is held to: at most `goal` where lower is better, at
// least `goal` where higher is better. A goal of 0 is no target: the ratio
// is a figure to report.
struct Target {
  double goal = 0;
};
inline constexpr Target kNoTarget{};
constexpr Target target(double goal) { return Target{goal}; }

struct RatioPair {
  std::string label;
  std::string ours;  // run names as seconds() takes them
  std::string peer;
  std::optional<Target> target = std::nullopt;  // this line's own, else the section's
};

struct RatioSection {
  std::string heading;  // what is compared with what
  Compare compare;
  Target target;
  std::vector<RatioPair> pairs;
};

// One side of a ratio as its line prints it: whose it is ("ours", "peer",
// "1 GiB") and what was measured, in its unit ("1.25 ms", "5120 KiB").
struct Side {
  std::string name;
  std::string figure;
};

// "lower is better" or "higher is better".
std::string better(Compare compare);
// What the ratio of a pair of times (or sizes) divides, in the units its
// lines print: "our time / the peer's time", and the like; with sides named
// otherwise, "time at 50 % / time at 1 %".
std::string divides(Compare compare, const std::string &oursName = "ours", const std::string &peerName = "peer");
// divides() and which way is better: "our time / the peer's time: lower is
// better".
std::string direction(Compare compare);
// "target at most 1.2: met", "target at least 0.8: MISSED", "no target (a figure)".
std::string verdict(Compare compare, Target target, double ratio);
// The heading of a group of ratio lines of ours against a peer, with
// direction(compare); or, for lines whose sides are something else, with
// `what` (what over what) and which way is better.
void printRatioHeading(const std::string &heading, Compare compare);
void printRatioHeading(const std::string &heading, const std::string &what, Compare compare);
// One ratio line: the label, "<over> / <under> = <ratio>" with both sides as
// they were measured, and its verdict. The caller divides.
void printRatioLine(const std::string &label, const Side &over, const Side &under, double ratio, Compare compare,
                    Target target);
// The same from two times in seconds; the ratio is taken as `compare` says
// (the peer's time over ours for a throughput), and the line shows it so.
void printTimeRatioLine(const std::string &label, double ours, double peer, Compare compare, Target target,
                        const std::string &oursName = "ours", const std::string &peerName = "peer");
// A time in seconds with a unit that keeps three or four digits ("182.4 ms").
std::string formatTime(double seconds);

// Figures held to a bound of their own rather than to a peer (a time per MiB
// of offset, a growth of memory): lower is better. The heading says what the
// figures count ("ms per MiB of offset"); each line gives the label, what
// the figure was made from (`detail`, may be empty), the figure and its
// verdict against the bound.
void printFigureHeading(const std::string &heading, const std::string &unit);
void printFigureLine(const std::string &label, const std::string &detail, double figure, Target bound);

// Prints the section's heading and one line per pair whose two runs are
// both there: the label, both times per iteration divided as the ratio
// divides them, the ratio and whether it meets the target. A section with
// no such pair (filtered out) prints nothing.
void printRatios(const RatioReporter &reporter, const RatioSection &section);

}  // namespace kelvo_bench
