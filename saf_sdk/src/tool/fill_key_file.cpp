/* The head of "fillkey.bin". */
#include "tool/fill_key_file.h"

#include <cstddef>
#include <cstring>

#include "core/saf_error.h"
#include "mox/common/util/bytes.h"
#include "mox/common/util/log_manager.h"
#include "tool/skf_binding.h"

namespace {

// The fields abut with no gaps. The cipher hash runs 12 + 32 = 44, the plain hash 44 + 32 = 76, X
// 76 + 64 = 140, Y 140 + 64 = 204, and HASH 204 + 32 = 236.
constexpr size_t kOffTag = 0;
constexpr size_t kOffFormat = 4;
constexpr size_t kOffCapacity = 8;
constexpr size_t kOffCipherHash = 12;
constexpr size_t kOffPlainHash = 44;
constexpr size_t kOffX = 76;
constexpr size_t kOffY = 140;
constexpr size_t kOffHash = 204;
constexpr size_t kOffCipherLen = 236;
// 236 + 4 = 240 is the head size, and 240 + 16 = 256 is the data offset. The third check makes the
// blob's fields before Cipher span 240 - 76 = 164 bytes, the same as file offsets 76 to 240.
static_assert(kOffCipherLen + 4 == kFkHeadSize, "the head ends where the ka cipher bytes begin");
static_assert(kFkHeadSize + kFkKaCipherLen == kFkDataOffset, "the fill key follows 16 cipher bytes");
static_assert(offsetof(ECCCIPHERBLOB, Cipher) == kOffCipherLen + 4 - kOffX, "the head holds an ECCCIPHERBLOB");

}  // namespace

// Each field is written at its own offset, and together they cover all 240 bytes of `out`, so no
// byte of it is left unset.
void FkHead_encode(const FkHead *head, uint8_t out[kFkHeadSize]) {
  int2byte(head->tag, out + kOffTag, 0);
  int2byte(head->format, out + kOffFormat, 0);
  int2byte(head->capacity, out + kOffCapacity, 0);
  std::memcpy(out + kOffCipherHash, head->cipherHash, kFkHashSize);
  std::memcpy(out + kOffPlainHash, head->plainHash, kFkHashSize);
  std::memcpy(out + kOffX, head->x, sizeof head->x);
  std::memcpy(out + kOffY, head->y, sizeof head->y);
  std::memcpy(out + kOffHash, head->hash, sizeof head->hash);
  int2byte(head->cipherLen, out + kOffCipherLen, 0);
}

// Takes the values as stored and checks none of them. FkHead_checkCipherLen has to pass before
// cipherLen is used to form a slice offset.
void FkHead_decode(const uint8_t in[kFkHeadSize], FkHead *head) {
  head->tag = byte2int(in + kOffTag, 0);
  head->format = byte2int(in + kOffFormat, 0);
  head->capacity = byte2int(in + kOffCapacity, 0);
  std::memcpy(head->cipherHash, in + kOffCipherHash, kFkHashSize);
  std::memcpy(head->plainHash, in + kOffPlainHash, kFkHashSize);
  std::memcpy(head->x, in + kOffX, sizeof head->x);
  std::memcpy(head->y, in + kOffY, sizeof head->y);
  std::memcpy(head->hash, in + kOffHash, sizeof head->hash);
  head->cipherLen = byte2int(in + kOffCipherLen, 0);
}

ULONG FkHead_read(void *dl, HAPPLICATION app, FkHead *head) {
  uint8_t bytes[kFkHeadSize] = {};
  ULONG got = 0;
  ULONG rc = SKF_CALL(dl, ReadFile, app, const_cast<char *>(kFkFileName), 0, kFkHeadSize, bytes, &got);
  // A short read, such as a file cut off after 100 bytes, becomes SAR_FAIL even though the device
  // reported success. The head is decoded only when all 240 bytes arrived; otherwise `*head` is
  // left untouched.
  if (rc == SAR_OK && got != kFkHeadSize) rc = SAR_FAIL;
  if (rc == SAR_OK) FkHead_decode(bytes, head);
  return rc;
}

bool FkHead_checkCipherLen(const FkHead *head) {
  // Only 16 fits the layout. Slice n lies at 240 + cipherLen + n, so 16 puts slice 0 at 256, where
  // the fill key begins.
  if (head->cipherLen == kFkKaCipherLen) return true;
  LOG_LOG(LOG_ERROR, "invalid ka cipher length %u", head->cipherLen);
  return Saf_fail(SAF_ERR_FILL_KEY_SLICE);
}
