// The client of the business back end: signs the user in, holds the
// signed-in state (in memory only) and makes the back end's JSON requests.
//
// Every request is one HTTPS POST of a JSON object of strings to an endpoint
// resolved against the base address, answered by a JSON object that is
// flattened into a map of texts. Each request runs on its own libcurl easy
// handle, so the sign-out at exit may overlap a worker's request. The
// program calls curl_global_init once in main, before any thread starts.
//
// The sign-in fields are written by the worker and read on the main thread
// for every page reply: they are guarded by one lock, and the accessors
// return snapshots.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orbelin {

// A failed back-end exchange: a short ASCII code (may be empty) and the
// message shown to the user, which is also what().
class ServiceError : public std::runtime_error {
 public:
  ServiceError(std::string code, const std::string& message) : std::runtime_error(message), code_(std::move(code)) {}
  const std::string& code() const noexcept { return code_; }
  std::string message() const { return what(); }

 private:
  std::string code_;
};

class BusinessClient {
 public:
  using Map = std::map<std::string, std::string>;

  static constexpr std::chrono::milliseconds defaultTimeout{30000};
  static constexpr size_t replyLimit = 65536;

  // baseURL must be an https URL with a host (its path ends in
  // "production/" so that endpoint names resolve beneath it); otherwise
  // every post fails with "invalid_url". A login must carry expectedAppId
  // and expectedQdnsUrl. timeout bounds each request as a whole.
  BusinessClient(std::string baseURL, std::string expectedAppId, std::string expectedQdnsUrl,
                 std::chrono::milliseconds timeout = defaultTimeout);
  ~BusinessClient();
  BusinessClient(const BusinessClient&) = delete;
  BusinessClient& operator=(const BusinessClient&) = delete;

  // The one request primitive. Throws ServiceError.
  Map post(std::string_view endpoint, const Map& body, bool authenticated);

  // Signs in (with a code: signs up). Every failure leaves the client
  // signed out.
  void login(const std::string& email, const std::string& password, const std::optional<std::string>& code,
             const std::optional<std::string>& confirmPassword);

  // Reports the crypto-service check ("report"); returns the new verified.
  bool observe(const std::string& activation, const std::string& detail);

  // Signs out at the back end when signed in (failures ignored), then
  // clears. Never fails.
  void logout() noexcept;

  // Back to the signed-out state.
  void clear();

  // Signed in: a token, the user's id and account, and the crypto-service
  // settings.
  bool isActive() const;
  std::optional<std::string> userId() const;
  std::optional<std::string> account() const;
  std::string email() const;
  bool verified() const;
  // A copy of the crypto-service settings; they hold the PIN, so the
  // caller wipes it.
  std::optional<Map> sdkSettings() const;

  // The user id of a response: "userId" when present, else "recipientId".
  static std::string idOf(const Map& response);
  // The checked business account of a response.
  static std::string accountOf(const Map& response);

 private:
  static std::string friendlyMessage(std::string_view code, long status);
  bool activeLocked() const;
  void clearLocked();

  std::string baseURL_;
  bool baseValid_ = false;
  std::string expectedAppId_;
  std::string expectedQdnsUrl_;
  std::chrono::milliseconds timeout_;

  mutable std::mutex lock_;  // guards every field below
  std::optional<std::string> token_;
  std::optional<std::string> userId_;
  std::optional<std::string> account_;
  std::string email_;
  bool verified_ = false;
  std::optional<Map> sdkSettings_;
};

}  // namespace orbelin
