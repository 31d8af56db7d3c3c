// The login service: the two steps in which a device proves that it holds
// its fill, and the access token the key requests then carry.
//   first step:  the service takes the device's next 16-byte fill slice
//                (keySn) and a random randomB, and keeps them 120 s;
//   second step: the client's macAB must be the login MAC at keySn over
//                randomA, randomB; the service answers with its own MAC over
//                randomB, randomA (macBA) and a new token.
// The login MAC at sn over X, Y is the second block of SM4-CBC under the
// fill slice F[sn, sn+16) with the shared calMac IV of X ‖ Y ‖ 16 × 0x10.
#include <openssl/crypto.h>

#include <mutex>

#include "crypto.h"
#include "endpoints.h"
#include "state.h"

namespace kelvo::local_services {

namespace {

constexpr int kCodeNoFill = 3001;         // no fill slice left for a login
constexpr int kCodeUnknownDevice = 3091;  // no such device for this account and appId
constexpr int kCodeNotActivated = 2022;   // the account's service is not activated yet
constexpr int kCodeNoFirstStep = 1068;    // no first step for this second one
constexpr int kCodeBadMac = 1069;         // macAB is wrong

Bytes _calMac(ByteView slice, ByteView iv, ByteView x, ByteView y) {
  const Bytes padding(kSm4Block, 0x10);
  const std::optional<Bytes> c = Sm4_cbc(Sm4Direction::Encrypt, slice, iv, Bytes_join({x, y, padding}), false);
  return Bytes(c->begin() + kSm4Block, c->begin() + 2 * kSm4Block);
}

// A member of 32 lowercase hex digits, as 16 bytes.
bool _hex16(const Json& body, const char* name, Bytes& out) {
  const std::string& text = body[name].get_ref<const std::string&>();
  std::optional<Bytes> bytes = Hex_decode(text);
  if (!bytes || bytes->size() != 16 || Hex_encode(*bytes) != text) return false;
  out = std::move(*bytes);
  return true;
}

Reply _firstRequest(Exchange& exchange) {
  if (auto refusal = Body_require(exchange, {{"requestSn", MemberType::Text},
                                             {"spmId", MemberType::Text},
                                             {"account", MemberType::Text},
                                             {"appId", MemberType::Text},
                                             {"spmType", MemberType::Number}}))
    return *refusal;
  const Json& body = *exchange.body;
  Bytes requestSn;
  if (!_hex16(body, "requestSn", requestSn))
    return Reply::refused(kCodeBadSize, "requestSn is not 32 lowercase hex digits");

  const std::string spmId = body["spmId"];
  std::lock_guard lock(exchange.state.mutex);
  Device* device = exchange.state.devices.find(spmId);
  if (!device || device->account != body["account"] || device->appId != body["appId"])
    return Reply::refused(kCodeUnknownDevice, "no device " + spmId + " for this account and appId");
  // A business user whose provisioning is still pending may not log in yet.
  if (const BusinessUser* user = exchange.state.business.userByAccount(device->account);
      user && user->provisioningPending())
    return Reply::refused(kCodeNotActivated, "service not activated for " + device->account);
  std::uint64_t keySn = 0;
  if (!device->takeSlice(keySn)) return Reply::refused(kCodeNoFill, "no fill left for a login");
  const Bytes randomB = Crypto_random(16);
  exchange.state.sessions.addLogin(
      {spmId, keySn, Hex_encode(randomB)},
      {body["requestSn"], body["account"], body["appId"], Clock::now() + Sessions::kLoginTime});
  return Reply::envelope(
      200, "success",
      Json{{"keyTag", std::to_string(device->tag)}, {"keySn", keySn}, {"randomB", Hex_encode(randomB)}});
}

Reply _secondRequest(Exchange& exchange) {
  if (auto refusal = Body_require(exchange, {{"requestSn", MemberType::Text},
                                             {"spmId", MemberType::Text},
                                             {"account", MemberType::Text},
                                             {"appId", MemberType::Text},
                                             {"randomA", MemberType::Text},
                                             {"macAB", MemberType::Text},
                                             {"randomB", MemberType::Text},
                                             {"keySn", MemberType::Number},
                                             {"spmType", MemberType::Number},
                                             {"firstLoginFlag", MemberType::Boolean}}))
    return *refusal;
  const Json& body = *exchange.body;
  Bytes randomA, macAB, randomB;
  for (auto [name, out] : {std::pair{"randomA", &randomA}, std::pair{"macAB", &macAB}, std::pair{"randomB", &randomB}})
    if (!_hex16(body, name, *out))
      return Reply::refused(kCodeBadSize, std::string(name) + " is not 32 lowercase hex digits");
  if (!body["keySn"].is_number_unsigned()) return Reply::refused(kCodeBadSize, "keySn is negative");

  const std::string spmId = body["spmId"];
  const std::uint64_t keySn = body["keySn"];
  std::lock_guard lock(exchange.state.mutex);
  // The first step is matched by device, slice and randomB; its requestSn
  // was recorded and is not compared (the client may send an earlier one).
  std::optional<PendingLogin> first = exchange.state.sessions.takeLogin({spmId, keySn, Hex_encode(randomB)});
  const Device* device = exchange.state.devices.find(spmId);
  if (!first || first->account != body["account"] || first->appId != body["appId"] || !device ||
      !device->holdsSlice(keySn))
    return Reply::refused(kCodeNoFirstStep, "no first step for this device, keySn and randomB");

  const ByteView slice = device->slice(keySn);
  const ByteView iv = exchange.state.config.calMacIv;
  const Bytes expected = _calMac(slice, iv, randomA, randomB);
  if (CRYPTO_memcmp(expected.data(), macAB.data(), expected.size()) != 0)
    return Reply::refused(kCodeBadMac, "macAB is not the login MAC");

  Bytes macBA = _calMac(slice, iv, randomB, randomA);
  if (Fault_is(exchange.fault, "bad_mac")) {
    if (exchange.fault->params.value("form", "flip") == "swap")
      macBA = expected;  // over randomA ‖ randomB
    else
      macBA[0] ^= 0x01;
  }
  const std::uint32_t expire = exchange.state.config.expire;
  const std::string token =
      exchange.state.sessions.issueToken({spmId, first->account, first->appId, Clock::now(), expire});
  return Reply::envelope(200, "success",
                         Json{{"keyTag", std::to_string(device->tag)},
                              {"accessToken", token},
                              {"randomB", Hex_encode(randomB)},
                              {"randomA", Hex_encode(randomA)},
                              {"expire", expire},
                              {"macBA", Hex_encode(macBA)}});
}

}  // namespace

void Login_register(Router& router) {
  router.add(Group::KeyService, "POST", "/iam-auth/auth/firstRequest", _firstRequest);
  router.add(Group::KeyService, "POST", "/iam-auth/auth/secondRequest", _secondRequest);
}

}  // namespace kelvo::local_services
