// What the SAF benchmarks share: the stand-in services (one instance,
// started on first use with SSL_CERT_FILE pointed at its CA, stopped by
// main), the peer of the library's requests (a bare libcurl POST), the
// library's start and end around one benchmark, and its homes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "local_services_launcher.h"

kelvo::LocalServices &benchServices();
void stopBenchServices();

// One libcurl easy POST of `body` to `url` with the options and headers the
// library sends (fresh trace and span ids, verified TLS, no proxy), both
// time-outs `timeout` seconds. The reply text, or "" when the request
// failed. With `authorization`, also that header (the access text of a
// login token, as the key requests send it).
std::string barePost(const std::string &url, const char *body, long timeout, const char *authorization = nullptr);

// A folder of the run called `name` (logs and data of the library for the
// benchmarks that use it), made on first use; every one is removed by
// removeBenchHomes() at the end of the run.
const std::filesystem::path &benchHome(const std::string &name);
void removeBenchHomes();

// The library initialised for the soft module on `home` ("logs" and "data"
// in it, the stand-in's key-address service) for one benchmark, and
// finalised when it goes: no benchmark leaves the library initialised for
// the next one. ok() when SAF_Initialize answered 0, or 0x0A000061 (no
// device yet) with `allowNoDevice`; otherwise error() says why, for the
// benchmark to skip with. A library found initialised already is an error
// (a benchmark before this one did not end its session) and is left alone.
class SoftSession {
 public:
  explicit SoftSession(const std::filesystem::path &home, bool allowNoDevice = false);
  ~SoftSession();
  SoftSession(const SoftSession &) = delete;
  SoftSession &operator=(const SoftSession &) = delete;

  bool ok() const { return error_.empty(); }
  const std::string &error() const { return error_; }
  // SAF_Initialize's answer.
  uint32_t code() const { return code_; }

 private:
  void *handle_ = nullptr;
  bool owned_ = false;
  uint32_t code_ = 0;
  std::string error_;
};

// Peak resident set of the process since the last resetPeakRss() (VmHWM),
// and the resident set now (VmRSS), in KiB; -1 when /proc cannot be read.
long peakRssKiB();
long rssKiB();
void resetPeakRss();
// Hands the allocator's free pages back to the system, so that the growth
// a benchmark measures next is its own, not memory that an earlier one
// freed and the allocator kept.
void trimHeap();
