/*
 * Starts the benchmark library with interleaved repetitions and reduces hand-timed samples to a
 * median, a mean or a count. Each of these gives 0 for a key that was never added.
 */
#include "repetitions.h"

#include <algorithm>
#include <numeric>

namespace kelvo_bench {

void initializeInterleaved(int *argc, char **argv) {
  std::vector<char *> args(argv, argv + *argc);
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  // The flag goes right after the program name, so the same flag given on the command line comes
  // later, is parsed later and wins.
  args.insert(args.begin() + 1, interleave);
  int count = static_cast<int>(args.size());
  // Keeps the argv-style null terminator after the last argument; count does not include it.
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  // Initialize leaves what it did not take (the program's own flags) at the
  // front; hand those back in the caller's argv.
  for (int i = 0; i < count; ++i) argv[i] = args[static_cast<size_t>(i)];
  // Initialize removes the inserted flag along with every other flag it recognises, so count is at
  // most the original argc and this terminator stays within the caller's array.
  argv[count] = nullptr;
  *argc = count;
}

double Samples::median(const std::string &key) const {
  auto it = samples_.find(key);
  if (it == samples_.end() || it->second.empty()) return 0;
  std::vector<double> sorted = it->second;
  // For n samples the middle index is n/2: of [1,2,3,4] it is index 2, the upper middle value 3.
  // nth_element reorders only the copy, never the stored samples.
  const auto middle = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2);
  std::nth_element(sorted.begin(), middle, sorted.end());
  return *middle;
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
