// SAF SDK benchmarks, each beside its peer measured in the same run:
//   NetPost_Ours          Net_post of a 200-byte body to the stand-in's
//                         key-address endpoint (new handle and TLS handshake
//                         each time, as every key-service request)
//   NetPost_Curl          a bare libcurl easy POST of the same bytes with the
//                         same options and headers to the same endpoint
//   StoreWrite_Ours       Store_write of the user-data store (a temporary
//                         file beside it, renamed over the old one)
//   StoreWrite_Plain      one open/write/close of the same bytes
//   StoreWrite_PlainSync  the same with an fsync before the close
// The operations on a key handle and their peers are in key_ops_bench.cpp,
// the filling of the soft module and its peers in fill_bench.cpp, the
// device monitors and theirs in device_bench.cpp.
// The ratios are printed after the table.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <malloc.h>
#include <openssl/rand.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>

#include "bench_services.h"
#include "core/saf_frame.h"
#include "device_bench.h"
#include "fill_bench.h"
#include "kelvo_test/service_paths.h"
#include "key_ops_bench.h"
#include "login_bench.h"
#include "local_services_launcher.h"
#include "mox/common/util/bytes.h"
#include "mox/common/util/json.h"
#include "network/net.h"
#include "ratio_reporter.h"
#include "saf_api.h"
#include "tool/config.h"
#include "tool/json_text.h"
#include "tool/store.h"

namespace {

namespace fs = std::filesystem;

// Serial and application name passed to every Store_write, so each write produces the same file
// content.
constexpr char kSerial[] = "KS00000000000001";
constexpr char kApp[] = "DaxKmsApp";

using kelvo_test::kQdnsPath;
// requestBody pads the printed JSON to exactly this many bytes, and both POST benchmarks send that
// same text.
constexpr size_t kBodySize = 200;

// Started lazily by benchServices on first use and stopped by stopBenchServices from main; null
// until then.
std::unique_ptr<kelvo::LocalServices> g_services;

/* The settings Net_post reads are set on every call: a soft-module
 * session's SAF_Finalize clears them. */
const std::string &qdnsUrl() {
  // The 10 here matches the timeout BM_NetPost_Curl passes to barePost, so both sides run with the
  // same connect and total limits.
  saf_cfg.connect_timeout = 10;
  saf_cfg.timeout = 10;
  saf_cfg.trace_prefix = 16;
  // Built once on the first call, which also starts the local services if no earlier call did.
  static std::string url = benchServices().url("qdns") + kQdnsPath;
  return url;
}

/* A key-address body that prints to exactly kBodySize bytes. */
JsonPtr requestBody() {
  // First prints the body with an empty spmId to learn the fixed overhead, then fills spmId with
  // that many fewer 'K's. For example, if the empty form printed 30 bytes, spmId gets 170 'K's and
  // the whole text prints to 200.
  JsonPtr body(json_object());
  Json_addStr(body.get(), "spmId", "");
  Json_addInt(body.get(), "type", 2);
  size_t printed = std::strlen(Saf_printJson(body.get()).get());
  Json_replaceAdd(body.get(), "spmId", json_string(std::string(kBodySize - printed, 'K').c_str()));
  // Exits if the padded body did not print to exactly kBodySize, so the benchmark never runs with
  // a wrong size.
  if (std::strlen(Saf_printJson(body.get()).get()) != kBodySize) std::exit(1);
  return body;
}

// Each iteration makes fresh trace ids and posts once. The id generation is inside the timed loop,
// just as barePost builds its random headers on every call.
void BM_NetPost_Ours(benchmark::State &state) {
  const std::string &url = qdnsUrl();
  JsonPtr body = requestBody();
  for (auto _ : state) {
    NetTrace trace;
    if (!Net_newTrace(&trace)) state.SkipWithError("no trace ids");
    const NetHeader headers[] = {{"traceId", trace.traceId}, {"spanId", trace.spanId}};
    // The reply is freed at the end of each iteration; only its presence is checked.
    JsonPtr reply(Net_post(url.c_str(), body.get(), headers, 2));
    if (!reply) state.SkipWithError("Net_post failed");
  }
}
BENCHMARK(BM_NetPost_Ours)->Unit(benchmark::kMillisecond);

void BM_NetPost_Curl(benchmark::State &state) {
  const std::string &url = qdnsUrl();
  // The body is printed once, outside the loop, so only the header building and the POST itself
  // are timed.
  JsonText printed = Saf_printJson(requestBody().get());
  for (auto _ : state) {
    // barePost returns an empty string on any curl error, so an empty reply counts as a failed
    // request.
    if (barePost(url, printed.get(), 10).empty()) state.SkipWithError("POST failed");
  }
}
BENCHMARK(BM_NetPost_Curl)->Unit(benchmark::kMillisecond);

/* The run's temporary data directory, made on first use. */
const fs::path &dataDir() {
  // The lambda runs once, on the first call. mkdtemp replaces the XXXXXX in place through data();
  // main removes the directory at the end.
  static fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "saf-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::exit(1);
    return fs::path(tmpl);
  }();
  return dir;
}

