// One crypto-service session of the client API library: opened for one file
// operation (or the crypto-service check) on the soft module, it obtains
// session keys by peer account or by key id, hands out encrypt and decrypt
// operations bound to them for the container, and closes everything again.
//
// Every library call of the program is made here with the process-wide
// gate held, so no two calls ever overlap; at most one session is open per
// process. Texts are checked and copied into fixed, zero-filled buffers,
// and every buffer that held parameters or data is wiped after use.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Vesk.h"
#include "WujApiTable.h"

namespace orbelin {

// A library call that returned a failure: its raw status and the step.
class StatusError : public std::runtime_error {
 public:
  StatusError(uint32_t status, std::string operation);
  uint32_t status() const noexcept { return status_; }
  const std::string& operation() const noexcept { return operation_; }

 private:
  uint32_t status_;
  std::string operation_;
};

// Any other failure of the session, with its fixed message.
class SessionError : public std::runtime_error {
 public:
  enum class Kind { message };
  explicit SessionError(const std::string& message) : std::runtime_error(message) {}
  Kind kind() const noexcept { return Kind::message; }
};

class WujSession : public std::enable_shared_from_this<WujSession> {
  struct Passkey {};

 public:
  // The crypto-service settings: "qdnsUrl", "appId", "authCode" (required)
  // and "pin" (optional).
  using Settings = std::map<std::string, std::string>;

  // Opens the process's one session for account. Throws SessionError or
  // StatusError; nothing stays open then.
  static std::shared_ptr<WujSession> init(const std::string& account, const Settings& settings,
                                          const WujApi& api = WujApi::exports());

  // A new session key for the peer account: its key id and an encrypt
  // operation bound to it.
  std::pair<std::string, Vesk::Cipher> createSessionKey(const std::string& peer);
  // The decrypt operation of an existing key.
  Vesk::Cipher queryKey(const std::string& keyId);
  // Releases the keys and ends the library session; idempotent, never
  // fails (a failed end only sets restartRequired).
  void close() noexcept;

  // Held around every library call and every check or change of the
  // process-wide flags; not recursive.
  static std::mutex& gate();
  // A session is open.
  static bool active();
  // A session failed to end: every new one is refused until the program
  // restarts.
  static bool restartRequired();

  WujSession(Passkey, const WujApi& api) : api_(&api) {}
  ~WujSession();
  WujSession(const WujSession&) = delete;
  WujSession& operator=(const WujSession&) = delete;

 private:
  void open(const std::string& account, const Settings& settings);
  void allocateParameters(const Settings& settings, const std::string& account, const std::string& url);
  void clearParameters() noexcept;
  std::vector<uint8_t> transform(KEYHANDLE handle, std::span<const uint8_t> data, bool encrypt);
  Vesk::Cipher operation(KEYHANDLE handle, bool encrypt);
  KEYHANDLE record(KEYHANDLE handle);
  static const std::string& setting(const Settings& settings, const std::string& key);

  const WujApi* api_;
  std::unique_ptr<APP_INFO> appPtr_;
  std::unique_ptr<char[]> urlBuf_;
  size_t urlLen_ = 0;
  bool initialized_ = false;
  std::vector<KEYHANDLE> handles_;
};

}  // namespace orbelin
