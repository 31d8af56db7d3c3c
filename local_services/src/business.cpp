/*
 * Keeps the business back end's records in memory and answers lookups over them. Users are found
 * by linear scans of a deque, by e-mail with ASCII case folded, by id or by account. Codes are
 * kept in a map keyed by lower-case address, tokens in a map keyed by token, and publishes and
 * events are appended to vectors. Codes and tokens draw on OpenSSL's RAND_bytes, and a failure
 * there throws. userOfToken goes from the token map through userById, so disabling a user cuts off
 * its tokens without touching the map.
 */
#include "business.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <stdexcept>

#include <openssl/rand.h>

namespace kelvo::local_services {

namespace {

std::string _lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c); });
  return out;
}

void _random(unsigned char* out, std::size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) throw std::runtime_error("no random bytes");
}

std::string _randomHex(std::size_t bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::vector<unsigned char> raw(bytes);
  _random(raw.data(), raw.size());
  std::string out;
  for (unsigned char b : raw) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// Six decimal digits, each from a byte below 250 so that all are equally likely.
std::string _randomDigits() {
  std::string out;
  while (out.size() < 6) {
    unsigned char b;
    _random(&b, 1);
    // 250 is the largest multiple of 10 below 256, so each digit has 25 bytes; 249 gives '9',
    // while 250 to 255 are drawn again because keeping them would favour '0' to '5'.
    if (b < 250) out.push_back(char('0' + b % 10));
  }
  return out;
}

// The number of code points of UTF-8 text (continuation bytes not counted).
std::size_t _characters(std::string_view text) {
  // ASCII and lead bytes do not have the 10xxxxxx pattern; "é" (C3 A9) counts as one.
  return std::count_if(text.begin(), text.end(), [](unsigned char c) { return (c & 0xC0) != 0x80; });
}

}  // namespace

Json BusinessUser::toJson() const {
  return {{"email", email},
          {"userId", userId},
          {"account", account},
          {"activation", activation},
          {"disabled", disabled},
          {"provisioning", provisioning},
          {"passwordSet", !password.empty()}};
}

Json BusinessPublish::toJson() const {
  return {{"owner", owner}, {"fileId", fileId}, {"recipient", recipient}, {"sha256", sha256}, {"source", source}};
}

Json BusinessEvent::toJson() const {
  Json out = {{"userId", userId}};
  // A file event is told apart by its fileId or event; an activation report has neither set.
  if (!fileId.empty() || !event.empty()) {
    out["fileId"] = fileId;
    out["event"] = event;
  } else {
    out["activation"] = activation;
    out["detail"] = detail;
  }
  return out;
}

BusinessUser* Business::userByEmail(std::string_view email) {
  const std::string key = _lower(email);
  auto it = std::find_if(users_.begin(), users_.end(), [&](const BusinessUser& u) { return _lower(u.email) == key; });
  return it == users_.end() ? nullptr : &*it;
}

BusinessUser* Business::userById(std::string_view userId) {
  auto it = std::find_if(users_.begin(), users_.end(), [&](const BusinessUser& u) { return u.userId == userId; });
  return it == users_.end() ? nullptr : &*it;
}

BusinessUser* Business::userByAccount(std::string_view account) {
  auto it = std::find_if(users_.begin(), users_.end(), [&](const BusinessUser& u) { return u.account == account; });
  return it == users_.end() ? nullptr : &*it;
}

const BusinessUser* Business::userByAccount(std::string_view account) const {
  // Reuses the non-const search, which changes nothing.
  return const_cast<Business*>(this)->userByAccount(account);
}

BusinessUser& Business::addUser(const std::string& email, std::string userId, std::string account) {
  // Made-up names skip any that a caller chose before.
  while (userId.empty() || account.empty()) {
    ++lastUser_;
    char number[24];
    std::snprintf(number, sizeof number, "%08llu", static_cast<unsigned long long>(lastUser_));
    if (userId.empty() && !userById(std::string("user-") + number)) userId = std::string("user-") + number;
    if (account.empty() && !userByAccount(std::string("acct") + number)) account = std::string("acct") + number;
  }
  BusinessUser user;
  user.email = email;
  user.userId = std::move(userId);
  user.account = std::move(account);
  users_.push_back(std::move(user));
  return users_.back();
}

