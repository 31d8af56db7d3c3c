// SAF SDK benchmarks, each beside its peer measured in the same run:
//   StoreWrite_Ours       Store_write of the user-data store (a temporary
//                         file beside it, flushed to the disk, renamed over
//                         the old one)
//   StoreWrite_Plain      one open/write/close of the same bytes
//   StoreWrite_PlainSync  the same with an fsync before the close
// The ratios are printed after the table.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "ratio_reporter.h"
#include "tool/store.h"

namespace {

namespace fs = std::filesystem;

constexpr char kSerial[] = "KS00000000000001";
constexpr char kApp[] = "DaxKmsApp";

/* The run's temporary data directory, made on first use. */
const fs::path &dataDir() {
  static fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "saf-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::exit(1);
    return fs::path(tmpl);
  }();
  return dir;
}

void prepareStore() {
  if (!Store_open(dataDir().c_str())) std::exit(1);
  store.token_time = 1700000000;
  store.token_validity = 7200;
  store.key_position = 4096;
  store.key_remainder = 1044480;
  for (size_t i = 0; i < sizeof store.token_hash; ++i) store.token_hash[i] = static_cast<uint8_t>(i * 7);
}

/* The bytes Store_write puts into the file. */
std::string storeText() {
  prepareStore();
  if (!Store_write(kSerial, kApp)) std::exit(1);
  std::ifstream in(dataDir() / "user_data.json", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void BM_StoreWrite_Ours(benchmark::State &state) {
  prepareStore();
  for (auto _ : state) {
    if (!Store_write(kSerial, kApp)) state.SkipWithError("Store_write failed");
  }
}
BENCHMARK(BM_StoreWrite_Ours)->Unit(benchmark::kMicrosecond);

void plainWrite(benchmark::State &state, bool sync) {
  const std::string text = storeText();
  const std::string path = (dataDir() / "plain.json").string();
  for (auto _ : state) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (sync && ok) ok = fsync(fd) == 0;
    if (fd >= 0) close(fd);
    if (!ok) state.SkipWithError("write failed");
  }
}

void BM_StoreWrite_Plain(benchmark::State &state) { plainWrite(state, false); }
BENCHMARK(BM_StoreWrite_Plain)->Unit(benchmark::kMicrosecond);

void BM_StoreWrite_PlainSync(benchmark::State &state) { plainWrite(state, true); }
BENCHMARK(BM_StoreWrite_PlainSync)->Unit(benchmark::kMicrosecond);

void printRatios(const kelvo_bench::RatioReporter &reporter) {
  using kelvo_bench::Compare;
  kelvo_bench::printRatios(reporter, {"Store_write / one open, write and close of the same bytes (time; report)",
                                      Compare::kTime,
                                      {
                                          {"Store_write, plain peer", "BM_StoreWrite_Ours", "BM_StoreWrite_Plain"},
                                          {"Store_write, peer with fsync", "BM_StoreWrite_Ours",
                                           "BM_StoreWrite_PlainSync"},
                                      }});
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  kelvo_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printRatios(reporter);
  benchmark::Shutdown();
  Store_forget();
  std::error_code ec;
  fs::remove_all(dataDir(), ec);
  return 0;
}
