/* The charge of the filling: new key pairs, the proof for the filling service,
 * the download of the fill key and its writing into "fillkey.bin".
 *
 * The reply is large (about 1.8 x the fill length as text), so each stage
 * is held once and freed before the next is made: fillKeyDataEnc is taken
 * out of the reply as it arrives (tool/json_divert.h), so the parser never
 * copies it, and freed once decoded; the decoded bytes are decrypted in
 * place into Plain, whose encrypted fill key is taken out the same way;
 * Plain is freed before that is decoded. The secrets (the key pairs' secret
 * keys, ss, ss', K', IV', Plain) are wiped on every path. The reply's
 * members and Plain's are read in tool/scm_fill_reply.cpp. */
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>
#include <string>

#include "core/saf_error.h"
#include "kelvo/secret.h"
#include "mox/common/util/json.h"
#include "mox/common/util/log_manager.h"
#include "network/request_body.h"
#include "network/scm_fill_transport.h"
#include "psc_pqc.h"
#include "sm3/sm3.h"
#include "tool/dev_ctx.h"
#include "tool/fill_key_file.h"
#include "tool/json_divert.h"
#include "tool/json_text.h"
#include "tool/scm_fill.h"
#include "tool/scm_fill_reply.h"
#include "tool/skf_binding.h"
#include "tool/sm3_digest.h"
#include "tool/sm4_modes.h"

namespace {

// Appended to ctx.serv to form the URL of the POST that ScmFill_GetFillingKey sends.
constexpr char kScmAddPath[] = "/kms-server/murn/v1/fillKey/scmAdd";
constexpr size_t kChallenge = 32;   /* R */
constexpr size_t kSignature = 4595; /* Dilithium5 */
// The signed message S holds the Dilithium5 signature together with the 32-byte challenge R: 4595
// + 32 = 4627 bytes.
constexpr size_t kSigned = kSignature + kChallenge;
constexpr size_t kBlock = 16;
constexpr size_t kHash = kScmHash;
// SM3 runs once on ss' and then four more times on its own output.
constexpr int kHashRounds = 5;
// Sent as "isPullAgain": 2 when ctx.pull_again is set, otherwise 1.
constexpr int64_t kPullAgain = 2;
constexpr int64_t kPullSame = 1;

ScmFillCtx &ctx = scm_fill_ctx;

template <size_t N>
using Secret = kelvo::SecretBytes<N>;

#pragma pack(push, 1)
/* ENVELOPEDKEYBLOB with room for its 16 cipher bytes. */
struct EnvelopedKey {
  ENVELOPEDKEYBLOB blob;
  // Extends the blob so that a cipher of kFkKaCipherLen bytes fits past the declared Cipher
  // member; the packing keeps rest directly after blob with no padding.
  uint8_t rest[kFkKaCipherLen - sizeof(ECCCIPHERBLOB::Cipher)];
};
#pragma pack(pop)

/* The encryption key pair E, enveloped under the container's signing key. */
bool importEnvelope(const ScmFillKeyData &data) {
  // Zeroed first, so every field that is not set below is 0.
  EnvelopedKey key = {};
  key.blob.Version = 1;
  key.blob.ulSymmAlgID = SGD_SM4_ECB;
  key.blob.ulBits = 256;
  std::memcpy(key.blob.cbEncryptedPriKey, data.envelopePrivate, kScmEnvelopePrivate);
  key.blob.PubKey.BitLen = 256;
  std::memcpy(key.blob.PubKey.XCoordinate, data.envelopePublic, 64);
  std::memcpy(key.blob.PubKey.YCoordinate, data.envelopePublic + 64, 64);
  ECCCIPHERBLOB &sym = key.blob.ECCCipherBlob;
  // symCipher is laid out as X at [0,64), Y at [64,128), HASH at [128,160) and the cipher bytes
  // from 160 on.
  std::memcpy(sym.XCoordinate, data.symCipher, 64);
  std::memcpy(sym.YCoordinate, data.symCipher + 64, 64);
  std::memcpy(sym.HASH, data.symCipher + 128, 32);
  sym.CipherLen = kFkKaCipherLen;
  // The copy goes through the byte address because the declared Cipher member is shorter than
  // kFkKaCipherLen; the bytes past it land in rest.
  std::memcpy(reinterpret_cast<uint8_t *>(&key) + offsetof(EnvelopedKey, blob) +
                  offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) + offsetof(ECCCIPHERBLOB, Cipher),
              data.symCipher + 160, kFkKaCipherLen);
  ULONG rc = SKF_CALL(ctx.dl, ImportECCKeyPair, ctx.con, &key.blob);
  // Wiped whether or not the import succeeded, because the blob holds the encrypted private key.
  OPENSSL_cleanse(&key, sizeof key);
  if (rc == SAR_OK) return true;
  LOG_LOG(LOG_ERROR, "Import EcckeyPair failed:%x", rc);
  return Saf_fail(rc);
}

