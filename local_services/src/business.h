// The business back end's records: the user registry (which the key service
// shares: a user's account is its key-service account), the codes it mailed,
// the bearer tokens it issued, the containers it registered ("publish") and
// the audit events it was told of ("report"). Not locked itself: part of the
// shared state.
#ifndef KELVO_LOCAL_SERVICES_BUSINESS_H
#define KELVO_LOCAL_SERVICES_BUSINESS_H

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "json.h"

namespace kelvo::local_services {

struct BusinessUser {
  std::string email;
  std::string password;  // empty until the user set one (sign-up)
  std::string userId;
  std::string account;                 // the key-service account: letters and digits
  std::string activation = "pending";  // "verified" once the client reported "joined"
  bool disabled = false;
  // "active", or "pending" while the ordering process has not finished: the
  // key service then refuses the account's login as "service not activated".
  std::string provisioning = "active";

  bool provisioningPending() const { return provisioning == "pending"; }
  // Everything but the password.
  Json toJson() const;
};

// One registered container: `recipient` may open it, `owner` registered it,
// `source` is the container it was copied from ("" for none).
struct BusinessPublish {
  std::string owner;
  std::string fileId;
  std::string recipient;
  std::string sha256;
  std::string source;

  Json toJson() const;
};

// One "report": a file event ("opened", "failed") or an activation report.
struct BusinessEvent {
  std::string userId;
  std::string fileId;
  std::string event;
  std::string activation;
  std::string detail;

  Json toJson() const;
};

// What "code" mailed last to an address.
struct BusinessCode {
  std::string code;     // six digits
  std::string purpose;  // "signup" or "reset"
};

class Business {
 public:
  // E-mail addresses are compared without regard to ASCII case.
  BusinessUser* userByEmail(std::string_view email);
  BusinessUser* userById(std::string_view userId);
  // The key service looks its accounts up here.
  BusinessUser* userByAccount(std::string_view account);
  const BusinessUser* userByAccount(std::string_view account) const;
  // A new user without a password. An empty userId or account is made up
  // ("user-<n>", "acct<n>"); the caller has checked that neither is taken.
  BusinessUser& addUser(const std::string& email, std::string userId = "", std::string account = "");

  // Mails a new code (the last one for the address is the only valid one).
  const BusinessCode& issueCode(const std::string& email, const std::string& purpose);
  const BusinessCode* lastCode(std::string_view email) const;
  // True when `code` is the address's last code for `purpose`; it is used up.
  bool takeCode(std::string_view email, std::string_view purpose, std::string_view code);

  // A new bearer token for the user.
  std::string issueToken(const std::string& userId);
  // The user of a live token: issued, not signed out, user not disabled.
  BusinessUser* userOfToken(std::string_view token);
  void revokeToken(std::string_view token);

  void addPublish(BusinessPublish publish) { publishes_.push_back(std::move(publish)); }
  void addEvent(BusinessEvent event) { events_.push_back(std::move(event)); }
  // A publish of (fileId, sha256) names `userId` as its recipient.
  bool mayOpen(std::string_view fileId, std::string_view sha256, std::string_view userId) const;
  // `fileId` was published by `userId` or for `userId`.
  bool mayCopy(std::string_view fileId, std::string_view userId) const;

  // {"publishes": [...], "events": [...]}
  Json filesJson() const;
  void clear();

 private:
  std::deque<BusinessUser> users_;             // a deque: references stay valid as it grows
  std::map<std::string, BusinessCode> codes_;  // lower-case e-mail → last code
  std::map<std::string, std::string> tokens_;  // token → user id
  std::vector<BusinessPublish> publishes_;
  std::vector<BusinessEvent> events_;
  std::uint64_t lastUser_ = 0;
};

// The rules the back end sets for what users type.
bool Business_isEmail(std::string_view email);
// 8 to 128 characters, at least one letter and one digit.
bool Business_isPassword(std::string_view password);

}  // namespace kelvo::local_services

#endif
