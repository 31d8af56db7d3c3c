#include "ratio_reporter.h"

#include <unistd.h>

#include <cstdio>

namespace kelvo_bench {

namespace {

std::string plainName(const benchmark::BenchmarkName &n) {
  std::string name = n.function_name;
  if (!n.args.empty()) name += "/" + n.args;
  if (!n.threads.empty()) name += "/" + n.threads;
  return name;
}

// A time in seconds with a unit that keeps three or four digits.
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

}  // namespace

RatioReporter::RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

void RatioReporter::ReportRuns(const std::vector<Run> &runs) {
  for (const Run &run : runs) {
    const std::string name = plainName(run.run_name);
    // The time is in the run's own unit; seconds make runs of different
    // units comparable.
    const double s = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
    if (run.error_occurred) {
      seconds_[name] = -1;
    } else if (run.run_type == Run::RT_Iteration) {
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

std::string direction(Compare compare) {
  switch (compare) {
    case Compare::kTime: return "time, ours / peer: lower is better";
    case Compare::kThroughput: return "throughput, ours / peer: higher is better";
    case Compare::kSize: return "size, ours / peer: lower is better";
  }
  return "";
}

std::string verdict(Compare compare, Target target, double ratio) {
  if (target.goal <= 0) return "no target (a figure)";
  const bool lowerIsBetter = compare != Compare::kThroughput;
  const bool met = lowerIsBetter ? ratio <= target.goal : ratio >= target.goal;
  char text[64];
  std::snprintf(text, sizeof text, "target %s %g: %s", lowerIsBetter ? "at most" : "at least", target.goal,
                met ? "met" : "MISSED");
  return text;
}

void printRatioHeading(const std::string &heading, Compare compare) {
  std::printf("\n%s (%s)\n", heading.c_str(), direction(compare).c_str());
}

void printRatioLine(const std::string &label, const std::string &ours, const std::string &peer, double ratio,
                    Compare compare, Target target) {
  std::string sides;
  if (!ours.empty()) sides += "ours " + ours;
  if (!peer.empty()) sides += (sides.empty() ? "" : "  ") + ("peer " + peer);
  std::printf("  %-40s %-34s %6.2f  %s\n", label.c_str(), sides.c_str(), ratio,
              verdict(compare, target, ratio).c_str());
}

void printTimeRatioLine(const std::string &label, double ours, double peer, Compare compare, Target target) {
  char oursText[24], peerText[24];
  std::snprintf(oursText, sizeof oursText, "%10s", formatTime(ours).c_str());
  std::snprintf(peerText, sizeof peerText, "%10s", formatTime(peer).c_str());
  const double ratio = compare == Compare::kThroughput ? peer / ours : ours / peer;
  printRatioLine(label, oursText, peerText, ratio, compare, target);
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
    if (ours <= 0 || peer <= 0) continue;
    if (!headed) printRatioHeading(section.heading, section.compare);
    headed = true;
    printTimeRatioLine(p.label, ours, peer, section.compare, p.target.value_or(section.target));
  }
  std::fflush(stdout);
}

}  // namespace kelvo_bench
