/* Digests: SM3 behind hash handles, optionally preceded by the SM2 value Z
 * of a public key and an identifier (the digest SM2 signs). */
#include <cstdint>
#include <cstring>

#include "core/object.h"
#include "skf/skf.h"
#include "util/cipher_suite.h"

using namespace skf;

namespace {

// Every caller treats a null result as SAR_INVALIDHANDLEERR.
EVP_MD_CTX *hashOf(HANDLE h) { return static_cast<EVP_MD_CTX *>(objectOf(h, kKindHash)); }

// This is the deleter given to Handle_new, so the context is freed when its handle is closed.
void freeHash(void *ctx) { EVP_MD_CTX_free(static_cast<EVP_MD_CTX *>(ctx)); }

/* Writes the digest into a caller's buffer of *len bytes. */
ULONG finish(EVP_MD_CTX *ctx, BYTE *out, ULONG *len) {
  if (*len < kSm3Size) return fail(SAR_BUFFER_TOO_SMALL);
  unsigned int n = 0;
  // EVP_DigestFinal_ex must succeed and yield exactly kSm3Size bytes, or the call fails with
  // SAR_FAIL.
  if (EVP_DigestFinal_ex(ctx, out, &n) != 1 || n != kSm3Size) return fail(SAR_FAIL);
  *len = n;
  return SAR_OK;
}

}  // namespace

SKF_EXPORT ULONG SKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB *pPubKey, BYTE *pbID, ULONG ulIDLen,
                                HANDLE *phHash) {
  if (devOf(hDev) == nullptr) return fail(SAR_INVALIDHANDLEERR);
  // ulIDLen is cast to int for newEvpMdCtx. A value such as 0x80000000 would turn negative, so
  // anything above INT32_MAX is refused.
  if (ulAlgID != SGD_SM3 || pPubKey == nullptr || phHash == nullptr || ulIDLen > INT32_MAX)
    return fail(SAR_INVALIDPARAMERR);
  ossl::MdCtx ctx = newEvpMdCtx(ulAlgID, pPubKey, pbID, static_cast<int>(ulIDLen));
  if (!ctx) return fail(SAR_FAIL);
  Handle h = Handle_new(ctx.get(), freeHash, nullptr, kKindHash);
  if (h == 0) return fail(SAR_FAIL);
  (void)ctx.release(); /* owned by the handle table now */
  *phHash = fromHandle(h);
  return SAR_OK;
}

SKF_EXPORT ULONG SKF_Digest(HANDLE hHash, BYTE *pbData, ULONG ulDataLen, BYTE *pbHashData, ULONG *pulHashLen) {
  EVP_MD_CTX *ctx = hashOf(hHash);
  if (ctx == nullptr) return fail(SAR_INVALIDHANDLEERR);
  if (pbData == nullptr || ulDataLen == 0 || pbHashData == nullptr || pulHashLen == nullptr)
    return fail(SAR_INVALIDPARAMERR);
  // This check comes before the update, so a buffer that is too small fails without the data being
  // absorbed.
  if (*pulHashLen < kSm3Size) return fail(SAR_BUFFER_TOO_SMALL);
  if (EVP_DigestUpdate(ctx, pbData, ulDataLen) != 1) return fail(SAR_FAIL);
  return finish(ctx, pbHashData, pulHashLen);
}

SKF_EXPORT ULONG SKF_DigestUpdate(HANDLE hHash, BYTE *pbData, ULONG ulDataLen) {
  EVP_MD_CTX *ctx = hashOf(hHash);
  if (ctx == nullptr) return fail(SAR_INVALIDHANDLEERR);
  // A null pointer with length 0 is accepted as a no-op, unlike SKF_Digest, which refuses a length
  // of 0.
  if (pbData == nullptr && ulDataLen > 0) return fail(SAR_INVALIDPARAMERR);
  if (ulDataLen > 0 && EVP_DigestUpdate(ctx, pbData, ulDataLen) != 1) return fail(SAR_FAIL);
  return SAR_OK;
}

SKF_EXPORT ULONG SKF_DigestFinal(HANDLE hHash, BYTE *pHashData, ULONG *pulHashLen) {
  EVP_MD_CTX *ctx = hashOf(hHash);
  if (ctx == nullptr) return fail(SAR_INVALIDHANDLEERR);
  if (pHashData == nullptr || pulHashLen == nullptr) return fail(SAR_INVALIDPARAMERR);
  return finish(ctx, pHashData, pulHashLen);
}
