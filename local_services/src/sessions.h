// What the key management service remembers between requests: logins
// between their two steps, the access tokens it issued and the keys it
// made. Not locked itself: part of the shared state.
#ifndef KELVO_LOCAL_SERVICES_SESSIONS_H
#define KELVO_LOCAL_SERVICES_SESSIONS_H

#include <chrono>
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bytes.h"
#include "json.h"

namespace kelvo::local_services {

using Clock = std::chrono::steady_clock;

// A login's second step finds its first by these.
struct LoginStep {
  std::string spmId;
  std::uint64_t keySn = 0;
  std::string randomB;  // lowercase hex

  auto operator<=>(const LoginStep&) const = default;
};

struct PendingLogin {
  std::string requestSn;  // of the first step; recorded, not compared
  std::string account;
  std::string appId;
  Clock::time_point deadline;
};

struct Token {
  std::string spmId;
  std::string account;
  std::string appId;
  Clock::time_point issued;
  std::uint32_t expire = 0;  // seconds

  bool expired(Clock::time_point now) const { return now - issued >= std::chrono::seconds(expire); }
};

struct ServiceKey {
  Bytes key;                          // K, 16 bytes
  int keyType = 1;                    // 1 session key, 2 group key
  std::string creator;                // the creating account
  std::vector<std::string> accounts;  // the peers, or the group id
  std::string appId;
  std::string spmId;  // the creator's device

  Json toJson(const std::string& keyId) const;
};

class Sessions {
 public:
  static constexpr std::chrono::seconds kLoginTime{120};

  void addLogin(LoginStep step, PendingLogin login);
  // The pending first step, removed: a second step is tried once. Nothing
  // when there is none or its time is over.
  std::optional<PendingLogin> takeLogin(const LoginStep& step);

  // A new access token: "t" and 48 hex digits.
  std::string issueToken(Token token);
  const Token* token(const std::string& text) const;

  // Stores K under a new key id (32 hex digits) and returns the id.
  std::string addKey(ServiceKey key);
  const ServiceKey* key(const std::string& keyId) const;

  // Tokens and logins of device `from` belong to device `to` from now on.
  void rebind(const std::string& from, const std::string& to);
  void clear();

 private:
  std::map<LoginStep, PendingLogin> logins_;
  std::map<std::string, Token> tokens_;
  std::map<std::string, ServiceKey> keys_;
};

}  // namespace kelvo::local_services

#endif
