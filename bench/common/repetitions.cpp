#include "repetitions.h"

#include <algorithm>
#include <numeric>

namespace kelvo_bench {

void initializeInterleaved(int *argc, char **argv) {
  std::vector<char *> args(argv, argv + *argc);
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  // Initialize leaves what it did not take (the program's own flags) at the
  // front; hand those back in the caller's argv.
  for (int i = 0; i < count; ++i) argv[i] = args[static_cast<size_t>(i)];
  argv[count] = nullptr;
  *argc = count;
}

double median(std::vector<double> samples) {
  if (samples.empty()) return 0;
  const auto middle = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
  std::nth_element(samples.begin(), middle, samples.end());
  return *middle;
}

double Samples::median(const std::string &key) const {
  auto it = samples_.find(key);
  return it == samples_.end() ? 0 : kelvo_bench::median(it->second);
}

double Samples::mean(const std::string &key) const {
  auto it = samples_.find(key);
  if (it == samples_.end() || it->second.empty()) return 0;
  return std::accumulate(it->second.begin(), it->second.end(), 0.0) / static_cast<double>(it->second.size());
}

size_t Samples::count(const std::string &key) const {
  auto it = samples_.find(key);
  return it == samples_.end() ? 0 : it->second.size();
}

}  // namespace kelvo_bench