// Opens the store in the run's data directory and sets fixed values, so every Store_write
// serialises identical content. token_hash bytes are i*7 truncated to a byte; for example, i=40
// gives 280, which is stored as 24.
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
  // Performs one real Store_write and reads the resulting file back. This gives the plain peers
  // exactly the bytes the store itself writes.
  prepareStore();
  if (!Store_write(kSerial, kApp)) std::exit(1);
  std::ifstream in(dataDir() / "user_data.json", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void BM_StoreWrite_Ours(benchmark::State &state) {
  // Setup happens before the loop; each iteration rewrites the same unchanged state.
  prepareStore();
  for (auto _ : state) {
    if (!Store_write(kSerial, kApp)) state.SkipWithError("Store_write failed");
  }
}
BENCHMARK(BM_StoreWrite_Ours)->Unit(benchmark::kMicrosecond);

void plainWrite(benchmark::State &state, bool sync) {
  // The text is obtained before the loop, so the Store_write inside storeText is not timed here.
  const std::string text = storeText();
  const std::string path = (dataDir() / "plain.json").string();
  for (auto _ : state) {
    // O_TRUNC makes each iteration rewrite the file from empty; the file is created owner-only
    // (0600) if it is missing.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // A short write counts as a failure, as does a failed open.
    bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // fsync only runs in the sync variant, and only after a complete write.
    if (sync && ok) ok = fsync(fd) == 0;
    // The descriptor is closed whenever it was opened, even if the write or fsync failed.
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
  // Net_post is judged by throughput against a 0.9 target.
  kelvo_bench::printRatios(reporter, {"Net_post / bare libcurl POST, 200-byte body",
                                      Compare::kThroughput,
                                      kelvo_bench::target(0.9),
                                      {{"key-address request", "BM_NetPost_Ours", "BM_NetPost_Curl"}}});
  // The store write is compared on time, with no target, against both plain peers: one without
  // fsync and one with it.
  kelvo_bench::printRatios(reporter,
                           {"Store_write / one open, write and close of the same bytes",
                            Compare::kTime,
                            kelvo_bench::kNoTarget,
                            {
                                {"Store_write, plain peer", "BM_StoreWrite_Ours", "BM_StoreWrite_Plain"},
                                {"Store_write, peer with fsync", "BM_StoreWrite_Ours", "BM_StoreWrite_PlainSync"},
                            }});
}

}  // namespace

// Lives outside the anonymous namespace so the other benchmark files share one service instance.
// SSL_CERT_FILE is overwritten with the services' CA file; barePost reads it for CURLOPT_CAINFO.
kelvo::LocalServices &benchServices() {
  if (!g_services) {
    g_services = std::make_unique<kelvo::LocalServices>(kelvo::LocalServices::start());
    setenv("SSL_CERT_FILE", g_services->caFile().c_str(), 1);
  }
  return *g_services;
}

void stopBenchServices() {
  // Does nothing if the services were never started.
  if (g_services) g_services->stop();
}

namespace {

// One temporary directory per name, made by benchHome and deleted by removeBenchHomes.
std::map<std::string, fs::path> g_homes;

/* kB of a line of /proc/self/status. */
long statusKiB(const char *name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name, 0) == 0) return std::atol(line.c_str() + std::strlen(name));
  }
  return -1;
}

}  // namespace

// Repeated calls with the same name return the same path. The returned reference stays valid
// because std::map insertion does not move existing entries.
const fs::path &benchHome(const std::string &name) {
  auto found = g_homes.find(name);
  if (found != g_homes.end()) return found->second;
  std::string tmpl = (fs::temp_directory_path() / ("saf-" + name + "-bench-XXXXXX")).string();
  if (mkdtemp(tmpl.data()) == nullptr) std::exit(1);
  return g_homes.emplace(name, fs::path(tmpl)).first->second;
}

void removeBenchHomes() {
  std::error_code ec;
  // Removal errors are ignored through ec; clearing the map lets a later benchHome make fresh
  // directories.
  for (const auto &home : g_homes) fs::remove_all(home.second, ec);
  g_homes.clear();
}

