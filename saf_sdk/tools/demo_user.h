// One user of the demo programs, through libKelvoSafApi's C interface as an
// application calls it: the soft module initialised in the user's HOME, the
// fill pulled, the login, and service keys created or queried by id.
//
//   DemoClock clock;
//   DemoUser user(qdnsUrl, "alice", clock);   // SAF_Initialize in $HOME
//   user.pull(authCode);                      // first run: SAF_PullKey
//   user.login();
//   ServiceKey key = user.createSessionKey("bob");
//   std::vector<uint8_t> sealed = clock.time("encrypt", [&] { return key.encrypt(plain); }, plain.size());
//
// Every failure throws DemoFailure with one line of text; a refused SAF call
// names the call, its code and sar_error's text. The destructors undo what
// was done (key destroyed, logout, SAF_Finalize) and never throw.
#ifndef KELVO_SAF_TOOLS_DEMO_USER_H
#define KELVO_SAF_TOOLS_DEMO_USER_H

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "demo_outputs.h"
#include "saf_api.h"

namespace safdemo {

// The application id both demos sign in with.
inline constexpr char kAppId[] = "kelvo-demo";

// Throws "<call> failed: 0x%08X <sar_error text>" unless rc is 0, followed
// by where the cause is told (whereToLook): how little room is left on the
// disk of HOME, which every demo keeps in OUTDIR, when that is short, and
// the SDK's logs under HOME when they stay after the failure.
void check(SafResultCode rc, const char *call);

// Time of each step in the order they ran, with the bytes a data step
// processed (0 for the others). A step that ends without an exception is
// told as it ends: by default its line goes to standard output at once, so
// that a long run shows how far it is; a failed step is neither kept nor
// told (the failure's line says what happened).
class DemoClock {
 public:
  struct Step {
    std::string name;
    double seconds;
    uint64_t bytes;
  };
  // What is told of each step as it ends; it must not throw.
  using Listener = std::function<void(const Step &)>;

  DemoClock() : DemoClock(printStep) {}
  explicit DemoClock(Listener ended) : ended_(std::move(ended)) {}

  template <class F>
  auto time(const std::string &name, F &&step, uint64_t bytes = 0) {
    struct Record {
      DemoClock &clock;
      const std::string &name;
      uint64_t bytes;
      std::chrono::steady_clock::time_point start;
      int unwinding;  // the exceptions in flight before the step
      ~Record() {
        if (std::uncaught_exceptions() > unwinding) return;  // the step failed
        std::chrono::duration<double> t = std::chrono::steady_clock::now() - start;
        clock.add({name, t.count(), bytes});
      }
    } record{*this, name, bytes, std::chrono::steady_clock::now(), std::uncaught_exceptions()};
    return step();
  }

  // A step timed elsewhere (another process's), told as the others.
  void add(Step step);
  // The seconds of all steps together.
  double total() const;
  // "  <name> <ms> ms[ <MiB/s> MiB/s]", without the newline.
  static std::string line(const Step &step);
  // The step's line on standard output, flushed.
  static void printStep(const Step &step);

 private:
  Listener ended_;
  std::vector<Step> steps_;
};

// "<title> <detail>" on standard output, flushed, the detail from column
// `column` on (none when empty): the heading of a part of the run whose
// steps follow.
void heading(const std::string &title, const std::string &detail, int column);

// A key held by the library, destroyed with the object.
class ServiceKey {
 public:
  ServiceKey(KEYHANDLE handle, std::string id) : handle_(handle), id_(std::move(id)) {}
  ServiceKey(ServiceKey &&other) noexcept : handle_(std::exchange(other.handle_, nullptr)), id_(std::move(other.id_)) {}
  ServiceKey &operator=(ServiceKey &&) = delete;
  ServiceKey(const ServiceKey &) = delete;
  ~ServiceKey();

  const std::string &id() const { return id_; }
  // SM4-CBC with PKCS#7 under the library's default IV, in one call; the
  // input must fit the call's 32-bit length with its padding.
  std::vector<uint8_t> encrypt(std::span<const uint8_t> in) const;
  std::vector<uint8_t> decrypt(std::span<const uint8_t> in) const;

 private:
  KEYHANDLE handle_;
  std::string id_;
};

class DemoUser {
 public:
  // SAF_Initialize of the soft module with its default directories under
  // HOME; a first run finds no device (0x0A000061), which the pull mends.
  DemoUser(const std::string &qdnsUrl, std::string account, DemoClock &clock);
  DemoUser(const DemoUser &) = delete;
  DemoUser &operator=(const DemoUser &) = delete;
  ~DemoUser();

  // True when SAF_Initialize found the user's device.
  bool hasDevice() const { return hasDevice_; }
  void pull(const std::string &authCode);
  void login();
  ServiceKey createSessionKey(const std::string &peerAccount);
  ServiceKey querySessionKey(const std::string &keyId);
  // The fill usage of SAF_JwSPMKeyInfo.
  JwKeyInfo usage() const;
  const std::string &account() const { return account_; }

 private:
  JwAppInfo appInfo(const std::string &account) const;

  std::string account_;
  DemoClock &clock_;
  void *handle_ = nullptr;
  bool hasDevice_ = false;
  LoginToken *token_ = nullptr;
};

// "used <n> of <total> bytes".
std::string fillUsage(const JwKeyInfo &info);
// SHA-256 of the file as 64 lower-case hex digits.
std::string sha256File(const std::string &path);
// The whole file; at most `limit` bytes, else a failure.
std::vector<uint8_t> readWhole(const std::string &path, uint64_t limit);
// A file created new with mode 0600, written and flushed to the disk; it
// is created first, so that it exists while its bytes are being made.
class NewFile {
 public:
  explicit NewFile(const std::string &path);
  NewFile(const NewFile &) = delete;
  NewFile &operator=(const NewFile &) = delete;
  ~NewFile();
  void write(std::span<const uint8_t> bytes);
  // Flushes and closes it.
  void finish();

 private:
  std::string path_;
  int fd_ = -1;
};

// The largest input of one ServiceKey::encrypt call.
inline constexpr uint64_t kMaxPlain = 0xFFFFFFFFull - 16;

}  // namespace safdemo

#endif
