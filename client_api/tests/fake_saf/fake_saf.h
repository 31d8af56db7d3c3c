// A stand-in for libKelvoSafApi in the client API's unit tests. It defines
// the SAF functions the client API calls (compiled against saf_api.h, so it
// cannot drift from the real prototypes) and lets a test script their
// results, watch their arguments and hold them at a gate.
//
//   fake_saf::reset();                              // every test starts here
//   fake_saf::script("SAF_JwLogin", 0x0A0000C9);    // every later call fails
//   fake_saf::hook("SAF_JwLogout", [&](fake_saf::Call &) { gate.pass(); return 0u; });
//   fake_saf::hook("SAF_JwLogin", [&](fake_saf::Call &) { n++; return fake_saf::kOwnAnswer; });
//   auto calls = fake_saf::calls("SAF_Initialize");
//   calls[0].bytes.at("config")                      // the SafInitConfig sent
//
// Handles are plain numbers that are never dereferenced. The fake keeps the
// tokens and keys it issued and records a misuse (never returned as
// success) for a second SAF_JwLogout of a token, a logged-out token in use,
// and an unknown key.
#pragma once

#include <saf_api.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fake_saf {

using Bytes = std::vector<uint8_t>;

// One call as the fake saw it.
struct Call {
  std::string fn;                          // "SAF_JwEncrypt"
  std::map<std::string, uint64_t> values;  // integer arguments by name ("mode", "ivLen", ...)
  std::map<std::string, Bytes> bytes;      // records and buffers by name ("config", "iv", ...)
  void *token = nullptr;                   // the token or key handle passed, if any
  void *key = nullptr;
};

// A hook runs when the call has been logged and returns the result code, or
// kOwnAnswer to let the call go on as without the hook (scripted result, else
// the fake's own answer with its out-arguments).
using Hook = std::function<std::optional<SafResultCode>(Call &)>;
inline constexpr std::nullopt_t kOwnAnswer = std::nullopt;

void reset();
// Every later call of fn returns result (after the fake's checks).
void script(const std::string &fn, SafResultCode result);
void hook(const std::string &fn, Hook h);

std::vector<Call> calls(const std::string &fn = "");
size_t count(const std::string &fn);
// Forgets the calls seen so far; tokens, keys, scripts and hooks stay.
void clearCalls();
std::vector<std::string> misuses();

// The largest number of adapter-locked calls (everything but the data
// operations, the token check, the serial read, the callback registration
// and sar_error) seen running at once; more than 1 means the adapter lock
// failed. The same for the four data operations.
int maxLockedInFlight();
int maxDataInFlight();

// What the default answers hand out.
void setSecondsLeft(int32_t seconds);  // SAF_JwTokenExpire
void setValidity(int32_t seconds);     // SAF_JwLogin
void setSerial(const std::string &serial);
void setKeyCounts(uint32_t total, uint32_t used);  // SAF_JwSPMKeyInfo
void setDevType(int32_t type);

// The tokens the fake made and those it logged out.
std::vector<void *> issuedTokens();
bool isLoggedOut(void *token);

// Calls the callback given to SAF_RegDevCallback with (name, event) on a new
// thread, as a device monitor does; the caller joins it.
std::thread fireEvent(const std::string &name, uint32_t event);

// A point where a hooked call waits until the test lets it go.
class Gate {
 public:
  // Called inside a hook: counts the arrival, then blocks until open().
  void pass();
  // Blocks until n calls have arrived at pass(); false when they have not
  // within the time given.
  bool waitArrivals(int n, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  void open();

 private:
  std::mutex m_Mutex;
  std::condition_variable m_Changed;
  int m_Arrived = 0;
  bool m_Open = false;
};

}  // namespace fake_saf
