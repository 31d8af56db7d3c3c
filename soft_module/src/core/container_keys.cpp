// SM2 keys and certificates of a container, the SM2 operations with keys the
// caller gives, and the wrapping of SM4 session keys.
//
// A container holds a signing key pair (generated here, container_type 1)
// and an encryption key pair (imported enveloped under the signing key),
// each with a certificate. Keys are stored as DER: public keys
// SubjectPublicKeyInfo, private keys ECPrivateKey.
#include <openssl/crypto.h>
#include <openssl/ec.h>

#include <cstring>

#include "core/container.h"
#include "core/object.h"
#include "db/middleware.h"
#include "kelvo/secret.h"
#include "mox/common/util/log_manager.h"
#include "skf/skf.h"
#include "util/cipher_suite.h"
#include "util/sm4_crypto.h"

using namespace skf;

namespace {

// Every key column is read into a buffer of this size.
constexpr ULONG kKeyDerMax = 256;
constexpr ULONG kSessionKeySize = 16;
// A wrapped session key: the cipher blob counted with its one declared
// Cipher byte (165) plus the 16-byte key.
constexpr ULONG kWrappedBlobBase = 165;
constexpr ULONG kWrappedKeySize = kWrappedBlobBase + kSessionKeySize;
constexpr ULONG kEnvelopeVersion = 1;
constexpr ULONG kSm2Bits = 256;

// Bytes that held key material, and how many of them are used; zeroed when
// they go out of scope.
template <size_t N>
struct Secret : kelvo::SecretBytes<N> {
  ULONG len = N;
};

bool validSessionAlg(ULONG alg) { return alg == SGD_SM4_ECB || alg == SGD_SM4_CBC; }

// Reads a key column whole into `out` (its capacity in out.len).
bool readKey(const SkfCon &con, bool encrypt, bool isPublic, Secret<kKeyDerMax> &out) {
  out.len = kKeyDerMax;
  return db::exportConData(con.db, con.id, db::_makeKeyOpt(encrypt, isPublic), out.bytes, &out.len);
}

// The private key of a column as an OpenSSL key; null with SAR_FAIL when it
// does not decode (or the column's own code when it cannot be read).
ossl::EcKey readPrivateKey(const SkfCon &con, bool encrypt) {
  Secret<kKeyDerMax> der;
  if (!readKey(con, encrypt, false, der)) return nullptr;
  ossl::EcKey key = d2iEc(false, der.bytes, der.len);
  if (!key) fail(SAR_FAIL);
  return key;
}

// Step 3 of the envelope: the 32-byte scalar is the SM4-ECB decryption
// (no padding) of the last 32 bytes of cbEncryptedPriKey; the first 32 are
// not used.
bool unwrapScalar(const ENVELOPEDKEYBLOB &env, const BYTE symKey[kSessionKeySize], BYTE scalar[32]) {
  BLOCKCIPHERPARAM ecb{};
  uint32_t written = 0;
  return Sm4_invoke(SGD_SM4_ECB, symKey, ecb, 0, env.cbEncryptedPriKey + 32, 32, scalar, 32, &written) == SAR_OK &&
         written == 32;
}

// Builds the encryption key pair of an envelope and stores it. The scalar
// must belong to the public point (d·G = PubKey): an inconsistent pair is
// refused here rather than stored to fail much later.
bool importEnvelope(const SkfCon &con, const ENVELOPEDKEYBLOB &env) {
  ossl::EcKey signKey = readPrivateKey(con, false);
  if (!signKey) return false;

  Secret<kSessionKeySize> symKey;
  if (ecKeyDec(signKey.get(), &env.ECCCipherBlob, symKey.bytes, sizeof symKey.bytes) !=
      static_cast<int>(kSessionKeySize)) {
    fail(SAR_FAIL);
    return false;
  }
  Secret<32> scalar;
  if (!unwrapScalar(env, symKey.bytes, scalar.bytes)) {
    fail(SAR_FAIL);
    return false;
  }
  ossl::EcKey pair = newEcFromPubBlob(env.PubKey);
  if (!pair || !setEcKey(pair.get(), false, scalar.bytes, sizeof scalar.bytes) || EC_KEY_check_key(pair.get()) != 1) {
    fail(SAR_FAIL);
    return false;
  }
  Secret<kKeyDerMax> pubDer;
  Secret<kKeyDerMax> privDer;
  int pubLen = i2dEc(pair.get(), true, pubDer.bytes, sizeof pubDer.bytes);
  int privLen = i2dEc(pair.get(), false, privDer.bytes, sizeof privDer.bytes);
  if (pubLen < 0 || privLen < 0) {
    fail(SAR_FAIL);
    return false;
  }
  return db::importConData(con.db, con.id, db::_makeKeyOpt(true, true), pubDer.bytes, pubLen) &&
         db::importConData(con.db, con.id, db::_makeKeyOpt(true, false), privDer.bytes, privLen);
}

}  // namespace

