// SKF session keys: SM4 keys set in clear, and the block-cipher functions on
// them. Encryption and decryption share one init; the direction is chosen by
// the update and final calls.
#include "core/object.h"
#include "skf/skf.h"
#include "util/sm4_crypto.h"

using namespace skf;

namespace {

bool sessionKeyOpen(HANDLE hKey) { return sm4Info(toHandle(hKey), nullptr, nullptr); }

// The checks of the functions that take data: the key, then the buffers.
ULONG checkDataArgs(HANDLE hKey, const BYTE *in, ULONG inLen, const BYTE *out, const ULONG *outLen) {
  if (!sessionKeyOpen(hKey)) return fail(SAR_INVALIDHANDLEERR);
  if (in == nullptr || inLen == 0 || out == nullptr || outLen == nullptr) return fail(SAR_INVALIDPARAMERR);
  return SAR_OK;
}

// Update, then final into the rest of the caller's buffer.
ULONG oneShot(HANDLE hKey, int enc, const BYTE *in, ULONG inLen, BYTE *out, ULONG *outLen) {
  if (ULONG rc = checkDataArgs(hKey, in, inLen, out, outLen); rc != SAR_OK) return rc;
  ULONG cap = *outLen;
  int64_t first = sm4Update(toHandle(hKey), enc, in, inLen, out, cap);
  if (first < 0) return lastError();
  auto used = static_cast<ULONG>(first);
  int64_t second = sm4Final(toHandle(hKey), enc, out + used, cap - used);
  if (second < 0) return lastError();
  *outLen = used + static_cast<ULONG>(second);
  return SAR_OK;
}

ULONG update(HANDLE hKey, int enc, const BYTE *in, ULONG inLen, BYTE *out, ULONG *outLen) {
  if (ULONG rc = checkDataArgs(hKey, in, inLen, out, outLen); rc != SAR_OK) return rc;
  int64_t n = sm4Update(toHandle(hKey), enc, in, inLen, out, *outLen);
  if (n < 0) return lastError();
  *outLen = static_cast<ULONG>(n);
  return SAR_OK;
}

ULONG final(HANDLE hKey, int enc, BYTE *out, ULONG *outLen) {
  if (!sessionKeyOpen(hKey)) return fail(SAR_INVALIDHANDLEERR);
  if (out == nullptr || outLen == nullptr) return fail(SAR_INVALIDPARAMERR);
  int64_t n = sm4Final(toHandle(hKey), enc, out, *outLen);
  if (n < 0) return lastError();
  *outLen = static_cast<ULONG>(n);
  return SAR_OK;
}

ULONG init(HANDLE hKey, const BLOCKCIPHERPARAM &param) {
  return sm4Config(toHandle(hKey), param) ? SAR_OK : lastError();
}

}  // namespace

ULONG SKF_SetSymmKey(DEVHANDLE hDev, BYTE *pbKey, ULONG ulAlgID, HANDLE *phKey) {
  if (Handle_value(toHandle(hDev), kKindDevice) == nullptr) return fail(SAR_INVALIDHANDLEERR);
  if (phKey == nullptr) return fail(SAR_INVALIDPARAMERR);
  Handle key = sm4Open(ulAlgID, pbKey);
  if (key == 0) return lastError();
  *phKey = fromHandle(key);
  return SAR_OK;
}

ULONG SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam) {
  return init(hKey, EncryptParam);
}

ULONG SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam) {
  return init(hKey, DecryptParam);
}

ULONG SKF_Encrypt(HANDLE hKey, BYTE *pbData, ULONG ulDataLen, BYTE *pbEncryptedData,
                                     ULONG *pulEncryptedLen) {
  return oneShot(hKey, 1, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen);
}

ULONG SKF_EncryptUpdate(HANDLE hKey, BYTE *pbData, ULONG ulDataLen,
                                           BYTE *pbEncryptedData, ULONG *pulEncryptedLen) {
  return update(hKey, 1, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen);
}

ULONG SKF_EncryptFinal(HANDLE hKey, BYTE *pbEncryptedData, ULONG *pulEncryptedDataLen) {
  return final(hKey, 1, pbEncryptedData, pulEncryptedDataLen);
}

ULONG SKF_Decrypt(HANDLE hKey, BYTE *pbEncryptedData, ULONG ulEncryptedLen, BYTE *pbData,
                                     ULONG *pulDataLen) {
  return oneShot(hKey, 0, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen);
}

ULONG SKF_DecryptUpdate(HANDLE hKey, BYTE *pbEncryptedData, ULONG ulEncryptedLen,
                                           BYTE *pbData, ULONG *pulDataLen) {
  return update(hKey, 0, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen);
}

ULONG SKF_DecryptFinal(HANDLE hKey, BYTE *pbDecryptedData, ULONG *pulDecryptedDataLen) {
  return final(hKey, 0, pbDecryptedData, pulDecryptedDataLen);
}