const BusinessCode& Business::issueCode(const std::string& email, const std::string& purpose) {
  // Creates the slot on first use; assigning replaces any earlier code, so only the newest one
  // matches.
  BusinessCode& code = codes_[_lower(email)];
  code = {_randomDigits(), purpose};
  return code;
}

const BusinessCode* Business::lastCode(std::string_view email) const {
  auto it = codes_.find(_lower(email));
  return it == codes_.end() ? nullptr : &it->second;
}

bool Business::takeCode(std::string_view email, std::string_view purpose, std::string_view code) {
  auto it = codes_.find(_lower(email));
  // A wrong purpose or code leaves the stored code usable; a match erases it, so a code works
  // once.
  if (it == codes_.end() || it->second.purpose != purpose || it->second.code != code) return false;
  codes_.erase(it);
  return true;
}

std::string Business::issueToken(const std::string& userId) {
  // 24 random bytes give 48 hex digits, high nibble first; the token is 49 characters starting
  // with 'b'.
  std::string token = 'b' + _randomHex(24);
  tokens_[token] = userId;
  return token;
}

BusinessUser* Business::userOfToken(std::string_view token) {
  auto it = tokens_.find(std::string(token));
  if (it == tokens_.end()) return nullptr;
  BusinessUser* user = userById(it->second);
  // The token stays mapped when its user is disabled or unknown; it just resolves to null.
  return user && !user->disabled ? user : nullptr;
}

void Business::revokeToken(std::string_view token) { tokens_.erase(std::string(token)); }

bool Business::mayOpen(std::string_view fileId, std::string_view sha256, std::string_view userId) const {
  return std::any_of(publishes_.begin(), publishes_.end(), [&](const BusinessPublish& p) {
    return p.fileId == fileId && p.sha256 == sha256 && p.recipient == userId;
  });
}

bool Business::mayCopy(std::string_view fileId, std::string_view userId) const {
  return std::any_of(publishes_.begin(), publishes_.end(), [&](const BusinessPublish& p) {
    // Unlike mayOpen, the content hash plays no part, and the owner qualifies as well as the
    // recipient.
    return p.fileId == fileId && (p.owner == userId || p.recipient == userId);
  });
}

Json Business::filesJson() const {
  Json publishes = Json::array();
  for (const BusinessPublish& p : publishes_) publishes.push_back(p.toJson());
  Json events = Json::array();
  for (const BusinessEvent& e : events_) events.push_back(e.toJson());
  return {{"publishes", std::move(publishes)}, {"events", std::move(events)}};
}

// Also resets lastUser_, so made-up names start over at 00000001.
void Business::clear() { *this = Business(); }

bool Business_isEmail(std::string_view email) {
  const std::size_t at = email.find('@');
  // Rejects an empty local part, more than 254 bytes and a second '@'.
  if (at == 0 || at == std::string_view::npos || email.size() > 254 ||
      email.find('@', at + 1) != std::string_view::npos)
    return false;
  const std::string_view domain = email.substr(at + 1);
  const std::size_t dot = domain.find('.');
  if (dot == 0 || dot == std::string_view::npos || domain.back() == '.') return false;
  return std::none_of(email.begin(), email.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7F; });
}

bool Business_isPassword(std::string_view password) {
  // Length is in code points, but only ASCII letters and digits satisfy the classes: "passwörd1"
  // is 9 characters.
  const std::size_t n = _characters(password);
  auto letter = [](unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  auto digit = [](unsigned char c) { return c >= '0' && c <= '9'; };
  return n >= 8 && n <= 128 && std::any_of(password.begin(), password.end(), letter) &&
         std::any_of(password.begin(), password.end(), digit);
}

}  // namespace kelvo::local_services
