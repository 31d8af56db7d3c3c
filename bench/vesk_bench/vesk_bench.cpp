// Throughput of sealing and unsealing a 64 MiB file, against the limit set
// by the cryptography alone (SM4-CBC over the same bytes plus HMAC-SHA256
// over the cipher text, measured in the same run), and the peak memory of
// unsealing a 1 GiB container against a 1 MiB one.
//
// Run: vesk_bench [--no-rss] [google benchmark flags]
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "Sm4TestCipher.h"
#include "Vesk.h"
#include "child_peak.h"
#include "ratio_reporter.h"

using namespace orbelin;
namespace fs = std::filesystem;

namespace {

// Both files are 64 MiB (64 << 20 = 67,108,864 bytes). Every throughput figure below counts this
// many plain bytes per iteration, so the seal, unseal and limit rates are comparable.
constexpr size_t kFileSize = 64u << 20;
// Every Vesk::seal call here passes the same id, so containers differ only in their content and
// stored name.
const char* const kFileId = "3f2a9c1e-7b4d-4e8a-9f00-0123456789ab";

// Writes nothing; stands in for a destination when only memory is measured.
struct NullStream final : ByteStream {
  size_t read(std::span<uint8_t>) override { return 0; }
  void write(std::span<const uint8_t>) override {}
  void close() override {}
};

// Yields `size` pseudo-random bytes without holding them.
struct PatternStream final : ByteStream {
  explicit PatternStream(size_t n) : left(n) {}
  // Returns at most into.size() bytes and returns 0 once `left` reaches 0, which ends the input.
  // For example, 10 bytes left and a 32-byte span gives 10, then 0.
  size_t read(std::span<uint8_t> into) override {
    size_t n = std::min(left, into.size());
    // Each byte is the top 8 bits of a 64-bit linear congruential state, advanced once per byte.
    // Because the state starts at 1, the sequence is the same on every run and no byte is ever
    // stored.
    for (size_t i = 0; i < n; ++i) into[i] = static_cast<uint8_t>((state = state * 6364136223846793005ull + 1) >> 56);
    left -= n;
    return n;
  }
  void write(std::span<const uint8_t>) override {}
  void close() override {}
  size_t left;
  uint64_t state = 1;
};

struct Fixture {
  // Naming the folder by process id keeps two concurrent runs from sharing files; the destructor
  // removes the folder and everything in it.
  fs::path dir = fs::temp_directory_path() / ("vesk-bench-" + std::to_string(::getpid()));
  fs::path plain = dir / "plain.bin";
  fs::path sealed = dir / "sealed.vesk";
  Sm4TestCipher cipher;

  // Writes 64 chunks of 1 MiB random bytes (67,108,864 / 1,048,576 = 64), then seals once, so
  // BM_Unseal has a container before its first iteration.
  Fixture() {
    fs::create_directories(dir);
    FileStream out = FileStream::createNew(plain.string());
    std::vector<uint8_t> buf(1 << 20);
    for (size_t done = 0; done < kFileSize; done += buf.size()) {
      RAND_bytes(buf.data(), static_cast<int>(buf.size()));
      out.write(buf);
    }
    out.close();
    sealTo(sealed);
  }
  ~Fixture() { fs::remove_all(dir); }

