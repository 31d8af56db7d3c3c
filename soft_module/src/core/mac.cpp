// SKF MACs: the SM4 CBC-MAC of whole blocks on a CBC session key. A MAC
// object names its key by handle; closing the MAC leaves the key open, and
// closing the key makes the MAC unusable. The data goes through the key's
// buffered update one block at a time, so that the last CBC block (the MAC)
// is the one the final writes.
#include <openssl/crypto.h>

#include <cstring>
#include <memory>

#include "core/object.h"
#include "skf/skf.h"
#include "util/sm4_crypto.h"

using namespace skf;

namespace {

void destroyMac(void *value) {
  std::unique_ptr<SkfMac> mac(static_cast<SkfMac *>(value));
  OPENSSL_cleanse(mac->block, sizeof mac->block);
}

// The MAC object and its key; SAR_INVALIDHANDLEERR when either the MAC or
// its key is not open.
SkfMac *lookup(HANDLE hMac, Sm4Ctx **key) {
  SkfMac *mac = macOf(hMac);
  *key = mac != nullptr ? sessionKeyOf(mac->key) : nullptr;
  if (*key == nullptr) {
    fail(SAR_INVALIDHANDLEERR);
    return nullptr;
  }
  return mac;
}

// Feeds whole blocks one at a time; each update writes at most one block.
bool feedBlocks(Sm4Ctx &key, const BYTE *data, ULONG len, uint8_t *out) {
  uint32_t written = 0;
  for (ULONG off = 0; off < len; off += kSm4BlockSize)
    if (Sm4Ctx_update(key, 1, data + off, kSm4BlockSize, out, kSm4BlockSize, &written) != SAR_OK) return false;
  return true;
}

// The final must give exactly the one last CBC block.
bool finishMac(Sm4Ctx &key, uint8_t *out) {
  uint32_t written = 0;
  return Sm4Ctx_final(key, 1, out, kSm4BlockSize, &written) == SAR_OK && written == kSm4BlockSize;
}

}  // namespace

ULONG SKF_MacInit(HANDLE hKey, BLOCKCIPHERPARAM *pMacParam, HANDLE *phMac) {
  Sm4Ctx *key = sessionKeyOf(toHandle(hKey));
  if (key == nullptr) return fail(SAR_INVALIDHANDLEERR);
  if (pMacParam == nullptr || phMac == nullptr || pMacParam->PaddingType != 0 || key->alg != SGD_SM4_CBC)
    return fail(SAR_INVALIDPARAMERR);
  // The MAC's IV and padding become the key's parameters for everything else
  // done with the key too.
  if (uint32_t rc = Sm4Ctx_config(*key, *pMacParam); rc != SAR_OK) return fail(rc);
  auto mac = std::make_unique<SkfMac>();
  mac->key = toHandle(hKey);
  Handle h = Handle_new(mac.get(), destroyMac, nullptr, kKindMac);
  if (h == 0) return fail(SAR_FAIL);
  mac.release();  // owned by the handle table now
  *phMac = fromHandle(h);
  return SAR_OK;
}

ULONG SKF_Mac(HANDLE hMac, BYTE *pbData, ULONG ulDataLen, BYTE *pbMacData, ULONG *pulMacLen) {
  Sm4Ctx *key = nullptr;
  if (lookup(hMac, &key) == nullptr) return lastError();
  if (ulDataLen % kSm4BlockSize != 0 || ulDataLen == 0 || pbData == nullptr || pbMacData == nullptr ||
      pulMacLen == nullptr || key->alg != SGD_SM4_CBC)
    return fail(SAR_INVALIDPARAMERR);
  if (*pulMacLen < kSm4BlockSize) return fail(SAR_BUFFER_TOO_SMALL);
  if (!feedBlocks(*key, pbData, ulDataLen, pbMacData) || !finishMac(*key, pbMacData)) return fail(SAR_FAIL);
  *pulMacLen = kSm4BlockSize;
  return SAR_OK;
}

ULONG SKF_MacUpdate(HANDLE hMac, BYTE *pbData, ULONG ulDataLen) {
  Sm4Ctx *key = nullptr;
  SkfMac *mac = lookup(hMac, &key);
  if (mac == nullptr) return lastError();
  if (ulDataLen % kSm4BlockSize != 0 || ulDataLen == 0 || pbData == nullptr || key->alg != SGD_SM4_CBC)
    return fail(SAR_INVALIDPARAMERR);
  if (!feedBlocks(*key, pbData, ulDataLen, mac->block)) return fail(SAR_FAIL);
  return SAR_OK;
}

ULONG SKF_MacFinal(HANDLE hMac, BYTE *pbMacData, ULONG *pulMacDataLen) {
  Sm4Ctx *key = nullptr;
  SkfMac *mac = lookup(hMac, &key);
  if (mac == nullptr) return lastError();
  if (pbMacData == nullptr || pulMacDataLen == nullptr || key->alg != SGD_SM4_CBC) return fail(SAR_INVALIDPARAMERR);
  if (*pulMacDataLen < kSm4BlockSize) return fail(SAR_BUFFER_TOO_SMALL);
  if (!finishMac(*key, mac->block)) return fail(SAR_FAIL);
  std::memcpy(pbMacData, mac->block, kSm4BlockSize);
  *pulMacDataLen = kSm4BlockSize;
  return SAR_OK;
}
