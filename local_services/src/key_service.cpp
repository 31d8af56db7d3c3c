// The key management service's requests that carry an access token: new
// session and group keys, keys by id, the system id and the medium's record.
// A key K travels wrapped under the requester's next fill slice F[sn,
// sn+16): "keyCipher" is SM4-ECB of K under the slice, or K xor the slice
// (config wrap "xor"), "decKeySn" is sn and "keyHash" SM3(K).
#include <algorithm>
#include <mutex>

#include "crypto.h"
#include "endpoints.h"
#include "state.h"

namespace kelvo::local_services {

namespace {

constexpr int kCodeOtherDevice = 2001;  // the body's spmId is not the token's device
constexpr int kCodeTokenExpired = 2003;
constexpr int kCodeTokenUnknown = 2005;  // no token, or one the service never issued
constexpr int kCodeUnknownDevice = 3091;
constexpr int kCodeNoFill = 3046;  // no fill slice left for a key
constexpr int kCodeEmptyAccount = 3443;
constexpr int kCodeNotAPeer = 3456;  // neither the creator nor a peer of the session key
constexpr int kCodeUnknownKey = 3605;
constexpr int kCodeOtherKeyType = 3902;

// The token the request carries ("Authorization" holds the access text
// itself, no scheme word). Returns the refusal, or nothing with `token`
// set. The caller holds the mutex.
std::optional<Reply> _authorize(const Exchange& exchange, Token& token) {
  if (Fault_is(exchange.fault, "token_invalid")) return Reply::refused(kCodeTokenUnknown, "token refused (fault)");
  if (Fault_is(exchange.fault, "token_expired")) return Reply::refused(kCodeTokenExpired, "token expired (fault)");
  if (exchange.request.get_header_value_count("Authorization") != 1)
    return Reply::refused(kCodeTokenUnknown, "Authorization missing or sent more than once");
  const Token* found = exchange.state.sessions.token(exchange.request.get_header_value("Authorization"));
  if (!found) return Reply::refused(kCodeTokenUnknown, "token unknown");
  if (found->expired(Clock::now())) return Reply::refused(kCodeTokenExpired, "token expired");
  token = *found;
  return std::nullopt;
}

// The body's spmId must be the token's device. Returns the refusal, or nothing.
std::optional<Reply> _sameDevice(const Json& body, const Token& token) {
  if (body["spmId"] != token.spmId) return Reply::refused(kCodeOtherDevice, "spmId is not the token's device");
  return std::nullopt;
}

// K under the requester's next fill slice, as the key reply's "data".
Reply _keyReply(Exchange& exchange, Device& device, const std::string& keyId, ByteView key) {
  std::uint64_t sn = 0;
  if (!device.takeSlice(sn)) return Reply::refused(kCodeNoFill, "no fill left for a key");
  const ByteView slice = device.slice(sn);
  const std::string& wrap = exchange.state.config.wrap;
  Bytes cipher;
  if (wrap == "xor") {
    cipher.resize(kSm4Block);
    for (std::size_t i = 0; i < kSm4Block; i++) cipher[i] = key[i] ^ slice[i];
  } else {
    cipher = Sm4_ecb(Sm4Direction::Encrypt, slice, key);
  }
  Bytes hash = Sm3_digest(key);
  if (Fault_is(exchange.fault, "bad_key_hash")) hash[0] ^= 0x01;
  return Reply::envelope(200, "success",
                         Json{{"keyId", keyId},
                              {"decKeyTag", device.tag},
                              {"decKeySn", sn},
                              {"decKeyAlg", wrap},
                              {"keyCipher", Hex_encode(cipher)},
                              {"keyHash", Hex_encode(hash)}});
}

Reply _addKey(Exchange& exchange) {
  std::lock_guard lock(exchange.state.mutex);
  Token token;
  if (auto refusal = _authorize(exchange, token)) return *refusal;
  if (auto refusal = Body_require(exchange, {{"spmId", MemberType::Text},
                                             {"keyLength", MemberType::Number},
                                             {"algorithm", MemberType::Number},
                                             {"calcMode", MemberType::Number},
                                             {"accounts", MemberType::Array},
                                             {"accountType", MemberType::Number},
                                             {"auth", MemberType::Number},
                                             {"appId", MemberType::Text},
                                             {"keyType", MemberType::Number},
                                             {"spmType", MemberType::Number}}))
    return *refusal;
  const Json& body = *exchange.body;
  const Json& accounts = body["accounts"];
  if (accounts.empty() || !std::all_of(accounts.begin(), accounts.end(), [](const Json& a) { return a.is_string(); }))
    return Reply::refused(kCodeMissingMember, "accounts is not a list of texts");
  if (auto refusal = _sameDevice(body, token)) return *refusal;
  if (std::any_of(accounts.begin(), accounts.end(), [](const Json& a) { return a == ""; }))
    return Reply::refused(kCodeEmptyAccount, "an account is empty");
  if (body["keyType"] != 1 && body["keyType"] != 2) return Reply::refused(kCodeBadSize, "keyType is neither 1 nor 2");
  if (body["keyLength"] != kSm4Block) return Reply::refused(kCodeBadSize, "keyLength is not 16");
  Device* device = exchange.state.devices.find(token.spmId);
  if (!device) return Reply::refused(kCodeUnknownDevice, "the token's device is gone");
  if (!device->holdsSlice(device->used)) return Reply::refused(kCodeNoFill, "no fill left for a key");

  ServiceKey key;
  key.key = Crypto_random(kSm4Block);
  key.keyType = body["keyType"];
  key.creator = token.account;
  key.accounts = accounts.get<std::vector<std::string>>();
  key.appId = body["appId"];
  key.spmId = token.spmId;
  const Bytes k = key.key;
  const std::string keyId = exchange.state.sessions.addKey(std::move(key));
  return _keyReply(exchange, *device, keyId, k);
}

Reply _queryKey(Exchange& exchange) {
  std::lock_guard lock(exchange.state.mutex);
  Token token;
  if (auto refusal = _authorize(exchange, token)) return *refusal;
  if (auto refusal = Body_require(
          exchange, {{"spmId", MemberType::Text}, {"keyId", MemberType::Text}, {"keyType", MemberType::Number}}))
    return *refusal;
  const Json& body = *exchange.body;
  if (auto refusal = _sameDevice(body, token)) return *refusal;
  const std::string keyId = body["keyId"];
  const ServiceKey* key = exchange.state.sessions.key(keyId);
  if (!key) return Reply::refused(kCodeUnknownKey, "no key " + keyId);
  if (body["keyType"] != key->keyType) return Reply::refused(kCodeOtherKeyType, "the key is of another keyType");
  // Session keys are for their creator and peers; group keys for any
  // account that logged in.
  if (key->keyType == 1 && key->creator != token.account &&
      std::find(key->accounts.begin(), key->accounts.end(), token.account) == key->accounts.end())
    return Reply::refused(kCodeNotAPeer, "the account is neither the key's creator nor a peer");
  Device* device = exchange.state.devices.find(token.spmId);
  if (!device) return Reply::refused(kCodeUnknownDevice, "the token's device is gone");
  const Bytes k = key->key;
  return _keyReply(exchange, *device, keyId, k);
}

Reply _systemId(Exchange& exchange) {
  std::lock_guard lock(exchange.state.mutex);
  Token token;
  if (auto refusal = _authorize(exchange, token)) return *refusal;
  return Reply::envelope(200, "success", exchange.state.config.systemId);
}

Reply _mediumInfo(Exchange& exchange) {
  std::lock_guard lock(exchange.state.mutex);
  Token token;
  if (auto refusal = _authorize(exchange, token)) return *refusal;
  if (auto refusal = Body_require(exchange, {{"spmId", MemberType::Text}})) return *refusal;
  if (!exchange.state.devices.find((*exchange.body)["spmId"]))
    return Reply::refused(kCodeUnknownDevice, "no device " + (*exchange.body)["spmId"].get<std::string>());
  return Reply::envelope(200, "success", exchange.state.config.kmsInfo);
}

}  // namespace

void KeyService_register(Router& router) {
  router.add(Group::KeyService, "POST", "/kms-server/murn/v1/sessionKey/add", _addKey);
  router.add(Group::KeyService, "POST", "/kms-server/murn/v1/sessionKey/query", _queryKey);
  router.add(Group::KeyService, "GET", "/kms-server/murn/v1/sys/getSystemId", _systemId);
  router.add(Group::KeyService, "POST", "/kms-server/murn/v1/common/medium/kmsInfo", _mediumInfo);
}

}  // namespace kelvo::local_services
