// The clients' side of the services' protocols, computed here on their own
// (OpenSSL and the post-quantum wrappers), so that the stand-in's tests
// check it against an independent peer: the filling request and the opening
// of its reply, the login MAC and the two login steps.
#ifndef KELVO_LOCAL_SERVICES_TESTS_CLIENT_SIDE_H
#define KELVO_LOCAL_SERVICES_TESTS_CLIENT_SIDE_H

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kelvo_test/oracle.h"
#include "kelvo_test/sm2_oracle.h"

namespace kelvo_test {

using oracle::Bytes;

// One filling client: its key pairs, and the secrets of one request.
class FillClient {
 public:
  // Makes the Kyber-1024, Dilithium5 and SM2 key pairs of a client.
  FillClient();

  // The scmAdd body the client sends, agreeing a secret with the service
  // whose Kyber public key is `authCode` (base64).
  nlohmann::json request(const std::string& authCode, const std::string& appId, const std::string& account,
                         std::uint64_t keyLength, int isPullAgain);

  // Signs another random value than the R of randomEnc: a proof the
  // service must refuse.
  void signOtherRandom() { signOther_ = true; }

  // What the client recovers from a reply's "data"; each step as far as it got.
  struct Opened {
    std::optional<std::string> plainText;  // nothing when the decryption failed
    bool hashMatches = false;              // SM3 of the text equals fillKeyDataPlainTextHash
    nlohmann::json plain;                  // the text parsed (null when not JSON)
  };
  Opened open(const nlohmann::json& data) const;

  // The keys inside a Plain record, each unwrapped as the client's device does.
  struct Unwrapped {
    Bytes s16;         // symCipher, SM2-decrypted with the client's key
    Bytes envelopeD;   // envelopeEncPrivateKey's second half under S16
    Bytes envelopeXy;  // envelopePublicKey without its zero high halves
    Bytes ka;          // cipherKa, SM2-decrypted with the envelope key
    Bytes fill;        // cipherFillKey under ka
    Bytes cipherFill;  // cipherFillKey as sent
  };
  Unwrapped unwrap(const nlohmann::json& plain) const;

  const sm2oracle::KeyPair& sm2() const { return sm2_; }

 private:
  Bytes kyberPublic_, kyberSecret_;
  Bytes dilithiumPublic_, dilithiumSecret_;
  sm2oracle::KeyPair sm2_;
  bool signOther_ = false;
};

// The login MAC at `sn` over X, Y: the second block of SM4-CBC under
// fill[sn, sn+16) with `iv` of X ‖ Y ‖ 16 × 0x10.
Bytes Login_mac(const Bytes& fill, std::uint64_t sn, const Bytes& iv, const Bytes& x, const Bytes& y);

// The two login steps of a device whose fill is `fill`, at `kmsUrl`.
struct Login {
  nlohmann::json first;   // the first step's reply
  nlohmann::json second;  // the second's (null when the first refused)
  Bytes randomA;
  std::string token;  // "" unless both steps succeeded and macBA was right
};
Login Login_run(const std::string& kmsUrl, const std::string& spmId, const std::string& account,
                const std::string& appId, const Bytes& fill, const Bytes& iv);

// The SM2 ciphertext X[64] ‖ Y[64] ‖ HASH[32] ‖ cipher of the services,
// decrypted by OpenSSL with `key`.
Bytes Sm2_decryptBlob(EVP_PKEY* key, const Bytes& blob);

}  // namespace kelvo_test

#endif