// Refuses to start if the library is already initialised, recording the reason in error_ instead.
// Otherwise it points the server at the local qdns service and puts logs and data under home;
// snprintf truncates to the fixed field sizes.
SoftSession::SoftSession(const fs::path &home, bool allowNoDevice) {
  if (Saf_isInitialized()) {
    error_ = "the library is initialised already (an earlier benchmark did not finalise it)";
    return;
  }
  kelvo::LocalServices &services = benchServices();
  SafInitConfig config = {};
  std::snprintf(config.server_url, sizeof config.server_url, "%s", services.url("qdns").c_str());
  std::snprintf(config.log_prefix, sizeof config.log_prefix, "%s/logs", home.c_str());
  std::snprintf(config.data_prefix, sizeof config.data_prefix, "%s/data", home.c_str());
  code_ = SAF_Initialize(&handle_, SAF_SPM_SOFT_MODULE, &config);
  // owned_ follows the library's actual state rather than code_. An initialisation that reports
  // SAF_ERR_NO_DEVICE but still left the library initialised is therefore finalised by the
  // destructor.
  owned_ = Saf_isInitialized();
  // Success, or a missing device when the caller allows it, leaves error_ unset. Any other code is
  // recorded in hex, for example 0x1f.
  if (code_ == SAF_OK || (allowNoDevice && code_ == SAF_ERR_NO_DEVICE)) return;
  char text[96];
  std::snprintf(text, sizeof text, "SAF_Initialize for the soft module failed: %#x", code_);
  error_ = text;
}

SoftSession::~SoftSession() {
  // Finalises only a library this session initialised.
  if (owned_) SAF_Finalize(handle_);
}

long peakRssKiB() { return statusKiB("VmHWM:"); }

long rssKiB() { return statusKiB("VmRSS:"); }

// On Linux, writing "5" to clear_refs resets VmHWM to the current RSS, so peakRssKiB then measures
// from this point.
void resetPeakRss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

// Returns freed heap pages to the system, so rssKiB reflects memory still in use.
void trimHeap() { malloc_trim(0); }

namespace {

// libcurl write callback: appends size*count bytes to the std::string passed as WRITEDATA.
// Returning the full count tells curl every byte was taken.
size_t collect(char *data, size_t size, size_t count, void *text) {
  static_cast<std::string *>(text)->append(data, size * count);
  return size * count;
}

/* 16 lowercase hex digits of 8 random bytes. */
std::string randomHex() {
  unsigned char bytes[8];
  // 17 characters: 16 hex digits plus the terminating NUL.
  char hex[17] = {};
  RAND_bytes(bytes, sizeof bytes);
  byte2hex(bytes, sizeof bytes, hex);
  return hex;
}

}  // namespace

// Sends one POST with fresh trace headers. An Authorization header is added only when one is
// given.
std::string barePost(const std::string &url, const char *body, long timeout, const char *authorization) {
  std::string reply;
  std::string traceId = "traceId: 16-" + randomHex();
  std::string spanId = "spanId: " + randomHex();
  curl_slist *headers = curl_slist_append(nullptr, traceId.c_str());
  headers = curl_slist_append(headers, spanId.c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json;charset=UTF-8");
  headers = curl_slist_append(headers, "Cache-Control: no-cache");
  std::string auth = authorization != nullptr ? std::string("Authorization: ") + authorization : std::string();
  if (authorization != nullptr) headers = curl_slist_append(headers, auth.c_str());
  // A new easy handle per call means there is no connection reuse, so every call pays its own
  // connect and TLS handshake.
  CURL *h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Only https is allowed; any other scheme fails.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Trusts the CA file that benchServices put into SSL_CERT_FILE.
  curl_easy_setopt(h, CURLOPT_CAINFO, std::getenv("SSL_CERT_FILE"));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, timeout);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, timeout);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "libcurl-agent/1.0");
  // An empty proxy string disables proxying, including proxies taken from the environment.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  // libcurl does not copy POSTFIELDS, and with no size given it uses strlen(body); body must stay
  // valid until curl_easy_perform returns.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
  CURLcode rc = curl_easy_perform(h);
  curl_easy_cleanup(h);
  curl_slist_free_all(headers);
  // Only transport failures give an empty result. HTTP error statuses still return the reply body,
  // since CURLOPT_FAILONERROR is not set.
  return rc == CURLE_OK ? reply : std::string();
}

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  // Global curl setup must come before any benchmark calls barePost or Net_post.
  curl_global_init(CURL_GLOBAL_ALL);
  kelvo_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Ratios are printed from the times the reporter kept during the run, one group per benchmark
  // file.
  printRatios(reporter);
  printKeyOpRatios(reporter);
  printFillRatios(reporter);
  printLoginRatios(reporter);
  printDeviceRatios(reporter);
  benchmark::Shutdown();
  // Shared state is torn down only after all benchmarks and ratio printing have finished.
  Store_forget();
  stopBenchServices();
  curl_global_cleanup();
  removeBenchHomes();
  std::error_code ec;
  fs::remove_all(dataDir(), ec);
  return 0;
}
