// Kyber-1024 and Dilithium5 with the SM3 suite (production) and the SHA-3
// suite (the reference design over OpenSSL), measured in the same run of
// crypto_bench.
//
// Both instances are the same code over different symmetric suites; here
// each suite is wrapped to count the hash work it does: SM3 compressions for
// the SM3 suite, Keccak-f permutations for the SHA-3 suite. With the time of
// one compression (sm3_process) and of one permutation (OpenSSL SHAKE128 over
// a long input), measured here too, the summary splits each operation into
// time inside the hash and time outside it.
#include "kyber_dilithium.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "dilithium/sign.h"
#include "dilithium/symmetric_sm3.h"
#include "dilithium_shake.h"
#include "kyber/kem.h"
#include "kyber/symmetric_sm3.h"
#include "kyber_shake.h"
#include "sm3/sm3.h"

namespace {

// Hash work of the operation being measured: compressions or permutations,
// and for SM3 the number of digests they belong to.
uint64_t g_work = 0;
uint64_t g_digests = 0;

// SM3 compressions of sm3_extended(out, outlen, in, inlen): one digest per
// 32 output bytes, each over the counter byte and the input, padded.
uint64_t sm3x(uint64_t outlen, uint64_t inlen) {
  const uint64_t blocks = (inlen + 1 + 8) / 64 + 1;
  g_digests += (outlen + 31) / 32;
  return (outlen + 31) / 32 * blocks;
}

// Keccak-f permutations of absorbing inlen bytes and squeezing out bytes in
// total at the given rate. The reference suite squeezes a stream again from
// a copy of the absorbed state, so "out" is the total so far.
uint64_t keccak(uint64_t inlen, uint64_t out, uint64_t rate) { return inlen / rate + (out + rate - 1) / rate; }

// A stream that counts its squeezes; Base is the suite's stream type.
template <class Base, uint64_t Rate, uint64_t BlockBytes, uint64_t InputBytes, bool Sm3>
class CountingStream : public Base {
 public:
  using Base::Base;
  void squeezeblocks(uint8_t* out, size_t nblocks) {
    produced_ += nblocks * BlockBytes;
    g_work += Sm3 ? sm3x(nblocks * BlockBytes, InputBytes) : keccak(InputBytes, produced_, Rate);
    Base::squeezeblocks(out, nblocks);
  }

 private:
  uint64_t produced_ = 0;
};

struct KyberSm3 {
  using S = kyber::Sm3Symmetric;
  static void hash_h(uint8_t* out, const uint8_t* in, size_t len) {
    g_work += sm3x(32, len);
    S::hash_h(out, in, len);
  }
  static void hash_g(uint8_t* out, const uint8_t* in, size_t len) {
    g_work += sm3x(64, len);
    S::hash_g(out, in, len);
  }
  static void prf(uint8_t* out, size_t outlen, const uint8_t* key, uint8_t nonce) {
    g_work += sm3x(outlen, 33);
    S::prf(out, outlen, key, nonce);
  }
  static void kdf(uint8_t* out, const uint8_t* in) {
    g_work += sm3x(32, 64);
    S::kdf(out, in);
  }
  using Xof = CountingStream<S::Xof, 0, 168, 35, true>;
};

struct KyberShake {
  using S = pqc_kat::KyberShake;
  static void hash_h(uint8_t* out, const uint8_t* in, size_t len) {
    g_work += keccak(len, 32, 136);
    S::hash_h(out, in, len);
  }
  static void hash_g(uint8_t* out, const uint8_t* in, size_t len) {
    g_work += keccak(len, 64, 72);
    S::hash_g(out, in, len);
  }
  static void prf(uint8_t* out, size_t outlen, const uint8_t* key, uint8_t nonce) {
    g_work += keccak(33, outlen, 136);
    S::prf(out, outlen, key, nonce);
  }
  static void kdf(uint8_t* out, const uint8_t* in) {
    g_work += keccak(64, 32, 136);
    S::kdf(out, in);
  }
  using Xof = CountingStream<S::Xof, 168, 168, 34, false>;
};

struct DilithiumSm3 {
  using S = dilithium::Sm3Symmetric;
  static constexpr bool kZeroOutputOnFailedOpen = S::kZeroOutputOnFailedOpen;
  static void hash(uint8_t* out, size_t outlen, const uint8_t* a, size_t alen, const uint8_t* b, size_t blen) {
    g_work += sm3x(outlen, alen + blen);
    S::hash(out, outlen, a, alen, b, blen);
  }
  using Stream128 = CountingStream<S::Stream128, 0, 168, 35, true>;
  using Stream256 = CountingStream<S::Stream256, 0, 136, 67, true>;
  class Challenge : public S::Challenge {
   public:
    using S::Challenge::Challenge;
    void squeezeblock(uint8_t* out) {
      g_work += sm3x(136, first_ ? 33 : 32);
      first_ = false;
      S::Challenge::squeezeblock(out);
    }