  void sealTo(const fs::path& to) {
    // Each iteration reuses the same output path with createNew, so any file left there by the
    // previous iteration is removed first.
    fs::remove(to);
    FileStream in = FileStream::openRead(plain.string());
    FileStream out = FileStream::createNew(to.string());
    Vesk::seal(in, out, "plain.bin", "bench-key", kFileId, cipher.encryptor());
    out.close();
  }
};

Fixture& fixture() {
  // A function-local static is built by whichever caller comes first, benchmark or unsealPeakKiB,
  // and is destroyed at exit, which deletes the folder.
  static Fixture f;
  return f;
}

void BM_Seal(benchmark::State& state) {
  auto& f = fixture();
  fs::path to = f.dir / "seal-out.vesk";
  for (auto _ : state) f.sealTo(to);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

void BM_Unseal(benchmark::State& state) {
  auto& f = fixture();
  fs::path to = f.dir / "unseal-out.bin";
  for (auto _ : state) {
    fs::remove(to);
    FileStream in = FileStream::openRead(f.sealed.string());
    FileStream out = FileStream::createNew(to.string());
    // DoNotOptimize keeps the result of unseal from being discarded as unused.
    benchmark::DoNotOptimize(Vesk::unseal(in, out, f.cipher.decryptor()));
    out.close();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

// The cryptography of one pass over the file in 32 KiB chunks, in memory:
// SM4-CBC of every chunk and HMAC-SHA256 over the cipher text.
void limit(benchmark::State& state, int enc) {
  std::vector<uint8_t> in(kFileSize), out(kFileSize + 16);
  RAND_bytes(in.data(), static_cast<int>(in.size()));
  uint8_t key[16] = {1}, iv[16] = {0}, mac[32];
  unsigned macLen = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    // Steps through the buffer in Vesk::blockSize chunks. Each chunk restarts SM4-CBC from the
    // same key and IV, so the work per chunk matches a fresh chain per chunk.
    for (size_t at = 0; at < kFileSize; at += Vesk::blockSize) {
      int n = 0;
      EVP_CipherInit_ex(ctx, EVP_sm4_cbc(), nullptr, key, iv, enc);
      // With padding off, CipherUpdate handles the whole chunk, including its last block when
      // decrypting, so no Final call is needed.
      EVP_CIPHER_CTX_set_padding(ctx, 0);
      EVP_CipherUpdate(ctx, out.data() + at, &n, in.data() + at, static_cast<int>(Vesk::blockSize));
      // The MAC always covers cipher text: the output when encrypting, the input when decrypting.
      // The 16-byte cipher key doubles as the HMAC key.
      HMAC(EVP_sha256(), key, 16, (enc ? out.data() : in.data()) + at, Vesk::blockSize, mac, &macLen);
    }
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}
// The flag goes straight to EVP_CipherInit_ex: 1 encrypts, 0 decrypts.
void BM_LimitEncrypt(benchmark::State& state) { limit(state, 1); }
void BM_LimitDecrypt(benchmark::State& state) { limit(state, 0); }

// Registration order is run order, so each container benchmark runs next to its limit. MinTime(2)
// keeps each one running for at least 2 seconds.
BENCHMARK(BM_Seal)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_LimitEncrypt)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Unseal)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_LimitDecrypt)->Unit(benchmark::kMillisecond)->MinTime(2);

// Peak resident memory (KiB) of a child that unseals a container of `size`
// plain bytes into nothing.
long unsealPeakKiB(size_t size) {
  auto& f = fixture();
  fs::path path = f.dir / ("rss-" + std::to_string(size) + ".vesk");
  {
    // The plain input comes from PatternStream, so the 1 GiB of plain bytes never exists in memory
    // or on disk; only the container is written. The scope closes the file before it is read.
    PatternStream in(size);
    FileStream out = FileStream::createNew(path.string());
    Vesk::seal(in, out, "big.bin", "bench-key", kFileId, f.cipher.encryptor());
    out.close();
  }
  const long peak = kelvo_bench::childPeakKiB([&] {
    FileStream in = FileStream::openRead(path.string());
    // NullStream discards the output, so the peak reflects unseal's own buffers and not the plain
    // bytes.
    NullStream out;
    Vesk::unseal(in, out, f.cipher.decryptor());
    return true;
  });
  fs::remove(path);
  return peak;
}

}  // namespace

int main(int argc, char** argv) {
  // The flag is read before benchmark::Initialize parses the remaining arguments.
  const bool rss = !kelvo_bench::takeFlag(argc, argv, "--no-rss");
  benchmark::Initialize(&argc, argv);
  kelvo_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // target(0.8) asks each container operation to reach at least 80% of the throughput of the
  // cryptography alone over the same 64 MiB.
  kelvo_bench::printRatios(reporter, {"container / limit of the cryptography alone, 64 MiB",
                                      kelvo_bench::Compare::kThroughput,
                                      kelvo_bench::target(0.8),
                                      {
                                          {"seal vs SM4-CBC encrypt + HMAC-SHA256", "BM_Seal", "BM_LimitEncrypt"},
                                          {"unseal vs SM4-CBC decrypt + HMAC-SHA256", "BM_Unseal", "BM_LimitDecrypt"},
                                      }});
  if (rss) {
    // The sizes differ by a factor of 1024 (1,048,576 vs 1,073,741,824 bytes). A ratio near 1
    // means peak memory does not grow with the container: for example, 5200 KiB / 5000 KiB = 1.04.
    long small = unsealPeakKiB(1u << 20), big = unsealPeakKiB(1ull << 30);
    // A peak of zero or less is treated as no measurement, and the ratio is skipped rather than
    // divided by zero.
    if (small > 0 && big > 0) {
      kelvo_bench::printRatioHeading("Peak RSS unsealing a 1 GiB container / a 1 MiB one",
                                     "peak RSS of the 1 GiB unseal / of the 1 MiB one", kelvo_bench::Compare::kSize);
      kelvo_bench::printRatioLine("unseal", {"1 GiB", std::to_string(big) + " KiB"},
                                  {"1 MiB", std::to_string(small) + " KiB"}, static_cast<double>(big) / small,
                                  kelvo_bench::Compare::kSize, kelvo_bench::kNoTarget);
    }
  }
  benchmark::Shutdown();
  return 0;
}