/* One write of "fillkey.bin" at *offset, which then moves past it. */
bool ScmFill_onWriteFk(const uint8_t *data, uint32_t length, uint32_t *offset) {
  // The const_casts are there because the SKF call takes non-const pointers.
  ULONG rc = SKF_CALL(ctx.dl, WriteFile, ctx.app, const_cast<char *>(kFkFileName), *offset, const_cast<uint8_t *>(data),
                      length);
  if (rc != SAR_OK) {
    LOG_LOG(LOG_ERROR, "write fillkey.bin [%d-%d) failed:%x", static_cast<int>(*offset),
            static_cast<int>(*offset + length), rc);
    return Saf_fail(rc);
  }
  *offset += length;
  return true;
}

// Writes the head, then the KA cipher bytes, then fill_len bytes of encrypted fill. The offset
// runs 0 → kFkHeadSize → + kFkKaCipherLen → + fill_len. cipherKa uses the same X/Y/HASH/cipher
// layout as symCipher.
bool writeFillKey(const ScmFillKeyData &data, uint32_t tag) {
  FkHead head = {};
  head.tag = tag;
  head.format = kFkFormat;
  head.capacity = ctx.fill_len;
  std::memcpy(head.cipherHash, data.cipherHash, kHash);
  std::memcpy(head.plainHash, data.plainHash, kHash);
  std::memcpy(head.x, data.cipherKa, 64);
  std::memcpy(head.y, data.cipherKa + 64, 64);
  std::memcpy(head.hash, data.cipherKa + 128, 32);
  head.cipherLen = kFkKaCipherLen;
  uint8_t bytes[kFkHeadSize];
  FkHead_encode(&head, bytes);
  uint32_t offset = 0;
  // The && stops at the first write that fails, and the file is left partly written.
  return ScmFill_onWriteFk(bytes, kFkHeadSize, &offset) &&
         ScmFill_onWriteFk(data.cipherKa + 160, kFkKaCipherLen, &offset) &&
         ScmFill_onWriteFk(data.cipherFill.data(), ctx.fill_len, &offset);
}

/* K' and IV': SM3 applied five times to ss'. */
void deriveFillKeyKey(const uint8_t ss[kScmSharedSecret], uint8_t h[kHash]) {
  // The first 16 bytes of h serve as K' and the last 16 as IV' in the decryption below.
  sm3(ss, kScmSharedSecret, h);
  for (int i = 1; i < kHashRounds; ++i) sm3(h, kHash, h);
}

}  // namespace