ULONG SKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB *pBlob) {
  SkfCon *con = conOf(hContainer);
  if (con == nullptr) return fail(SAR_INVALIDHANDLEERR);
  if (ulAlgId != SGD_SM2_1 || pBlob == nullptr) {
    LOG_LOG(LOG_ERROR, "alg is %u, pub_blob is %p", ulAlgId, static_cast<void *>(pBlob));
    return fail(SAR_INVALIDPARAMERR);
  }
  if (!checkConType(*con, kConEmpty)) return lastError();
  Secret<kKeyDerMax> pubDer;
  Secret<kKeyDerMax> privDer;
  if (!genEcKeyPair(pubDer.bytes, &pubDer.len, privDer.bytes, &privDer.len)) return fail(SAR_FAIL);
  if (!db::importConData(con->db, con->id, db::_makeKeyOpt(false, false), privDer.bytes, privDer.len) ||
      !db::importConData(con->db, con->id, db::_makeKeyOpt(false, true), pubDer.bytes, pubDer.len))
    return lastError();
  // The blob comes from the public key as stored.
  Secret<kKeyDerMax> stored;
  if (!readKey(*con, false, true, stored)) return lastError();
  if (!convertPubKeyDer(stored.bytes, stored.len, pBlob)) return fail(SAR_FAIL);
  return db::setConType(con->db, con->id, kConSignPair) ? SAR_OK : lastError();
}

ULONG SKF_ImportECCKeyPair(HCONTAINER hContainer, PENVELOPEDKEYBLOB pEnvelopedKeyBlob) {
  SkfCon *con = conOf(hContainer);
  if (con == nullptr) return fail(SAR_INVALIDHANDLEERR);
  const ENVELOPEDKEYBLOB *env = pEnvelopedKeyBlob;
  if (env == nullptr || env->Version != kEnvelopeVersion || env->ulSymmAlgID != SGD_SM4_ECB ||
      env->ulBits != kSm2Bits || env->PubKey.BitLen != kSm2Bits || env->ECCCipherBlob.CipherLen != kSessionKeySize)
    return fail(SAR_INVALIDPARAMERR);
  if (!checkConType(*con, kConSignPair)) return lastError();
  return importEnvelope(*con, *env) ? SAR_OK : lastError();
}

ULONG SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbBlob, ULONG *pulBlobLen) {
  SkfCon *con = conOf(hContainer);
  if (con == nullptr) return fail(SAR_INVALIDHANDLEERR);
  if (pbBlob == nullptr || pulBlobLen == nullptr) return fail(SAR_INVALIDPARAMERR);
  if (*pulBlobLen < sizeof(ECCPUBLICKEYBLOB)) return fail(SAR_BUFFER_TOO_SMALL);
  ECCPUBLICKEYBLOB blob{};
  std::memset(pbBlob, 0, sizeof blob);
  Secret<kKeyDerMax> der;
  if (!readKey(*con, bSignFlag == 0, true, der)) return lastError();
  int type = db::getConType(con->db, con->id);
  if (type < 0) return lastError();
  if (type != 1 && type != 2) return fail(SAR_UNKNOWNERR);
  if (!convertPubKeyDer(der.bytes, der.len, &blob)) return fail(SAR_FAIL);
  std::memcpy(pbBlob, &blob, sizeof blob);
  *pulBlobLen = sizeof blob;
  return blob.BitLen != 0 ? SAR_OK : fail(SAR_FAIL);
}

ULONG SKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbCert, ULONG ulCertLen) {
  SkfCon *con = conOf(hContainer);
  if (con == nullptr) return fail(SAR_INVALIDHANDLEERR);
  if (pbCert == nullptr || ulCertLen == 0) return fail(SAR_INVALIDPARAMERR);
  if (!checkConType(*con, kConSignPair)) return lastError();
  return db::importConData(con->db, con->id, db::_makeCertOpt(bSignFlag == 0), pbCert, ulCertLen) ? SAR_OK
                                                                                                  : lastError();
}