   private:
    bool first_ = true;
  };
};

struct DilithiumShake {
  using S = pqc_kat::DilithiumShake;
  static constexpr bool kZeroOutputOnFailedOpen = S::kZeroOutputOnFailedOpen;
  static void hash(uint8_t* out, size_t outlen, const uint8_t* a, size_t alen, const uint8_t* b, size_t blen) {
    g_work += keccak(alen + blen, outlen, 136);
    S::hash(out, outlen, a, alen, b, blen);
  }
  using Stream128 = CountingStream<S::Stream128, 168, 168, 34, false>;
  using Stream256 = CountingStream<S::Stream256, 136, 136, 66, false>;
  class Challenge : public S::Challenge {
   public:
    using S::Challenge::Challenge;
    void squeezeblock(uint8_t* out) {
      produced_ += 136;
      g_work += keccak(32, produced_, 136);
      S::Challenge::squeezeblock(out);
    }

   private:
    uint64_t produced_ = 0;
  };
};

using Rng = kyber::SystemRng;

// Hash work per operation of the last measured run of each benchmark.
std::map<std::string, double> g_work_per_op;
std::map<std::string, double> g_digests_per_op;

template <class Op>
void measure(benchmark::State& state, const std::string& name, Op op) {
  g_work = g_digests = 0;
  for (auto _ : state) op();
  g_work_per_op[name] = static_cast<double>(g_work) / static_cast<double>(state.iterations());
  g_digests_per_op[name] = static_cast<double>(g_digests) / static_cast<double>(state.iterations());
  state.counters["hash_work_per_op"] = g_work_per_op[name];
}

template <class Sym>
void kyber_ops(benchmark::State& state, const std::string& name, int which) {
  using Kem = kyber::Kem<Sym, Rng>;
  std::vector<uint8_t> pk(kyber::kPublicKeyBytes), sk(kyber::kSecretKeyBytes), ct(kyber::kCiphertextBytes);
  uint8_t ss[32];
  Kem::keypair(pk.data(), sk.data());
  Kem::enc(ct.data(), ss, pk.data());
  if (which == 0) measure(state, name, [&] { Kem::keypair(pk.data(), sk.data()); });
  if (which == 1) measure(state, name, [&] { Kem::enc(ct.data(), ss, pk.data()); });
  if (which == 2) measure(state, name, [&] { Kem::dec(ss, ct.data(), sk.data()); });
  benchmark::DoNotOptimize(ss);
}

template <class Sym>
void dilithium_ops(benchmark::State& state, const std::string& name, int which) {
  using Signer = dilithium::Signer<Sym, Rng>;
  std::vector<uint8_t> pk(dilithium::kPublicKeyBytes), sk(dilithium::kSecretKeyBytes), sig(dilithium::kSignatureBytes);
  std::vector<uint8_t> msg(64, 0x5A);
  size_t siglen = 0;
  uint64_t n = 0;
  Signer::keypair(pk.data(), sk.data());
  Signer::signature(sig.data(), &siglen, msg.data(), msg.size(), sk.data());
  if (which == 0) measure(state, name, [&] { Signer::keypair(pk.data(), sk.data()); });
  // A different message every time: the number of signing attempts varies
  // from message to message, and the figure is their average.
  if (which == 1)
    measure(state, name, [&] {
      ++n;
      std::memcpy(msg.data(), &n, sizeof n);
      Signer::signature(sig.data(), &siglen, msg.data(), msg.size(), sk.data());
    });
  if (which == 2)
    measure(state, name, [&] {
      if (Signer::verify(sig.data(), siglen, msg.data(), msg.size(), pk.data()) != 0) state.SkipWithError("verify");
    });
}

void BM_Sm3Compression(benchmark::State& state) {
  sm3_context ctx;
  sm3_starts(&ctx);
  uint8_t block[64] = {1, 2, 3};
  for (auto _ : state) {
    sm3_process(&ctx, block);
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(ctx.state);
}

// One digest of sm3_extended over a matrix-stream input (one compression):
// its time less a compression is what framing a digest costs (context set-up,
// padding, output).
void BM_Sm3Digest(benchmark::State& state) {
  uint8_t in[35] = {7}, out[32];
  for (auto _ : state) {
    sm3_extended(out, 32, in, sizeof in);
    benchmark::ClobberMemory();
  }
}

void BM_KeccakPermutation(benchmark::State& state) {
  // SHAKE128 over 4096 full blocks: 4097 permutations per digest.
  std::vector<uint8_t> in(168 * 4096, 0x33);
  uint8_t out[16];
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  for (auto _ : state) {
    EVP_DigestInit_ex(ctx, EVP_shake128(), nullptr);
    EVP_DigestUpdate(ctx, in.data(), in.size());
    EVP_DigestFinalXOF(ctx, out, sizeof out);
  }
  EVP_MD_CTX_free(ctx);
  state.counters["permutations_per_iteration"] = 4097;
}

struct Op {
  const char* label;
  std::string sm3, shake;
};

}  // namespace

void printKyberDilithiumSummary(const kelvo_bench::RatioReporter& reporter) {
  auto get = [&](const std::map<std::string, double>& m, const std::string& k) {
    auto it = m.find(k);
    return it == m.end() ? 0.0 : it->second;
  };
  // Times per iteration in microseconds; 0 for a run that is not there.
  auto us = [&](const std::string& name) { return std::max(0.0, reporter.seconds(name) * 1e6); };
  const double tc = us("Sm3Compression"), tk = us("KeccakPermutation") / 4097.0;
  const double frame = us("Sm3Digest") - tc;
  const std::vector<Op> ops = {
      {"Kyber-1024 keypair", "Kyber/keypair/sm3", "Kyber/keypair/shake"},
      {"Kyber-1024 encaps", "Kyber/encaps/sm3", "Kyber/encaps/shake"},
      {"Kyber-1024 decaps", "Kyber/decaps/sm3", "Kyber/decaps/shake"},
      {"Dilithium5 keypair", "Dilithium/keypair/sm3", "Dilithium/keypair/shake"},
      {"Dilithium5 sign 64 B", "Dilithium/sign/sm3", "Dilithium/sign/shake"},
      {"Dilithium5 verify", "Dilithium/verify/sm3", "Dilithium/verify/shake"},
  };
  if (tc <= 0 && tk <= 0 &&
      std::none_of(ops.begin(), ops.end(), [&](const Op& op) { return us(op.sm3) > 0 && us(op.shake) > 0; }))
    return;  // filtered out
  std::printf("\nKyber-1024 and Dilithium5, SM3 instance against SHA-3 instance\n");
  std::printf("One SM3 compression %.3f us (framing of one digest %.3f us more), one Keccak-f permutation %.3f us\n",
              tc, frame, tk);
  std::printf("%-22s %9s %9s %6s | %7s %6s %8s %8s | %8s %5s %8s | %7s %7s\n", "operation", "SM3 op/s", "SHA3 op/s",
              "ratio", "SM3 cmp", "in SM3", "outside", "framing", "Keccak-f", "in K", "outside", "out/out", "w/o fr.");
  for (const Op& op : ops) {
    const double t3 = us(op.sm3), tk3 = us(op.shake);
    const double n3 = get(g_work_per_op, op.sm3), nk = get(g_work_per_op, op.shake);
    if (t3 <= 0 || tk3 <= 0) continue;
    const double in3 = n3 * tc, ink = nk * tk, fr = get(g_digests_per_op, op.sm3) * frame;
    std::printf("%-22s %9.0f %9.0f %6.2f | %7.0f %5.0f%% %8.1f %8.1f | %8.0f %4.0f%% %8.1f | %7.2f %7.2f\n", op.label,
                1e6 / t3, 1e6 / tk3, tk3 / t3, n3, 100 * in3 / t3, t3 - in3, fr, nk, 100 * ink / tk3, tk3 - ink,
                (t3 - in3) / (tk3 - ink), (t3 - in3 - fr) / (tk3 - ink));
  }
  std::printf(
      "ratio: SM3 op/s over SHA-3 op/s (%s, %s; no target: a figure). outside: us per operation outside the "
      "compressions or permutations. framing: the part of the SM3 outside time spent framing digests. "
      "out/out: outside time of the SM3 instance over that of the SHA-3 instance (%s, %s; no target); w/o fr.: "
      "the same without the framing.\n",
      kelvo_bench::divides(kelvo_bench::Compare::kThroughput, "SM3", "SHA-3").c_str(),
      kelvo_bench::better(kelvo_bench::Compare::kThroughput).c_str(),
      kelvo_bench::divides(kelvo_bench::Compare::kTime, "SM3", "SHA-3").c_str(),
      kelvo_bench::better(kelvo_bench::Compare::kTime).c_str());
}

void registerKyberDilithiumBenchmarks() {
  benchmark::RegisterBenchmark("Sm3Compression", BM_Sm3Compression)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("Sm3Digest", BM_Sm3Digest)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("KeccakPermutation", BM_KeccakPermutation)->Unit(benchmark::kMicrosecond);
  const char* kyber_ops_names[] = {"keypair", "encaps", "decaps"};
  const char* dilithium_ops_names[] = {"keypair", "sign", "verify"};
  for (int i = 0; i < 3; ++i) {
    for (const char* suite : {"sm3", "shake"}) {
      const bool sm3 = std::string(suite) == "sm3";
      const std::string kname = std::string("Kyber/") + kyber_ops_names[i] + "/" + suite;
      benchmark::RegisterBenchmark(kname.c_str(), [kname, i, sm3](benchmark::State& s) {
        sm3 ? kyber_ops<KyberSm3>(s, kname, i) : kyber_ops<KyberShake>(s, kname, i);
      })->Unit(benchmark::kMicrosecond);
      const std::string dname = std::string("Dilithium/") + dilithium_ops_names[i] + "/" + suite;
      benchmark::RegisterBenchmark(dname.c_str(), [dname, i, sm3](benchmark::State& s) {
        sm3 ? dilithium_ops<DilithiumSm3>(s, dname, i) : dilithium_ops<DilithiumShake>(s, dname, i);
      })->Unit(benchmark::kMicrosecond);
    }
  }
}