bool ScmFill_GetFillingKey(const uint8_t randomEnc[32], const uint8_t *signedMessage, size_t signedLength,
                           const ECCPUBLICKEYBLOB *publicKey) {
  // The result of the delete is ignored, so a file that is absent is not an error; the file is
  // then created afresh with fill_len + kFkDataOffset bytes.
  SKF_CALL(ctx.dl, DeleteFile, ctx.app, const_cast<char *>(kFkFileName));
  ULONG rc = SKF_CALL(ctx.dl, CreateFile, ctx.app, const_cast<char *>(kFkFileName), ctx.fill_len + kFkDataOffset,
                      kScmReadRights, kScmWriteRights);
  if (rc != SAR_OK) {
    LOG_LOG(LOG_ERROR, "create fillkey.bin failed:%x", rc);
    return Saf_fail(rc);
  }

  int64_t again = ctx.pull_again ? kPullAgain : kPullSame;
  // The flag is consumed here before the request is sent, so it is cleared even when this download
  // fails.
  ctx.pull_again = false;
  // X || Y of the container's new SM2 public key, sent in hex as "publicKey".
  uint8_t point[128];
  std::memcpy(point, publicKey->XCoordinate, 64);
  std::memcpy(point + 64, publicKey->YCoordinate, 64);
  RequestBody body;
  body.text("appId", ctx.app_id)
      .text("account", ctx.account)
      .base64("ct", ctx.ct, sizeof ctx.ct)
      .hex("randomEnc", randomEnc, 32)
      .base64("sign", signedMessage, signedLength)
      .base64("dilithum5PubKey", ctx.dilithium_pk, sizeof ctx.dilithium_pk)
      .base64("kyberPubKey", ctx.kyber_pk, sizeof ctx.kyber_pk)
      .hex("publicKey", point, sizeof point)
      .number("keyLength", ctx.fill_len)
      .number("isPullAgain", again);
  LOG_LOG(LOG_INFO, "isPullAgain is %d", static_cast<int>(again));
  const json_t *json = body.get();
  std::string url = std::string(ctx.serv) + kScmAddPath;
  // Takes fillKeyDataEnc out of the reply as it arrives, sized for fill_len.
  JsonDivert enc = ScmFill_keyReplyDivert(ctx.fill_len);
  ScmFillLink link = ScmFill_link();
  // When the body could not be built, json is null and the request is never sent. That path, like
  // a failed request, returns false without calling Saf_fail here.
  JsonPtr reply(json != nullptr ? ScmFill_sendPack(&link, kScmFillPost, url.c_str(), json, &enc) : nullptr);
  if (!reply) {
    LOG_LOG(LOG_ERROR, "post get scm key failed");
    return false;
  }
  const json_t *data = Json_find(reply.get(), "data");
  if (data == nullptr || !json_is_object(data)) {
    LOG_LOG(LOG_ERROR, "missing data in response");
    return Saf_fail(SAF_ERR_REPLY_UNPARSABLE);
  }
  ScmKeyResp resp = {};
  bool parsed = ScmFill_ProcessKeyResp(data, &enc, ctx.fill_len, &resp);
  // The reply is freed once it has been parsed, before the decryption, so two stages are never
  // held at once.
  reply.reset();
  if (!parsed) return false;

  Secret<kScmSharedSecret> ss;
  uint32_t ssLength = sizeof ss.bytes;
  // ss' is decapsulated from the ct the service returned, using this download's Kyber secret key.
  if (kyber_crypto_kem_dec(ss.bytes, &ssLength, resp.ct, sizeof resp.ct, ctx.kyber_sk, sizeof ctx.kyber_sk,
                           PQC_KYBER_LEVEL) != PQC_OK) {
    LOG_LOG(LOG_ERROR, "dec ct failed");
    LOG_LOG(LOG_ERROR, "decode fillKeyDataEnc failed");
    return Saf_fail(SAF_ERR_FAIL);
  }
  Secret<kHash> h;
  deriveFillKeyKey(ss.bytes, h.bytes);
  // Decrypts fillKeyDataEnc in place with K' = h[0,16) and IV' = h[16,32); a negative result is a
  // failure, and any other result is the length of Plain.
  int64_t decrypted = saf_sm4_cbc(h.bytes, false, h.bytes + 16, resp.enc.data(), resp.encLength, resp.enc.data(), true);
  if (decrypted < 0) {
    LOG_LOG(LOG_ERROR, "Dec fillKeyDataEnc failed");
    LOG_LOG(LOG_ERROR, "decode fillKeyDataEnc failed");
    return Saf_fail(SAF_ERR_FAIL);
  }
  LOG_LOG(LOG_INFO, "Decrypt fillKeyDataEnc succ");
  auto plainLength = static_cast<size_t>(decrypted);
  uint8_t digest[kHash];
  // The digest of the decrypted Plain must match the plainHash carried in the reply.
  sm3_digest(resp.enc.data(), plainLength, digest);
  if (std::memcmp(digest, resp.plainHash, kHash) != 0) {
    LOG_LOG(LOG_ERROR, "check hash error");
    return Saf_fail(SAF_ERR_FAIL);
  }

  ScmFillKeyData fill = {};
  // Each step runs only if the one before it succeeded: Plain is parsed into fill, the envelope is
  // imported into the container, and then "fillkey.bin" is written with the reply's tag.
  return ScmFill_ProcessFillKeyDataEnc(&resp.enc, plainLength, ctx.fill_len, &fill) && importEnvelope(fill) &&
         writeFillKey(fill, resp.tag);
}

