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

void printRatios(const RatioReporter &reporter, const RatioSection &section) {
  bool headed = false;
  for (const RatioPair &p : section.pairs) {
    const double ours = reporter.seconds(p.ours), peer = reporter.seconds(p.peer);
    if (ours <= 0 || peer <= 0) continue;
    if (!headed) std::printf("\n%s\n", section.heading.c_str());
    headed = true;
    const double ratio = section.compare == Compare::kTime ? ours / peer : peer / ours;
    std::printf("  %-40s ours %10s  peer %10s  %6.2f\n", p.label.c_str(), formatTime(ours).c_str(),
                formatTime(peer).c_str(), ratio);
  }
  std::fflush(stdout);
}

}  // namespace kelvo_bench
