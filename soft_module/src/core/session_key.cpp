// SKF session keys: SM4 keys set in clear (or unwrapped by the container
// functions), each an SM4 context (util/sm4_crypto.h) behind a handle, and
// the block-cipher functions on them. Encryption and decryption share one
// init; the direction is chosen by the update and final calls. Every
// function looks its key up once.
#include <memory>

#include "core/object.h"
#include "skf/skf.h"
#include "util/sm4_crypto.h"

namespace skf {

Sm4Ctx *sessionKeyOf(Handle key) { return static_cast<Sm4Ctx *>(Handle_value(key, kKindSessionKey)); }

Handle sessionKeyNew(uint32_t alg, const uint8_t *key) {
  uint32_t rc = SAR_OK;
  std::unique_ptr<Sm4Ctx> ctx = Sm4Ctx_new(alg, key, &rc);
  if (!ctx) {
    fail(rc);
    return 0;
  }
  Handle h = Handle_new(
      ctx.get(), [](void *c) { std::unique_ptr<Sm4Ctx>(static_cast<Sm4Ctx *>(c)); }, nullptr, kKindSessionKey);
  if (h == 0) {
    fail(SAR_FAIL);
    return 0;
  }
  (void)ctx.release();  // owned by the handle table now
  return h;
}

}  // namespace skf

using namespace skf;

namespace {

// The key of a function that takes data, after its checks: the key, then
// the buffers. Null with the code set.
Sm4Ctx *keyForData(HANDLE hKey, const BYTE *in, ULONG inLen, const BYTE *out, const ULONG *outLen) {
  Sm4Ctx *ctx = sessionKeyOf(toHandle(hKey));
  if (ctx == nullptr) {
    fail(SAR_INVALIDHANDLEERR);
    return nullptr;
  }
  if (in == nullptr || inLen == 0 || out == nullptr || outLen == nullptr) {
    fail(SAR_INVALIDPARAMERR);
    return nullptr;
  }
  return ctx;
}

// Update, then final into the rest of the caller's buffer.
ULONG oneShot(HANDLE hKey, int enc, const BYTE *in, ULONG inLen, BYTE *out, ULONG *outLen) {
  Sm4Ctx *ctx = keyForData(hKey, in, inLen, out, outLen);
  if (ctx == nullptr) return lastError();
  uint32_t n = 0;
  if (uint32_t rc = Sm4Ctx_run(*ctx, enc, in, inLen, out, *outLen, &n); rc != SAR_OK) return fail(rc);
  *outLen = n;
  return SAR_OK;
}

ULONG update(HANDLE hKey, int enc, const BYTE *in, ULONG inLen, BYTE *out, ULONG *outLen) {
  Sm4Ctx *ctx = keyForData(hKey, in, inLen, out, outLen);
  if (ctx == nullptr) return lastError();
  uint32_t n = 0;
  if (uint32_t rc = Sm4Ctx_update(*ctx, enc, in, inLen, out, *outLen, &n); rc != SAR_OK) return fail(rc);
  *outLen = n;
  return SAR_OK;
}

ULONG final(HANDLE hKey, int enc, BYTE *out, ULONG *outLen) {
  Sm4Ctx *ctx = sessionKeyOf(toHandle(hKey));
  if (ctx == nullptr) return fail(SAR_INVALIDHANDLEERR);
  if (out == nullptr || outLen == nullptr) return fail(SAR_INVALIDPARAMERR);
  uint32_t n = 0;
  if (uint32_t rc = Sm4Ctx_final(*ctx, enc, out, *outLen, &n); rc != SAR_OK) return fail(rc);
  *outLen = n;
  return SAR_OK;
}

ULONG init(HANDLE hKey, const BLOCKCIPHERPARAM &param) {
  Sm4Ctx *ctx = sessionKeyOf(toHandle(hKey));
  if (ctx == nullptr) return fail(SAR_INVALIDHANDLEERR);
  uint32_t rc = Sm4Ctx_config(*ctx, param);
  return rc == SAR_OK ? SAR_OK : fail(rc);
}

}  // namespace

ULONG SKF_SetSymmKey(DEVHANDLE hDev, BYTE *pbKey, ULONG ulAlgID, HANDLE *phKey) {
  if (devOf(hDev) == nullptr) return fail(SAR_INVALIDHANDLEERR);
  if (phKey == nullptr) return fail(SAR_INVALIDPARAMERR);
  Handle key = sessionKeyNew(ulAlgID, pbKey);
  if (key == 0) return lastError();
  *phKey = fromHandle(key);
  return SAR_OK;
}

ULONG SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam) { return init(hKey, EncryptParam); }

ULONG SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam) { return init(hKey, DecryptParam); }

ULONG SKF_Encrypt(HANDLE hKey, BYTE *pbData, ULONG ulDataLen, BYTE *pbEncryptedData, ULONG *pulEncryptedLen) {
  return oneShot(hKey, 1, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen);
}

ULONG SKF_EncryptUpdate(HANDLE hKey, BYTE *pbData, ULONG ulDataLen, BYTE *pbEncryptedData, ULONG *pulEncryptedLen) {
  return update(hKey, 1, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen);
}

ULONG SKF_EncryptFinal(HANDLE hKey, BYTE *pbEncryptedData, ULONG *pulEncryptedDataLen) {
  return final(hKey, 1, pbEncryptedData, pulEncryptedDataLen);
}

ULONG SKF_Decrypt(HANDLE hKey, BYTE *pbEncryptedData, ULONG ulEncryptedLen, BYTE *pbData, ULONG *pulDataLen) {
  return oneShot(hKey, 0, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen);
}

ULONG SKF_DecryptUpdate(HANDLE hKey, BYTE *pbEncryptedData, ULONG ulEncryptedLen, BYTE *pbData, ULONG *pulDataLen) {
  return update(hKey, 0, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen);
}

ULONG SKF_DecryptFinal(HANDLE hKey, BYTE *pbDecryptedData, ULONG *pulDecryptedDataLen) {
  return final(hKey, 0, pbDecryptedData, pulDecryptedDataLen);
}