ULONG SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbCert, ULONG *pulCertLen) {
  SkfCon *con = conOf(hContainer);
  if (con == nullptr) return fail(SAR_INVALIDHANDLEERR);
  if (pbCert == nullptr || pulCertLen == nullptr) return fail(SAR_INVALIDPARAMERR);
  if (!checkConType(*con, kConSignPair)) return lastError();
  return db::exportConData(con->db, con->id, db::_makeCertOpt(bSignFlag == 0), pbCert, pulCertLen) ? SAR_OK
                                                                                                   : lastError();
}

ULONG SKF_ECCSignData(HCONTAINER hContainer, BYTE *pbData, ULONG ulDataLen, PECCSIGNATUREBLOB pSignature) {
  SkfCon *con = conOf(hContainer);
  if (con == nullptr) return fail(SAR_INVALIDHANDLEERR);
  if (pbData == nullptr || ulDataLen == 0 || pSignature == nullptr) return fail(SAR_INVALIDPARAMERR);
  if (!checkConType(*con, kConSignPair)) return lastError();
  Secret<kKeyDerMax> der;
  if (!readKey(*con, false, false, der) || !ecPrivKeySign(der.bytes, der.len, pbData, ulDataLen, pSignature))
    return fail(SAR_FAIL);
  return SAR_OK;
}

ULONG SKF_ECCExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB *pPubKey, PECCCIPHERBLOB pData,
                              HANDLE *phSessionKey) {
  SkfCon *con = conOf(hContainer);
  if (con == nullptr) return fail(SAR_INVALIDHANDLEERR);
  if (!validSessionAlg(ulAlgId) || pPubKey == nullptr || pData == nullptr || phSessionKey == nullptr ||
      pPubKey->BitLen != kSm2Bits)
    return fail(SAR_INVALIDPARAMERR);
  *phSessionKey = nullptr;  // stays so on every failure from here on
  Secret<kSessionKeySize> sessionKey;
  if (!_makeRandBytes(sessionKey.bytes, sizeof sessionKey.bytes)) return fail(SAR_FAIL);
  ossl::EcKey peer = newEcFromPubBlob(*pPubKey);
  if (!peer || !ecKeyEnc(peer.get(), sessionKey.bytes, kSessionKeySize, pData)) return fail(SAR_FAIL);
  Handle key = sessionKeyNew(ulAlgId, sessionKey.bytes);
  if (key == 0) return fail(SAR_FAIL);
  *phSessionKey = fromHandle(key);
  return SAR_OK;
}

ULONG SKF_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, BYTE *pbWrapedData, ULONG ulWrapedLen, HANDLE *phKey) {
  SkfCon *con = conOf(hContainer);
  if (con == nullptr) return fail(SAR_INVALIDHANDLEERR);
  if (!validSessionAlg(ulAlgId) || pbWrapedData == nullptr || ulWrapedLen != kWrappedKeySize || phKey == nullptr)
    return fail(SAR_INVALIDPARAMERR);
  *phKey = nullptr;  // stays so on every failure from here on
  if (!checkConType(*con, kConSignPair)) return lastError();
  ossl::EcKey encKey = readPrivateKey(*con, true);
  if (!encKey) return lastError();
  // The blob's own length must be the 16 bytes the wrapped length counts,
  // before decryption reads that many cipher bytes.
  const auto *blob = reinterpret_cast<const ECCCIPHERBLOB *>(pbWrapedData);
  if (blob->CipherLen != ulWrapedLen - kWrappedBlobBase) return fail(SAR_FAIL);
  Secret<kSessionKeySize> sessionKey;
  if (ecKeyDec(encKey.get(), blob, sessionKey.bytes, sizeof sessionKey.bytes) != static_cast<int>(kSessionKeySize))
    return fail(SAR_FAIL);
  Handle key = sessionKeyNew(ulAlgId, sessionKey.bytes);
  if (key == 0) return lastError();
  *phKey = fromHandle(key);
  return SAR_OK;
}

// ---- SM2 with keys the caller gives (on a device handle) ----

