// Soft module benchmarks, each beside its peer measured in the same run; the
// module is loaded with dlopen as its users load it:
//   Open_Module         SKF_ConnectDev + SKF_GetDevInfo (the first statement,
//                       where SQLCipher derives the page key) + SKF_DisConnectDev
//   Open_Pbkdf2         one PBKDF2-HMAC-SM3 of 256000 iterations (the floor)
//   Sm3_Module          SKF_Digest of 1 MiB
//   Sm3_OpenSSL         OpenSSL's SM3 of the same 1 MiB
//   Sm4Cbc*_Ours        SKF_Encrypt / SKF_Decrypt SM4-CBC of 1 MiB
//   Sm4Cbc*_OpenSSL     OpenSSL's SM4-CBC on the same key, IV and data
//   VerifyPin_Ours      SKF_VerifyPIN per second
//   FileWriteRead64K    a 64 KiB SKF_WriteFile and SKF_ReadFile per second
// The ratios are printed after the table.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kelvo_test/skf_module.h"
#include "kelvo_test/temp_dir.h"
#include "ratio_reporter.h"

namespace {

// Casts off const so string literals can be passed where the SKF signatures take LPSTR.
LPSTR s(const char *text) { return const_cast<LPSTR>(text); }

// 1048576 bytes, the payload size of the digest and SM4 benchmarks.
constexpr size_t kMiB = 1 << 20;
// 65536 bytes: the size of the file created in Session and of every write and read.
constexpr ULONG kFileSize = 64 * 1024;
constexpr const char *kOpenDev = "Bench1";       // opened and closed again and again
constexpr const char *kSessionDev = "BenchDev";  // stays open, with an application
// The user PIN set by SKF_CreateApplication in Session and verified in BM_VerifyPin_Ours.
constexpr const char *kUserPin = "87654321";

// Any non-SAR_OK code ends the process, printing the code as eight hex digits.
void check(ULONG rc, const char *what) {
  if (rc != SAR_OK) {
    std::fprintf(stderr, "%s failed: 0x%08X\n", what, rc);
    std::exit(1);
  }
}

/* The temporary data prefix of the run, made and configured on first use;
 * null until then. */
std::unique_ptr<kelvo_test::TempDir> g_prefix;

// Creates the temporary directory and hands it to SKF_Config before any device exists. Every
// SKF_CreateDev caller calls this first, so devices land in the temporary directory.
const std::string &prefix() {
  if (!g_prefix) {
    g_prefix = std::make_unique<kelvo_test::TempDir>();
    const std::string &path = g_prefix->path();
    check(SKF(Config)(SKF_CONFIG_DATA_PREFIX, path.data(), static_cast<ULONG>(path.size())), "SKF_Config");
  }
  return g_prefix->path();
}

/* The device the open and digest benchmarks connect to, made once. */
LPSTR openDevice() {
  // The static makes the device creation run only once, however many benchmarks call this.
  static bool made = [] {
    prefix();
    check(SKF(CreateDev)(s(kOpenDev)), "SKF_CreateDev");
    return true;
  }();
  (void)made;
  return s(kOpenDev);
}

std::vector<BYTE> randomBuffer(size_t n) {
  std::vector<BYTE> b(n);
  // The int cast limits n to INT_MAX; callers pass 1 MiB or 64 KiB.
  RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

void BM_Open_Module(benchmark::State &state) {
  LPSTR name = openDevice();
  for (auto _ : state) {
    DEVHANDLE dev = nullptr;
    DEVINFO info;
    // On failure the loop stops without disconnecting, since no usable handle is known.
    if (SKF(ConnectDev)(name, &dev) != SAR_OK || SKF(GetDevInfo)(dev, &info) != SAR_OK) {
      state.SkipWithError("connect failed");
      break;
    }
    SKF(DisConnectDev)(dev);
  }
}
// MinTime(2.0) gives the slow open at least two seconds of measurement.
BENCHMARK(BM_Open_Module)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_Open_Pbkdf2(benchmark::State &state) {
  // A fixed salt {1,2,3} followed by zeros, and a 32-character passphrase (sizeof pass minus its
  // NUL).
  unsigned char salt[16] = {1, 2, 3}, key[16];
  const char pass[] = "0123456789abcdef0123456789abcdef";
  for (auto _ : state) {
    PKCS5_PBKDF2_HMAC(pass, 32, salt, sizeof salt, 256000, EVP_sm3(), sizeof key, key);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_Open_Pbkdf2)->Unit(benchmark::kMillisecond)->MinTime(2.0);

std::vector<BYTE> &mebibyte() {
  static std::vector<BYTE> data = [] {
    std::vector<BYTE> d(kMiB);
    // A fixed, repeatable pattern of i*131 mod 256; for example, i=2 gives 262, stored as 6.
    for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<BYTE>(i * 131);
    return d;
  }();
  return data;
}

void BM_Sm3_Module(benchmark::State &state) {
  DEVHANDLE dev = nullptr;
  check(SKF(ConnectDev)(openDevice(), &dev), "SKF_ConnectDev");
  // A zeroed public key blob and an empty ID are passed to SKF_DigestInit.
  ECCPUBLICKEYBLOB none{};
  // SKF(...) is evaluated here once, outside the timed loop, so the loop only times the three
  // calls.
  auto init = SKF(DigestInit);
  auto digest = SKF(Digest);
  auto close = SKF(CloseHandle);
  for (auto _ : state) {
    HANDLE h = nullptr;
    BYTE out[32];
    ULONG len = sizeof out;
    init(dev, SGD_SM3, &none, nullptr, 0, &h);
    digest(h, mebibyte().data(), static_cast<ULONG>(mebibyte().size()), out, &len);
    close(h);
    benchmark::DoNotOptimize(out);
  }
  // Reporting iterations times 1 MiB lets the reporter compare throughput with BM_Sm3_OpenSSL.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMiB);
  SKF(DisConnectDev)(dev);
}
BENCHMARK(BM_Sm3_Module)->MinTime(1.0);

void BM_Sm3_OpenSSL(benchmark::State &state) {
  for (auto _ : state) {
    BYTE out[32];
    unsigned int n = 0;
    EVP_Digest(mebibyte().data(), mebibyte().size(), out, &n, EVP_sm3(), nullptr);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMiB);
}
BENCHMARK(BM_Sm3_OpenSSL)->MinTime(1.0);

// A device of its own, kept open, with an application (user logged in), a
// 64 KiB file and an SM4-CBC session key.
struct Session {
  DEVHANDLE dev = nullptr;
  HAPPLICATION app = nullptr;
  HANDLE key = nullptr;
  // The raw key and IV are kept so the OpenSSL peers encrypt and decrypt with exactly the same
  // values as the module.
  BYTE keyBytes[16];
  BYTE iv[16];

  // The order matters. The prefix is set before the device is created, the application is created
  // with kUserPin as the user PIN, and SKF_VerifyPIN logs the user in before the file is created.
  // The random key is imported as an SM4-CBC session key.
  Session() {
    prefix();
    check(SKF(CreateDev)(s(kSessionDev)), "SKF_CreateDev");
    check(SKF(ConnectDev)(s(kSessionDev), &dev), "SKF_ConnectDev");
    check(SKF(CreateApplication)(dev, s("Bench"), s("12345678"), 5, s(kUserPin), 5, 0xFF, &app),
          "SKF_CreateApplication");
    ULONG retry = 0;
    check(SKF(VerifyPIN)(app, 1, s(kUserPin), &retry), "SKF_VerifyPIN");
    check(SKF(CreateFile)(app, s("bench.bin"), kFileSize, 0xFF, 0xFF), "SKF_CreateFile");
    RAND_bytes(keyBytes, 16);
    RAND_bytes(iv, 16);
    check(SKF(SetSymmKey)(dev, keyBytes, SGD_SM4_CBC, &key), "SKF_SetSymmKey");
  }
  // Must run before g_prefix is reset; main resets them in that order.
  ~Session() { SKF(DisConnectDev)(dev); }
  // Builds fresh parameters from the stored IV on each call, with the same padding setting for
  // encryption and decryption.
  BLOCKCIPHERPARAM params() const {
    BLOCKCIPHERPARAM p{};
    std::memcpy(p.IV, iv, 16);
    p.IVLen = 16;
    p.PaddingType = 1;
    return p;
  }
};

/* Made on first use, closed by main before the prefix is removed. */
std::unique_ptr<Session> g_session;

Session &session() {
  // Created by the first benchmark that needs it, before that benchmark's timed loop.
  if (!g_session) g_session = std::make_unique<Session>();
  return *g_session;
}

void BM_Sm4CbcEncrypt_Ours(benchmark::State &state) {
  Session &b = session();
  auto in = randomBuffer(kMiB);
  // 1048576 is a multiple of 16, so padding adds a full block, giving 1048592 bytes of output.
  std::vector<BYTE> out(kMiB + 16);
  for (auto _ : state) {
    // Reset each iteration because SKF_Encrypt writes the produced length back into len.
    ULONG len = static_cast<ULONG>(out.size());
    // EncryptInit is repeated each iteration so every pass starts from the same IV, like the
    // OpenSSL peer.
    check(SKF(EncryptInit)(b.key, b.params()), "SKF_EncryptInit");
    check(SKF(Encrypt)(b.key, in.data(), kMiB, out.data(), &len), "SKF_Encrypt");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMiB);
}

void BM_Sm4CbcEncrypt_OpenSSL(benchmark::State &state) {
  Session &b = session();
  auto in = randomBuffer(kMiB);
  std::vector<BYTE> out(kMiB + 16);
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  // The context is set up once with cipher, key and IV. The in-loop init passes only the IV,
  // restarting CBC without redoing key setup.
  EVP_EncryptInit_ex(c, EVP_sm4_cbc(), nullptr, b.keyBytes, b.iv);
  for (auto _ : state) {
    int l1 = 0, l2 = 0;
    EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, b.iv);
    EVP_EncryptUpdate(c, out.data(), &l1, in.data(), static_cast<int>(kMiB));
    EVP_EncryptFinal_ex(c, out.data() + l1, &l2);
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(c);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMiB);
}

// Ciphertext of 1 MiB with padding, made by OpenSSL, for both decryptions.
const std::vector<BYTE> &ciphertext() {
  // Built once. With padding the ciphertext is 1048576 + 16 = 1048592 bytes, and the resize trims
  // to l1+l2.
  static std::vector<BYTE> ct = [] {
    Session &b = session();
    auto in = randomBuffer(kMiB);
    std::vector<BYTE> out(kMiB + 16);
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    int l1 = 0, l2 = 0;
    EVP_EncryptInit_ex(c, EVP_sm4_cbc(), nullptr, b.keyBytes, b.iv);
    EVP_EncryptUpdate(c, out.data(), &l1, in.data(), static_cast<int>(kMiB));
    EVP_EncryptFinal_ex(c, out.data() + l1, &l2);
    EVP_CIPHER_CTX_free(c);
    out.resize(static_cast<size_t>(l1 + l2));
    return out;
  }();
  return ct;
}

void BM_Sm4CbcDecrypt_Ours(benchmark::State &state) {
  Session &b = session();
  const auto &ct = ciphertext();
  // The output buffer is as large as the ciphertext, which leaves room for the whole plaintext.
  std::vector<BYTE> out(ct.size());
  for (auto _ : state) {
    ULONG len = static_cast<ULONG>(out.size());
    check(SKF(DecryptInit)(b.key, b.params()), "SKF_DecryptInit");
    check(SKF(Decrypt)(b.key, const_cast<BYTE *>(ct.data()), static_cast<ULONG>(ct.size()), out.data(), &len),
          "SKF_Decrypt");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMiB);
}

void BM_Sm4CbcDecrypt_OpenSSL(benchmark::State &state) {
  Session &b = session();
  const auto &ct = ciphertext();
  std::vector<BYTE> out(ct.size());
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(c, EVP_sm4_cbc(), nullptr, b.keyBytes, b.iv);
  for (auto _ : state) {
    int l1 = 0, l2 = 0;
    EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, b.iv);
    EVP_DecryptUpdate(c, out.data(), &l1, ct.data(), static_cast<int>(ct.size()));
    // DecryptFinal fails when the last block's padding does not check out.
    if (EVP_DecryptFinal_ex(c, out.data() + l1, &l2) != 1) state.SkipWithError("bad padding");
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(c);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMiB);
}

void BM_VerifyPin_Ours(benchmark::State &state) {
  Session &b = session();
  for (auto _ : state) {
    ULONG retry = 0;
    check(SKF(VerifyPIN)(b.app, 1, s(kUserPin), &retry), "SKF_VerifyPIN");
  }
  // kIsRate divides the iteration count by elapsed seconds, giving verifications per second.
  state.counters["per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_FileWriteRead64K_Ours(benchmark::State &state) {
  Session &b = session();
  auto data = randomBuffer(kFileSize);
  std::vector<BYTE> back(kFileSize);
  for (auto _ : state) {
    // Each iteration overwrites the whole file from offset 0 and then reads it all back.
    check(SKF(WriteFile)(b.app, s("bench.bin"), 0, data.data(), kFileSize), "SKF_WriteFile");
    ULONG got = 0;
    check(SKF(ReadFile)(b.app, s("bench.bin"), 0, kFileSize, back.data(), &got), "SKF_ReadFile");
    benchmark::DoNotOptimize(back.data());
  }
  state.counters["per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Registered without Unit or MinTime, so the library defaults apply.
BENCHMARK(BM_Sm4CbcEncrypt_Ours);
BENCHMARK(BM_Sm4CbcEncrypt_OpenSSL);
BENCHMARK(BM_Sm4CbcDecrypt_Ours);
BENCHMARK(BM_Sm4CbcDecrypt_OpenSSL);
BENCHMARK(BM_VerifyPin_Ours);
BENCHMARK(BM_FileWriteRead64K_Ours);

void printRatios(const kelvo_bench::RatioReporter &reporter) {
  using kelvo_bench::Compare;
  using kelvo_bench::target;
  // Device open is compared on time with PBKDF2 as the floor, against a 1.2 target; the
  // soft-module operations are compared on throughput against a 0.9 target.
  kelvo_bench::printRatios(reporter, {"device open / one PBKDF2-HMAC-SM3 of 256000 iterations",
                                      Compare::kTime,
                                      target(1.2),
                                      {{"device open", "BM_Open_Module", "BM_Open_Pbkdf2"}}});
  kelvo_bench::printRatios(reporter,
                           {"soft module / OpenSSL",
                            Compare::kThroughput,
                            target(0.9),
                            {
                                {"SKF_Digest SM3 1 MiB", "BM_Sm3_Module", "BM_Sm3_OpenSSL"},
                                {"SM4-CBC encrypt 1 MiB", "BM_Sm4CbcEncrypt_Ours", "BM_Sm4CbcEncrypt_OpenSSL"},
                                {"SM4-CBC decrypt 1 MiB", "BM_Sm4CbcDecrypt_Ours", "BM_Sm4CbcDecrypt_OpenSSL"},
                            }});
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  kelvo_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printRatios(reporter);
  benchmark::Shutdown();
  // The session is closed before the prefix directory is released, so the device is disconnected
  // while its data still exists.
  g_session.reset();
  g_prefix.reset();
  return 0;
}
