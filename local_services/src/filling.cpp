// The filling service: gives a soft-module client its device id (getSpmId)
// and sends it a fill key (scmAdd). scmAdd checks and answers what the
// client's filling steps expect of their peer:
//   1. the client's proof: ss = Kyber decapsulation of "ct" under the
//      service's key pair; T = HMAC-SM3 (key ss[0,16)) of ss[16,32);
//      K = T[0,16) xor T[16,32); R = SM4-CBC decryption of "randomEnc" under
//      K, IV ss[0,16); "sign" must be R signed under "dilithum5PubKey";
//   2. the material: the device's current fill again ("isPullAgain" 1 with a
//      record), or new random bytes under a new tag;
//   3. the inner record Plain: a new SM2 pair E whose private key travels
//      under S16 (itself SM2-encrypted to the client's "publicKey"), and the
//      fill under a new key ka, which travels SM2-encrypted to E;
//   4. Plain under SM4-CBC with key and IV from SM3 applied five times to
//      the secret of a Kyber encapsulation to the client's "kyberPubKey".
#include <openssl/crypto.h>

#include <algorithm>
#include <mutex>

#include "crypto.h"
#include "devices.h"
#include "endpoints.h"
#include "state.h"

namespace kelvo::local_services {

namespace {

constexpr int kCodeSignature = 3027;  // the client's signature does not open to its R

// What the filling steps of the client send, decoded and checked.
struct ScmAddRequest {
  std::string appId;
  std::string account;
  Bytes ct;
  Bytes randomEnc;
  Bytes sign;
  Bytes dilithiumKey;
  Bytes kyberKey;
  ossl::Pkey publicKey;  // the client's SM2 key P
  std::uint64_t keyLength = 0;
  bool pullAgain = false;  // "isPullAgain" 1: the current fill once more
};

Reply _success(Json data) { return Reply::envelope(200, "success", std::move(data)); }

// A base64 member of exactly `size` bytes.
bool _base64(const Json& body, const char* name, std::size_t size, Bytes& out, std::string& error) {
  std::optional<Bytes> bytes = Base64_decode(body[name].get_ref<const std::string&>());
  if (!bytes || bytes->size() != size) {
    error = std::string(name) + " is not base64 of " + std::to_string(size) + " bytes";
    return false;
  }
  out = std::move(*bytes);
  return true;
}

// Checks the members' sizes and forms; returns what is wrong, or "".
std::string _decode(const Json& body, ScmAddRequest& r) {
  std::string error;
  if (!_base64(body, "ct", kKyberCiphertext, r.ct, error) ||
      !_base64(body, "sign", kDilithiumSignature + 32, r.sign, error) ||
      !_base64(body, "dilithum5PubKey", kDilithiumPublicKey, r.dilithiumKey, error) ||
      !_base64(body, "kyberPubKey", kKyberPublicKey, r.kyberKey, error))
    return error;

  std::optional<Bytes> randomEnc = Hex_decode(body["randomEnc"].get_ref<const std::string&>());
  if (!randomEnc || randomEnc->size() != 32) return "randomEnc is not 64 hex digits";
  r.randomEnc = std::move(*randomEnc);

  // X[64] ‖ Y[64], each coordinate right-aligned in its field.
  std::optional<Bytes> point = Hex_decode(body["publicKey"].get_ref<const std::string&>());
  if (!point || point->size() != 2 * kEccField) return "publicKey is not 256 hex digits";
  const ByteView p(*point);
  auto zero = [](ByteView half) {
    return std::all_of(half.begin(), half.end(), [](std::uint8_t b) { return b == 0; });
  };
  if (!zero(p.subspan(0, 32)) || !zero(p.subspan(64, 32))) return "publicKey's fields do not have zero high halves";
  r.publicKey = Sm2_publicKey(p.subspan(32, 32), p.subspan(96, 32));
  if (!r.publicKey) return "publicKey is not a point of the SM2 curve";

  const Json& length = body["keyLength"];
  if (!length.is_number_unsigned() || length.get<std::uint64_t>() % kSlice != 0 ||
      length.get<std::uint64_t>() < kMinFill || length.get<std::uint64_t>() > kMaxFill)
    return "keyLength is not a multiple of 16 from 2048 to 10485760";
  r.keyLength = length;

  const Json& again = body["isPullAgain"];
  if (again != 1 && again != 2) return "isPullAgain is neither 1 nor 2";
  r.pullAgain = again == 1;
  return "";
}

// Step 1: true when "sign" opens under the client's Dilithium key to the R
// that "randomEnc" holds under the key agreed through "ct".
bool _proofHolds(const ScmAddRequest& r, const KyberKeyPair& service) {
  const Bytes ss = Kyber_decapsulate(r.ct, service.secretKey);
  const ByteView secret(ss);
  const Bytes t = Sm3_hmac(secret.first(16), secret.subspan(16, 16));
  Bytes k(kSm4Block);
  for (std::size_t i = 0; i < k.size(); i++) k[i] = t[i] ^ t[16 + i];
  const std::optional<Bytes> random = Sm4_cbc(Sm4Direction::Decrypt, k, secret.first(16), r.randomEnc, false);
  const std::optional<Bytes> opened = Dilithium_open(r.sign, r.dilithiumKey);
  return random && opened && opened->size() == random->size() &&
         CRYPTO_memcmp(opened->data(), random->data(), random->size()) == 0;
}

// Step 3: the inner record for `fill`, with the new E and ka it made.
struct Plain {
  Json record;
  Sm2KeyPair envelope;  // E
  Bytes ka;
};

Plain _plain(const ScmAddRequest& r, ByteView fill, const FaultRule* fault) {
  Plain out;
  out.envelope = Sm2_generate();
  const Bytes s16 = Crypto_random(kSm4Block);
  const Bytes symCipher = Sm2_encrypt(r.publicKey.get(), s16);
  const Bytes encPrivate = Bytes_join({Bytes(32, 0), Sm4_ecb(Sm4Direction::Encrypt, s16, out.envelope.d)});
  const Bytes envelopePublic = Bytes_join({Sm2_field(out.envelope.x), Sm2_field(out.envelope.y)});

  out.ka = Crypto_random(kSm4Block);
  const ossl::Pkey envelopeKey = Sm2_publicKey(out.envelope.x, out.envelope.y);
  const Bytes cipherKa = Sm2_encrypt(envelopeKey.get(), out.ka);
  Bytes cipherFill = Sm4_ecb(Sm4Direction::Encrypt, out.ka, fill);
  const std::string cipherHash = Hex_encode(Sm3_digest(cipherFill));
  if (Fault_is(fault, "short_cipherfill")) cipherFill.resize(cipherFill.size() - kSm4Block);

  out.record = Json{
      {"fillKeyCipherHash", cipherHash},
      {"fillKeyPlainHash", Hex_encode(Sm3_digest(fill))},
      {"envelopePublicKey", Hex_encode(envelopePublic)},
      {"envelopeEncPrivateKey", Hex_encode(encPrivate)},
      {"cipherKa", Hex_encode(cipherKa)},
      {"symCipher", Hex_encode(symCipher)},
      {"cipherFillKey", Base64_encode(cipherFill)},
  };
  Fault_editMember(fault, MemberScope::Plain, out.record);
  return out;
}

Reply _getSpmId(Exchange& exchange) {
  const std::string appId = exchange.request.get_param_value("appId");
  const std::string account = exchange.request.get_param_value("account");
  if (appId.empty() || account.empty()) return Reply::refused(kCodeMissingMember, "query needs appId and account");

  std::lock_guard lock(exchange.state.mutex);
  DeviceTable& devices = exchange.state.devices;
  std::string spmId = devices.spmIdFor(appId, account);
  // The two faults make the service assign an id of the wrong length, which
  // it keeps like any other id.
  if (Fault_is(exchange.fault, "short_spmid") || Fault_is(exchange.fault, "long_spmid")) {
    std::string odd = Fault_is(exchange.fault, "short_spmid") ? "ab12" : devices.newSpmId() + std::string(24, '0');
    devices.rebind(spmId, odd);
    spmId = odd;
  }
  const Device* device = devices.find(spmId);
  return _success(
      Json{{"spmId", spmId}, {"keyLength", device ? device->capacity() : 0}, {"useNumber", device ? device->used : 0}});
}

Reply _scmAdd(Exchange& exchange) {
  if (auto refusal = Body_require(exchange, {{"appId", MemberType::Text},
                                             {"account", MemberType::Text},
                                             {"ct", MemberType::Text},
                                             {"randomEnc", MemberType::Text},
                                             {"sign", MemberType::Text},
                                             {"dilithum5PubKey", MemberType::Text},
                                             {"kyberPubKey", MemberType::Text},
                                             {"publicKey", MemberType::Text},
                                             {"keyLength", MemberType::Number},
                                             {"isPullAgain", MemberType::Number}}))
    return *refusal;
  const Json& body = *exchange.body;
  if (body["appId"] == "" || body["account"] == "") return Reply::refused(kCodeMissingMember, "appId or account empty");
  ScmAddRequest r;
  r.appId = body["appId"];
  r.account = body["account"];
  if (std::string error = _decode(body, r); !error.empty()) return Reply::refused(kCodeBadSize, error);

  const FaultRule* fault = exchange.fault;
  if (!_proofHolds(r, exchange.state.serviceKyber) || Fault_is(fault, "sign_reject"))
    return Reply::refused(kCodeSignature, "sign does not open to the R of randomEnc");

  // Step 2. The fill is copied out (or made) without holding the lock.
  std::string spmId;
  Bytes fill;
  std::uint32_t tag = 0;
  bool again = false;
  {
    std::lock_guard lock(exchange.state.mutex);
    spmId = exchange.state.devices.spmIdFor(r.appId, r.account);
    if (const Device* d = exchange.state.devices.find(spmId)) {
      again = r.pullAgain && !d->hardware && d->capacity() > 0;
      tag = d->tag;
      if (again) fill = d->fill;
    }
  }
  if (!again) {
    fill = Crypto_random(r.keyLength);
    tag = Device_newTag(tag);
  }

  Plain plain = _plain(r, fill, fault);
  {
    std::lock_guard lock(exchange.state.mutex);
    Device* current = exchange.state.devices.find(spmId);
    if (again && current && current->tag == tag) {
      current->ka = plain.ka;
      current->encryptionKey = plain.envelope;
    } else {
      Device d;
      d.spmId = spmId;
      d.account = r.account;
      d.appId = r.appId;
      d.fill = fill;
      d.tag = tag;
      d.ka = plain.ka;
      d.encryptionKey = plain.envelope;
      exchange.state.devices.put(std::move(d));
    }
  }

  // Step 4.
  const std::string plainText = Fault_respell(fault, MemberScope::Plain, Json_print(plain.record));
  const KyberEncapsulation sent = Kyber_encapsulate(r.kyberKey);
  Bytes h = sent.secret;
  for (int i = 0; i < 5; i++) h = Sm3_digest(h);
  const ByteView hv(h);
  const std::optional<Bytes> sealed =
      Sm4_cbc(Sm4Direction::Encrypt, hv.first(16), hv.subspan(16, 16), Bytes_of(plainText), true);
  Bytes plainHash = Sm3_digest(Bytes_of(plainText));
  if (Fault_is(fault, "bad_plain_hash")) plainHash[0] ^= 0x01;
  const std::uint64_t keyLength = fill.size() + (Fault_is(fault, "keylen_mismatch") ? kSlice : 0);
  const Bytes ct = Fault_is(fault, "bad_ct") ? Crypto_random(kKyberCiphertext) : sent.ciphertext;

  return _success(Json{{"appId", r.appId},
                       {"account", r.account},
                       {"spmId", spmId},
                       {"ct", Base64_encode(ct)},
                       {"keyLength", keyLength},
                       {"fillKeyDataEnc", Base64_encode(*sealed)},
                       {"fillKeyDataPlainTextHash", Base64_encode(plainHash)},
                       {"keyTag", tag}});
}

}  // namespace

void Filling_register(Router& router) {
  router.add(Group::KeyService, "GET", "/kms-server/murn/v1/fillKey/getSpmId", _getSpmId);
  router.add(Group::KeyService, "POST", "/kms-server/murn/v1/fillKey/scmAdd", _scmAdd);
}

}  // namespace kelvo::local_services
