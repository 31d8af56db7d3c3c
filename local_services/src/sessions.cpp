/*
 * Keeps the key management service's memory in three ordered maps: pending logins keyed by device,
 * slice and randomB, issued tokens keyed by their text, and keys keyed by their id. Stale logins
 * are purged only when a new login is added, and takeLogin removes whatever entry it finds. Tokens
 * and keys stay until clear().
 */
#include "sessions.h"

#include <iterator>

#include "crypto.h"

namespace kelvo::local_services {

Json ServiceKey::toJson(const std::string& keyId) const {
  return Json{{"keyId", keyId},       {"key", Hex_encode(key)}, {"keyType", keyType}, {"creator", creator},
              {"accounts", accounts}, {"appId", appId},         {"spmId", spmId}};
}

void Sessions::addLogin(LoginStep step, PendingLogin login) {
  // Logins that never had their second step are dropped when their time is over.
  const Clock::time_point now = Clock::now();
  // This is the only purge, so stale logins remain until the next addLogin or until takeLogin
  // meets them.
  std::erase_if(logins_, [now](const auto& entry) { return entry.second.deadline <= now; });
  // A first step with the same device, slice and randomB replaces the earlier one.
  logins_.insert_or_assign(std::move(step), std::move(login));
}

std::optional<PendingLogin> Sessions::takeLogin(const LoginStep& step) {
  auto it = logins_.find(step);
  if (it == logins_.end()) return std::nullopt;
  PendingLogin login = std::move(it->second);
  logins_.erase(it);
  // The entry was erased before this check, so an expired login is gone even though nothing is
  // returned.
  if (login.deadline <= Clock::now()) return std::nullopt;
  return login;
}

std::string Sessions::issueToken(Token token) {
  std::string text;
  // Drawn again on a collision, so no two tokens share a text; 24 random bytes give 48 hex digits.
  do text = 't' + Hex_encode(Crypto_random(24));
  while (tokens_.count(text));
  tokens_.emplace(text, std::move(token));
  return text;
}

const Token* Sessions::token(const std::string& text) const {
  auto it = tokens_.find(text);
  return it == tokens_.end() ? nullptr : &it->second;
}

std::string Sessions::addKey(ServiceKey key) {
  std::string id;
  do id = Hex_encode(Crypto_random(16));
  while (keys_.count(id));
  keys_.emplace(id, std::move(key));
  return id;
}

const ServiceKey* Sessions::key(const std::string& keyId) const {
  auto it = keys_.find(keyId);
  return it == keys_.end() ? nullptr : &it->second;
}

void Sessions::rebind(const std::string& from, const std::string& to) {
  for (auto& [text, token] : tokens_)
    if (token.spmId == from) token.spmId = to;
  // Re-keyed entries are collected apart so that the loop never meets them again.
  std::map<LoginStep, PendingLogin> moved;
  for (auto it = logins_.begin(); it != logins_.end();) {
    if (it->first.spmId == from) {
      LoginStep step = it->first;
      step.spmId = to;
      moved.insert_or_assign(std::move(step), std::move(it->second));
      it = logins_.erase(it);
    } else {
      ++it;
    }
  }
  // merge leaves in `moved` any entry whose key already exists under `to`, so the existing login
  // is kept and the moved one is dropped.
  logins_.merge(moved);
}

void Sessions::clear() {
  logins_.clear();
  tokens_.clear();
  keys_.clear();
}

}  // namespace kelvo::local_services