ULONG SKF_ExtECCSign(DEVHANDLE hDev, ECCPRIVATEKEYBLOB *pECCPriKeyBlob, BYTE *pbData, ULONG ulDataLen,
                     PECCSIGNATUREBLOB pSignature) {
  if (devOf(hDev) == nullptr) return fail(SAR_INVALIDHANDLEERR);
  if (pECCPriKeyBlob == nullptr || pbData == nullptr || ulDataLen == 0 || pSignature == nullptr)
    return fail(SAR_INVALIDPARAMERR);
  return ecBlobSign(*pECCPriKeyBlob, pbData, ulDataLen, pSignature) ? SAR_OK : fail(SAR_FAIL);
}

ULONG SKF_ExtECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB *pECCPubKeyBlob, BYTE *pbData, ULONG ulDataLen,
                       PECCSIGNATUREBLOB pSignature) {
  if (devOf(hDev) == nullptr) return fail(SAR_INVALIDHANDLEERR);
  if (pECCPubKeyBlob == nullptr || pbData == nullptr || ulDataLen == 0 || pSignature == nullptr)
    return fail(SAR_INVALIDPARAMERR);
  return ecBlobVerify(*pECCPubKeyBlob, pbData, ulDataLen, *pSignature) ? SAR_OK : fail(SAR_FAIL);
}

ULONG SKF_ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB *pECCPubKeyBlob, BYTE *pbData, ULONG ulDataLen,
                    PECCSIGNATUREBLOB pSignature) {
  return SKF_ExtECCVerify(hDev, pECCPubKeyBlob, pbData, ulDataLen, pSignature);
}

ULONG SKF_ExtECCEncrypt(DEVHANDLE hDev, ECCPUBLICKEYBLOB *pECCPubKeyBlob, BYTE *pbPlainText, ULONG ulPlainTextLen,
                        PECCCIPHERBLOB pCipherText) {
  if (devOf(hDev) == nullptr) return fail(SAR_INVALIDHANDLEERR);
  if (pECCPubKeyBlob == nullptr || pbPlainText == nullptr || ulPlainTextLen == 0 || pCipherText == nullptr)
    return fail(SAR_INVALIDPARAMERR);
  ossl::EcKey key = newEcFromPubBlob(*pECCPubKeyBlob);
  if (!key || !ecKeyEnc(key.get(), pbPlainText, ulPlainTextLen, pCipherText)) return fail(SAR_FAIL);
  return SAR_OK;
}

ULONG SKF_ExtECCDecrypt(DEVHANDLE hDev, ECCPRIVATEKEYBLOB *pECCPriKeyBlob, PECCCIPHERBLOB pCipherText,
                        BYTE *pbPlainText, ULONG *pulPlainTextLen) {
  if (devOf(hDev) == nullptr) return fail(SAR_INVALIDHANDLEERR);
  if (pECCPriKeyBlob == nullptr || pCipherText == nullptr || pbPlainText == nullptr || pulPlainTextLen == nullptr)
    return fail(SAR_INVALIDPARAMERR);
  ossl::EcKey key = newEcFromPrivBlob(*pECCPriKeyBlob);
  if (!key) return fail(SAR_FAIL);
  int n = ecKeyDec(key.get(), pCipherText, pbPlainText, *pulPlainTextLen);
  if (n < 0) {
    *pulPlainTextLen = 0xFFFFFFFF;
    return fail(SAR_FAIL);
  }
  *pulPlainTextLen = static_cast<ULONG>(n);
  return SAR_OK;
}

// ---- Key agreement: not offered by the soft device ----

ULONG SKF_GenerateAgreementDataWithECC(HCONTAINER, ULONG, ECCPUBLICKEYBLOB *, BYTE *, ULONG, HANDLE *) {
  return SAR_NOTSUPPORTYETERR;
}

ULONG SKF_GenerateAgreementDataAndKeyWithECC(HANDLE, ULONG, ECCPUBLICKEYBLOB *, ECCPUBLICKEYBLOB *, ECCPUBLICKEYBLOB *,
                                             BYTE *, ULONG, BYTE *, ULONG, HANDLE *) {
  return SAR_NOTSUPPORTYETERR;
}

ULONG SKF_GenerateKeyWithECC(HANDLE, ECCPUBLICKEYBLOB *, ECCPUBLICKEYBLOB *, BYTE *, ULONG, HANDLE *) {
  return SAR_NOTSUPPORTYETERR;
}
