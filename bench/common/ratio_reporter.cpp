/*
 * Records each benchmark's real time in seconds as Google Benchmark reports it, then prints lines
 * that compare two named benchmarks as a ratio checked against a target. RatioReporter sits in
 * front of the console reporter: ReportRuns stores one time per plain name, preferring a median
 * aggregate over single iterations, and seconds() answers -1 for an unknown or failed name. The
 * formatting helpers build headings, the two sides, the ratio and a verdict. printRatios reads the
 * stored times, so it belongs after the benchmarks have run.
 */
#include "ratio_reporter.h"

#include <unistd.h>

#include <cstdio>

namespace kelvo_bench {

namespace {

// Joins the function name with any non-empty args and threads parts by "/", leaving out the rest
// of the run name, so the repetitions of one benchmark share a key.
std::string plainName(const benchmark::BenchmarkName &n) {
  std::string name = n.function_name;
  if (!n.args.empty()) name += "/" + n.args;
  if (!n.threads.empty()) name += "/" + n.threads;
  return name;
}

}  // namespace

// Colour only when stdout is a terminal, so piped or redirected output stays plain text.
RatioReporter::RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

void RatioReporter::ReportRuns(const std::vector<Run> &runs) {
  for (const Run &run : runs) {
    const std::string name = plainName(run.run_name);
    // The time is in the run's own unit; seconds make runs of different
    // units comparable.
    const double s = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
    // A failed run stores -1, which printRatios treats like a missing time.
    if (run.error_occurred) {
      seconds_[name] = -1;
    } else if (run.run_type == Run::RT_Iteration) {
      // Skips runs with no iterations, and never overwrites a median already stored for the name;
      // repeated iteration runs keep only the last time.
      if (run.iterations > 0 && !medians_.count(name)) seconds_[name] = s;
    } else if (run.aggregate_name == "median") {
      seconds_[name] = s;
      medians_.insert(name);
    }
  }
  ConsoleReporter::ReportRuns(runs);
}

double RatioReporter::seconds(const std::string &name) const {
  auto it = seconds_.find(name);
  return it == seconds_.end() ? -1 : it->second;
}

// Picks the first unit the value is below, e.g. 0.0025 s gives 2.5 ms and 2e-7 s gives 200 ns; one
// second or more prints in s.
std::string formatTime(double s) {
  struct Unit {
    double scale;
    const char *name;
  };
  static const Unit units[] = {{1e-6, "ns"}, {1e-3, "us"}, {1, "ms"}};
  char text[32];
  for (const Unit &u : units)
    if (s < u.scale) {
      std::snprintf(text, sizeof text, "%.4g %s", s / u.scale * 1e3, u.name);
      return text;
    }
  std::snprintf(text, sizeof text, "%.4g s", s);
  return text;
}

std::string better(Compare compare) { return compare == Compare::kThroughput ? "higher is better" : "lower is better"; }

std::string divides(Compare compare, const std::string &oursName, const std::string &peerName) {
  const bool ourPair = oursName == "ours" && peerName == "peer";
  switch (compare) {
    case Compare::kTime: return ourPair ? "our time / the peer's time" : "time " + oursName + " / time " + peerName;
    case Compare::kThroughput:
      return ourPair ? "the peer's time / our time, that is our throughput / the peer's"
                     : "time " + peerName + " / time " + oursName + ", that is throughput " + oursName +
                           " / throughput " + peerName;
    case Compare::kSize: return ourPair ? "our size / the peer's size" : "size " + oursName + " / size " + peerName;
  }
  return "";
}

std::string direction(Compare compare) { return divides(compare) + ": " + better(compare); }

std::string verdict(Compare compare, Target target, double ratio) {
  // A goal of zero or less means the line is only a figure, with no pass or fail.
  if (target.goal <= 0) return "no target (a figure)";
  const bool lowerIsBetter = compare != Compare::kThroughput;
  // Targets are inclusive: a time ratio of exactly 1.5 under a goal of 1.5 is met.
  const bool met = lowerIsBetter ? ratio <= target.goal : ratio >= target.goal;
  char text[64];
  std::snprintf(text, sizeof text, "target %s %g: %s", lowerIsBetter ? "at most" : "at least", target.goal,
                met ? "met" : "MISSED");
  return text;
}

void printRatioHeading(const std::string &heading, Compare compare) {
  printRatioHeading(heading, divides(compare), compare);
}

void printRatioHeading(const std::string &heading, const std::string &what, Compare compare) {
  std::printf("\n%s (%s: %s)\n", heading.c_str(), what.c_str(), better(compare).c_str());
}

void printRatioLine(const std::string &label, const Side &over, const Side &under, double ratio, Compare compare,
                    Target target) {
  char sides[128];
  std::snprintf(sides, sizeof sides, "%s %10s / %s %10s =", over.name.c_str(), over.figure.c_str(), under.name.c_str(),
                under.figure.c_str());
  std::printf("  %-40s %-36s %6.2f  %s\n", label.c_str(), sides, ratio, verdict(compare, target, ratio).c_str());
}

void printTimeRatioLine(const std::string &label, double ours, double peer, Compare compare, Target target,
                        const std::string &oursName, const std::string &peerName) {
  const Side us{oursName, formatTime(ours)}, them{peerName, formatTime(peer)};
  // For throughput the peer's time goes on top, so a higher ratio is better: ours 2 ms against the
  // peer's 3 ms gives 1.50.
  if (compare == Compare::kThroughput)
    printRatioLine(label, them, us, peer / ours, compare, target);
  else
    printRatioLine(label, us, them, ours / peer, compare, target);
}

void printFigureHeading(const std::string &heading, const std::string &unit) {
  std::printf("\n%s (%s: lower is better)\n", heading.c_str(), unit.c_str());
}

void printFigureLine(const std::string &label, const std::string &detail, double figure, Target bound) {
  std::printf("  %-40s %-34s %6.2f  %s\n", label.c_str(), detail.c_str(), figure,
              verdict(Compare::kSize, bound, figure).c_str());
}

void printRatios(const RatioReporter &reporter, const RatioSection &section) {
  bool headed = false;
  for (const RatioPair &p : section.pairs) {
    const double ours = reporter.seconds(p.ours), peer = reporter.seconds(p.peer);
    // Pairs lacking either time are dropped; the heading prints only before the first line shown,
    // so a section with no usable pair prints nothing.
    if (ours <= 0 || peer <= 0) continue;
    if (!headed) printRatioHeading(section.heading, section.compare);
    headed = true;
    // A pair's own target, when set, takes the place of the section's.
    printTimeRatioLine(p.label, ours, peer, section.compare, p.target.value_or(section.target));
  }
  std::fflush(stdout);
}

}  // namespace kelvo_bench