// Calls the handler's start, then returns kScmComplete only when every step succeeds; each failure
// returns kScmReset.
uint32_t ScmFill_charge() {
  ctx.events->start();
  // These guards wipe the secret keys and ss in the context on every return.
  kelvo::WipeOnExit wipeDilithium(ctx.dilithium_sk);
  kelvo::WipeOnExit wipeKyber(ctx.kyber_sk);
  kelvo::WipeOnExit wipeShared(ctx.ss);

  // Each length is passed in as the room in the buffer and set by the call.
  uint32_t dpk = sizeof ctx.dilithium_pk, dsk = sizeof ctx.dilithium_sk;
  uint32_t kpk = sizeof ctx.kyber_pk, ksk = sizeof ctx.kyber_sk;
  if (dilithiumSignKeypair(ctx.dilithium_pk, &dpk, ctx.dilithium_sk, &dsk, PQC_DILITHIUM_LEVEL) != PQC_OK ||
      kyber_crypto_kem_keypair(ctx.kyber_pk, &kpk, ctx.kyber_sk, &ksk, PQC_KYBER_LEVEL) != PQC_OK) {
    LOG_LOG(LOG_ERROR, "Gen sign keypair or enc keypair failed");
    Saf_fail(SAF_ERR_FAIL);
    return kScmReset;
  }
  // The challenge R is both signed with Dilithium5 and sent encrypted as randomEnc.
  Secret<kChallenge> r;
  if (RAND_bytes(r.bytes, sizeof r.bytes) != 1) {
    LOG_LOG(LOG_ERROR, "Gen random failed");
    Saf_fail(SAF_ERR_FAIL);
    return kScmReset;
  }
  ECCPUBLICKEYBLOB publicKey = {};
  // A fresh SM2 signing key pair is made in the container; its public key is sent with the
  // request, and the envelope is imported under it.
  ULONG rc = SKF_CALL(ctx.dl, GenECCKeyPair, ctx.con, SGD_SM2_1, &publicKey);
  if (rc != SAR_OK) {
    LOG_LOG(LOG_ERROR, "Gen EcckeyPair failed");
    Saf_fail(rc);
    return kScmReset;
  }
  uint32_t ctLength = sizeof ctx.ct, ssLength = sizeof ctx.ss;
  // Encapsulates against the service's Kyber key, giving ct to send and ss to derive K.
  if (kyber_crypto_kem_enc(ctx.ct, &ctLength, ctx.ss, &ssLength, ctx.service_key, ctx.service_key_len,
                           PQC_KYBER_LEVEL) != PQC_OK) {
    LOG_LOG(LOG_ERROR, "Gen shared cipher and plain failed");
    Saf_fail(SAF_ERR_FAIL);
    return kScmReset;
  }
  /* randomEnc: R under K = T[0,16) ^ T[16,32), T = HMAC-SM3 (key ss[0,16)) of
   * ss[16,32), IV ss[0,16). */
  Secret<kHash> t;
  Secret<kBlock> k;
  sm3_hmac(ctx.ss, 16, ctx.ss + 16, 16, t.bytes);
  // K = T[0,16) XOR T[16,32), one SM4 key of 16 bytes.
  for (size_t i = 0; i < kBlock; ++i) k.bytes[i] = t.bytes[i] ^ t.bytes[i + kBlock];
  uint8_t randomEnc[kChallenge];
  std::memcpy(randomEnc, r.bytes, kChallenge);
  // R is encrypted with IV ss[0,16); the result must be exactly 32 bytes, two SM4 blocks.
  if (saf_sm4_cbc(k.bytes, true, ctx.ss, randomEnc, kChallenge, randomEnc, false) != static_cast<int64_t>(kChallenge)) {
    LOG_LOG(LOG_ERROR, "Gen Rng_cipher failed");
    Saf_fail(SAF_ERR_FAIL);
    return kScmReset;
  }
  uint8_t signedMessage[kSigned];
  uint64_t signedLength = sizeof signedMessage;
  // Produces S, which carries R along with the signature; signedLength is set to its actual size.
  if (dilithiumCryptoSign(signedMessage, &signedLength, r.bytes, kChallenge, ctx.dilithium_sk, sizeof ctx.dilithium_sk,
                          PQC_DILITHIUM_LEVEL) != PQC_OK) {
    LOG_LOG(LOG_ERROR, "Gen sign failed");
    Saf_fail(SAF_ERR_FAIL);
    return kScmReset;
  }
  // "config" is written only after the fill key is in place, so a fill cut short leaves "config"
  // without its key-service address.
  if (!ScmFill_GetFillingKey(randomEnc, signedMessage, signedLength, &publicKey) || !ScmFill_writeConfig()) {
    LOG_LOG(LOG_ERROR, "Get fillKey failed");
    return kScmReset;
  }
  return kScmComplete;
}
