/*
 * Computes the client half of the filling exchange and of the two-step login independently, so
 * tests can check the services against it. FillClient::request builds a body that
 * Kyber-encapsulates a shared secret to the service's authCode key, SM4-encrypts a random R under
 * a key derived from that secret, and signs R with Dilithium. open then decapsulates the reply's
 * own ct with the client's Kyber secret and decrypts the Plain record, and unwrap peels its keys
 * down to the fill. open and unwrap use the secrets of the FillClient they are called on, so they
 * need the client whose kyberPubKey and publicKey the request carried. Login_run performs both
 * login requests, and each side authenticates with Login_mac over the two randoms.
 */
#include "client_side.h"

#include <openssl/rand.h>

#include <stdexcept>

#include "https_client.h"
#include "psc_pqc.h"

namespace kelvo_test {

namespace {

// Copies b[at, at + n) and throws std::out_of_range when the range runs past the end, so each
// fixed-layout field is a checked read; n = 0 at b.size() gives an empty result.
Bytes _slice(const Bytes& b, size_t at, size_t n) {
  if (at + n > b.size()) throw std::out_of_range("slice past the end");
  return Bytes(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n));
}

// Returns n bytes from OpenSSL's generator; a failed RAND_bytes throws instead of returning
// unfilled bytes.
Bytes _random(size_t n) {
  Bytes b(n);
  if (RAND_bytes(b.data(), static_cast<int>(n)) != 1) throw std::runtime_error("RAND_bytes");
  return b;
}

// Turns a failed check into std::runtime_error carrying `what`, so each protocol step reports
// where it stopped.
void _expect(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

}  // namespace

Bytes Login_mac(const Bytes& fill, std::uint64_t sn, const Bytes& iv, const Bytes& x, const Bytes& y) {
  // The key is the 16 fill bytes at offset sn, e.g. sn = 5 takes fill[5, 21); an sn closer than 16
  // bytes to the end of fill throws out_of_range.
  const Bytes key = _slice(fill, sn, 16);
  Bytes data = x;
  data.insert(data.end(), y.begin(), y.end());
  // The full padding block is added by hand; with 16-byte X and Y the input is 48 bytes, and the
  // block kept is the ciphertext of Y chained from X's block.
  data.insert(data.end(), 16, 0x10);
  return _slice(oracle::sm4("SM4-CBC", key.data(), iv.data(), 1, false, data), 16, 16);
}

Login Login_run(const std::string& kmsUrl, const std::string& spmId, const std::string& account,
                const std::string& appId, const Bytes& fill, const Bytes& iv) {
  Login out;
  // One 32-hex-character serial, sent unchanged in both steps.
  const std::string requestSn = oracle::toHex(_random(16));
  // clang-format off
  out.first = nlohmann::json::parse(Https_post(kmsUrl + "/iam-auth/auth/firstRequest",
                                               nlohmann::json{{"requestSn", requestSn},
                                                              {"spmId", spmId},
                                                              {"account", account},
                                                              {"appId", appId},
                                                              {"spmType", 6}}
                                                   .dump())
                                        .body);
  // clang-format on
  if (out.first["code"] != 200) return out;
  // keySn chooses where in fill Login_mac reads its key, for both macAB and the check of macBA.
  const std::uint64_t keySn = out.first["data"]["keySn"];
  const Bytes randomB = oracle::fromHex(out.first["data"]["randomB"].get<std::string>());
  out.randomA = _random(16);
  // macAB is the MAC with X = randomA and Y = randomB; the reply's macBA is checked below with the
  // two swapped.
  const Bytes macAB = Login_mac(fill, keySn, iv, out.randomA, randomB);
  // clang-format off
  out.second = nlohmann::json::parse(Https_post(kmsUrl + "/iam-auth/auth/secondRequest",
                                                nlohmann::json{{"requestSn", requestSn},
                                                               {"spmId", spmId},
                                                               {"account", account},
                                                               {"appId", appId},
                                                               {"randomA", oracle::toHex(out.randomA)},
                                                               {"macAB", oracle::toHex(macAB)},
                                                               {"randomB", oracle::toHex(randomB)},
                                                               {"keySn", keySn},
                                                               {"spmType", 6},
                                                               {"firstLoginFlag", false}}
                                                    .dump())
                                         .body);
  // clang-format on
  if (out.second["code"] == 200 &&
      out.second["data"]["macBA"] == oracle::toHex(Login_mac(fill, keySn, iv, randomB, out.randomA)))
    out.token = out.second["data"]["accessToken"];
  // token stays empty when the second step failed or macBA differed; macBA is compared as JSON
  // text, so it must match toHex's spelling exactly.
  return out;
}

Bytes Sm2_decryptBlob(EVP_PKEY* key, const Bytes& blob) {
  // The head is 160 bytes, so at least one cipher byte is required.
  _expect(blob.size() > 160, "SM2 ciphertext shorter than its head");
  // Rebuilds 0x04 ‖ x ‖ y ‖ hash ‖ cipher, keeping the low 32 bytes of each 64-byte coordinate;
  // e.g. a 200-byte blob gives 1 + 32 + 32 + 32 + 40 = 137 bytes before DER encoding.
  Bytes raw = {0x04};
  for (Bytes part :
       {_slice(blob, 32, 32), _slice(blob, 96, 32), _slice(blob, 128, 32), _slice(blob, 160, blob.size() - 160)})
    raw.insert(raw.end(), part.begin(), part.end());
  Bytes plain;
  _expect(sm2oracle::decrypt(key, sm2oracle::toDer(raw), &plain), "OpenSSL refused the SM2 ciphertext");
  return plain;
}

// The buffers are sized before generation and their sizes passed in as a to d; a nonzero return
// from either generator throws, so a constructed client holds all three key pairs.
FillClient::FillClient() : kyberPublic_(1568), kyberSecret_(3168), dilithiumPublic_(2592), dilithiumSecret_(4864) {
  uint32_t a = 1568, b = 3168, c = 2592, d = 4864;
  _expect(kyber_crypto_kem_keypair(kyberPublic_.data(), &a, kyberSecret_.data(), &b, 4) == 0, "Kyber key pair");
  _expect(dilithiumSignKeypair(dilithiumPublic_.data(), &c, dilithiumSecret_.data(), &d, 5) == 0, "Dilithium key pair");
  sm2_ = sm2oracle::generate();
}

nlohmann::json FillClient::request(const std::string& authCode, const std::string& appId, const std::string& account,
                                   std::uint64_t keyLength, int isPullAgain) {
  const Bytes servicePublic = oracle::fromBase64(authCode);
  // ct and ss are filled by encapsulation to the decoded authCode; a nonzero result throws.
  Bytes ct(1568), ss(32);
  uint32_t ctLength = 1568, ssLength = 32;
  _expect(kyber_crypto_kem_enc(ct.data(), &ctLength, ss.data(), &ssLength, servicePublic.data(),
                               static_cast<uint32_t>(servicePublic.size()), 4) == 0,
          "Kyber encapsulation to the authCode");

  const Bytes r = _random(32);
  // k is the XOR of the HMAC-SM3 result's two 16-byte halves, k[i] = t[i] ^ t[16 + i]; it encrypts
  // the 32-byte R as two CBC blocks with ss's first 16 bytes as IV.
  const Bytes t = oracle::hmacSm3(_slice(ss, 0, 16), {_slice(ss, 16, 16)});
  Bytes k(16);
  for (size_t i = 0; i < 16; i++) k[i] = t[i] ^ t[16 + i];
  const Bytes randomEnc = oracle::sm4("SM4-CBC", k.data(), ss.data(), 1, false, r);

  // After signOtherRandom the signature covers a fresh random value, so it no longer matches the R
  // inside randomEnc.
  const Bytes signedR = signOther_ ? _random(32) : r;
  // The signature buffer must come back exactly full, 4595 + 32 bytes with 32 being signedR's
  // length; any other length throws.
  Bytes sign(4595 + 32);
  uint64_t signLength = sign.size();
  _expect(dilithiumCryptoSign(sign.data(), &signLength, signedR.data(), signedR.size(), dilithiumSecret_.data(), 4864,
                              5) == 0 &&
              signLength == sign.size(),
          "Dilithium signature");

  // The SM2 public key laid out as two 64-byte fields with zero high halves, x then y; a 64-byte
  // pub gives 128 bytes, the layout unwrap checks in envelopePublicKey.
  Bytes publicKey(32, 0);
  publicKey.insert(publicKey.end(), sm2_.pub.begin(), sm2_.pub.begin() + 32);
  publicKey.insert(publicKey.end(), 32, 0);
  publicKey.insert(publicKey.end(), sm2_.pub.begin() + 32, sm2_.pub.end());

  return nlohmann::json{{"appId", appId},
                        {"account", account},
                        {"ct", oracle::toBase64(ct)},
                        {"randomEnc", oracle::toHex(randomEnc)},
                        {"sign", oracle::toBase64(sign)},
                        {"dilithum5PubKey", oracle::toBase64(dilithiumPublic_)},
                        {"kyberPubKey", oracle::toBase64(kyberPublic_)},
                        {"publicKey", oracle::toHex(publicKey)},
                        {"keyLength", keyLength},
                        {"isPullAgain", isPullAgain}};
}

FillClient::Opened FillClient::open(const nlohmann::json& data) const {
  Opened out;
  // The reply's ct must have been made for the kyberPubKey this client sent; a failed
  // decapsulation throws.
  const Bytes ct = oracle::fromBase64(data.at("ct").get<std::string>());
  Bytes ss(32);
  uint32_t ssLength = 32;
  _expect(kyber_crypto_kem_dec(ss.data(), &ssLength, ct.data(), static_cast<uint32_t>(ct.size()), kyberSecret_.data(),
                               3168, 4) == 0,
          "Kyber decapsulation of the reply");
  Bytes h = ss;
  // The SM4 key and IV come from ss hashed with SM3 five times: h[0, 16) is the key and h[16, 32)
  // the IV.
  for (int i = 0; i < 5; i++) h = oracle::sm3(h);
  const Bytes sealed = oracle::fromBase64(data.at("fillKeyDataEnc").get<std::string>());
  Bytes text;
  // A decryption error leaves out as constructed: no text, hashMatches false and plain null.
  try {
    text = oracle::sm4("SM4-CBC", h.data(), h.data() + 16, 0, true, sealed);
  } catch (const std::runtime_error&) {
    return out;  // wrong padding: not the key the service used
  }
  out.plainText = std::string(text.begin(), text.end());
  // The hash covers the decrypted bytes; data.at throws when the reply lacks a member.
  out.hashMatches = oracle::sm3(text) == oracle::fromBase64(data.at("fillKeyDataPlainTextHash").get<std::string>());
  // Parsing without exceptions marks bad JSON as discarded, which is then replaced by null.
  out.plain = nlohmann::json::parse(*out.plainText, nullptr, false);
  if (out.plain.is_discarded()) out.plain = nullptr;
  return out;
}

FillClient::Unwrapped FillClient::unwrap(const nlohmann::json& plain) const {
  // Reads a member of plain as hex; a missing member throws from at.
  auto hex = [&](const char* name) { return oracle::fromHex(plain.at(name).get<std::string>()); };
  Unwrapped out;
  out.s16 = Sm2_decryptBlob(sm2_.pkey.get(), hex("symCipher"));

  const Bytes encPrivate = hex("envelopeEncPrivateKey");
  // Only the second 32 bytes are decrypted, as SM4-ECB under s16.
  _expect(encPrivate.size() == 64 && _slice(encPrivate, 0, 32) == Bytes(32, 0),
          "envelopeEncPrivateKey is not 32 zero bytes and a cipher");
  out.envelopeD = oracle::sm4("SM4-ECB", out.s16.data(), nullptr, 0, false, _slice(encPrivate, 32, 32));

  const Bytes envelopePublic = hex("envelopePublicKey");
  _expect(envelopePublic.size() == 128 && _slice(envelopePublic, 0, 32) == Bytes(32, 0) &&
              _slice(envelopePublic, 64, 32) == Bytes(32, 0),
          "envelopePublicKey is not two fields with zero high halves");
  out.envelopeXy = _slice(envelopePublic, 32, 32);
  Bytes y = _slice(envelopePublic, 96, 32);
  out.envelopeXy.insert(out.envelopeXy.end(), y.begin(), y.end());

  // The envelope key is rebuilt from d and x ‖ y so that it can SM2-decrypt cipherKa.
  sm2oracle::Pkey envelope = sm2oracle::privateKey(out.envelopeD, out.envelopeXy);
  out.ka = Sm2_decryptBlob(envelope.get(), hex("cipherKa"));
  // cipherFillKey is base64, unlike the hex members above; the fill is its SM4-ECB decryption
  // under ka.
  out.cipherFill = oracle::fromBase64(plain.at("cipherFillKey").get<std::string>());
  out.fill = oracle::sm4("SM4-ECB", out.ka.data(), nullptr, 0, false, out.cipherFill);
  return out;
}

}  // namespace kelvo_test
