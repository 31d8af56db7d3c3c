// The data exports: SM4 with a key handle (plain, or under the key combined
// with a factor), the composites that fetch a key, use it once and release
// it, and the MAC records.
#include "WujApiExport.h"

using wuj::hasLength;
using wuj::kKeyIdCapacity;
using wuj::kKeyIdLimit;
using wuj::kNameLimit;

namespace {

constexpr int kCompositeMode = 0x11;  // SM4-CBC with PKCS#7

enum class Way { Encrypt, Decrypt };

// Only 0x00, 0x01, 0x10 and 0x11 (negative values included) are modes.
bool isMode(int mode) { return (mode & ~0x11) == 0; }

// The output capacity holds what the operation may write: the input and
// one padding block to encrypt (no overflow), the input to decrypt.
bool hasRoom(Way way, u32 capacity, u32 inLen) {
  if (way == Way::Decrypt) return capacity >= inLen;
  return static_cast<u64>(capacity) >= static_cast<u64>(inLen) + 16;
}

int refuseRoom(Way way, int code) {
  return wuj::refuse(
      way == Way::Encrypt ? "密文长度不足，至少需要比明文长度多16字节" : "明文长度不足，至少需要和密文长度相等", code);
}

// The checks of the four operations on a key handle, in order: 0 when they
// pass. roomCode is what a small output buffer gives.
int dataRefusal(bool pointersGiven, int mode, Way way, u32 inLen, const u32 *outLen, int roomCode) {
  if (!pointersGiven) return wuj::refuse("入参不可为空", WUJ_ERR_INVALID_PARAM);
  if (!isMode(mode)) return wuj::refuse("加密模式参数错误", WUJ_ERR_INVALID_PARAM);
  if (!hasRoom(way, *outLen, inLen)) return refuseRoom(way, roomCode);
  return WUJ_OK;
}

// The checks of the composites, in order: 0 when they pass. name is the peer
// account, group id or key id, of 1 to limit characters.
int compositeRefusal(bool pointersGiven, const char *name, size_t limit, const char *lengthText, Way way, u32 inLen,
                     const u32 *outLen) {
  if (!pointersGiven) return wuj::refuse("入参不可为空", WUJ_ERR_INVALID_PARAM);
  if (!hasLength(name, limit)) return wuj::refuse(lengthText, WUJ_ERR_INVALID_PARAM);
  if (!hasRoom(way, *outLen, inLen)) return refuseRoom(way, WUJ_ERR_BUFFER_TOO_SMALL);
  return WUJ_OK;
}

// Releases the key a composite fetched: right after its one use, or when an
// exception leaves the composite.
class KeyRelease {
 public:
  explicit KeyRelease(void *handle) : m_Handle(handle) {}
  KeyRelease(const KeyRelease &) = delete;
  KeyRelease &operator=(const KeyRelease &) = delete;
  ~KeyRelease() { now(); }
  // The result of the release is not the caller's business.
  void now() {
    if (m_Handle != nullptr) wuj::manager().destoryQMKey(m_Handle);
    m_Handle = nullptr;
  }

 private:
  void *m_Handle;
};

// A composite: getKey(&handle) fetches the key, crypt(handle) uses it once.
template <class GetKey, class Crypt>
int withOneKey(const char *keyText, const char *cryptText, GetKey getKey, Crypt crypt) {
  void *handle = nullptr;
  const int got = wuj::translated(keyText, getKey(&handle));
  if (got != WUJ_OK) return got;
  KeyRelease release(handle);
  const SafResultCode r = crypt(handle);
  release.now();
  return wuj::translated(cryptText, r);
}

}  // namespace

extern "C" {

int Wuj_Encrypt(KEYHANDLE keyHandle, int mode, uint8_t *in, uint32_t inLen, uint8_t *out, uint32_t *outLen) {
  constexpr const char *failure = "数据加密出错，ret:";
  return wuj::guarded(failure, [&] {
    const bool given = keyHandle != nullptr && in != nullptr && out != nullptr && outLen != nullptr;
    if (const int refused = dataRefusal(given, mode, Way::Encrypt, inLen, outLen, WUJ_ERR_BUFFER_TOO_SMALL))
      return refused;
    return wuj::translated(failure, wuj::manager().encrypt(keyHandle, mode, in, inLen, out, outLen));
  });
}

int Wuj_Decrypt(KEYHANDLE keyHandle, int mode, uint8_t *in, uint32_t inLen, uint8_t *out, uint32_t *outLen) {
  constexpr const char *failure = "数据解密出错，ret:";
  return wuj::guarded(failure, [&] {
    const bool given = keyHandle != nullptr && in != nullptr && out != nullptr && outLen != nullptr;
    if (const int refused = dataRefusal(given, mode, Way::Decrypt, inLen, outLen, WUJ_ERR_BUFFER_TOO_SMALL))
      return refused;
    return wuj::translated(failure, wuj::manager().decrypt(keyHandle, mode, in, inLen, out, outLen));
  });
}

int Wuj_DoEncrypt(KEYHANDLE keyHandle, uint8_t *factor, int mode, uint8_t *in, uint32_t inLen, uint8_t *out,
                  uint32_t *outLen) {
  constexpr const char *failure = "混淆密钥加密出错，ret:";
  return wuj::guarded(failure, [&] {
    const bool given =
        keyHandle != nullptr && factor != nullptr && in != nullptr && out != nullptr && outLen != nullptr;
    // These two report a small output buffer as a bad argument.
    if (const int refused = dataRefusal(given, mode, Way::Encrypt, inLen, outLen, WUJ_ERR_INVALID_PARAM))
      return refused;
    return wuj::translated(failure, wuj::manager().doEncrypt(keyHandle, factor, mode, in, inLen, out, outLen));
  });
}

int Wuj_DoDecrypt(KEYHANDLE keyHandle, uint8_t *factor, int mode, uint8_t *in, uint32_t inLen, uint8_t *out,
                  uint32_t *outLen) {
  constexpr const char *failure = "混淆密钥解密出错，ret:";
  return wuj::guarded(failure, [&] {
    const bool given =
        keyHandle != nullptr && factor != nullptr && in != nullptr && out != nullptr && outLen != nullptr;
    if (const int refused = dataRefusal(given, mode, Way::Decrypt, inLen, outLen, WUJ_ERR_INVALID_PARAM))
      return refused;
    return wuj::translated(failure, wuj::manager().doDecrypt(keyHandle, factor, mode, in, inLen, out, outLen));
  });
}

int Wuj_SessionKeyEncrypt(char *peerAccount, uint8_t *in, uint32_t inLen, uint8_t *out, uint32_t *outLen, char *keyID) {
  constexpr const char *failure = "【会话密钥加密】出错，ret:";
  return wuj::guarded(failure, [&] {
    const bool given =
        peerAccount != nullptr && in != nullptr && out != nullptr && outLen != nullptr && keyID != nullptr;
    if (const int refused =
            compositeRefusal(given, peerAccount, kNameLimit, "peerAccount长度错误", Way::Encrypt, inLen, outLen))
      return refused;
    return withOneKey(
        "【申请会话密钥】出错，ret:", failure,
        [&](void **handle) { return wuj::manager().createSessionKey(peerAccount, keyID, kKeyIdCapacity, handle); },
        [&](void *handle) { return wuj::manager().encrypt(handle, kCompositeMode, in, inLen, out, outLen); });
  });
}

int Wuj_SessionKeyDecrypt(char *keyID, uint8_t *in, uint32_t inLen, uint8_t *out, uint32_t *outLen) {
  constexpr const char *failure = "【会话密钥解密】出错，ret:";
  return wuj::guarded(failure, [&] {
    const bool given = keyID != nullptr && in != nullptr && out != nullptr && outLen != nullptr;
    if (const int refused = compositeRefusal(given, keyID, kKeyIdLimit, "keyID长度错误", Way::Decrypt, inLen, outLen))
      return refused;
    return withOneKey(
        "【获取会话密钥】出错，ret:", failure,
        [&](void **handle) { return wuj::manager().querySessionKey(keyID, handle); },
        [&](void *handle) { return wuj::manager().decrypt(handle, kCompositeMode, in, inLen, out, outLen); });
  });
}

int Wuj_GroupKeyEncrypt(char *groupID, uint8_t *in, uint32_t inLen, uint8_t *out, uint32_t *outLen, char *keyID) {
  constexpr const char *failure = "【组密钥加密】出错，ret:";
  return wuj::guarded(failure, [&] {
    const bool given = groupID != nullptr && in != nullptr && out != nullptr && outLen != nullptr && keyID != nullptr;
    if (const int refused =
            compositeRefusal(given, groupID, kNameLimit, "groupID长度错误", Way::Encrypt, inLen, outLen))
      return refused;
    return withOneKey(
        "【创建组密钥】出错，ret:", failure,
        [&](void **handle) { return wuj::manager().createGroupKey(false, keyID, kKeyIdCapacity, groupID, handle); },
        [&](void *handle) { return wuj::manager().encrypt(handle, kCompositeMode, in, inLen, out, outLen); });
  });
}

int Wuj_GroupKeyDecrypt(char *keyID, uint8_t *in, uint32_t inLen, uint8_t *out, uint32_t *outLen) {
  constexpr const char *failure = "【组密钥解密】出错，ret:";
  return wuj::guarded(failure, [&] {
    const bool given = keyID != nullptr && in != nullptr && out != nullptr && outLen != nullptr;
    if (const int refused = compositeRefusal(given, keyID, kKeyIdLimit, "keyID长度错误", Way::Decrypt, inLen, outLen))
      return refused;
    return withOneKey(
        "【获取组密钥】出错，ret:", failure, [&](void **handle) { return wuj::manager().queryGroupKey(keyID, handle); },
        [&](void *handle) { return wuj::manager().decrypt(handle, kCompositeMode, in, inLen, out, outLen); });
  });
}

int Wuj_GenMacData(char *peerInfo, uint8_t *userData, uint32_t userDataLen, uint8_t *macData, uint32_t *macDataLen) {
  constexpr const char *failure = "生成用户认证数据失败，ret:";
  return wuj::guarded(failure, [&] {
    if (peerInfo == nullptr || userData == nullptr || macData == nullptr || macDataLen == nullptr)
      return wuj::refuse("入参不可为空", WUJ_ERR_INVALID_PARAM);
    if (!hasLength(peerInfo, kNameLimit)) return wuj::refuse("peerInfo长度错误", WUJ_ERR_INVALID_PARAM);
    if (userDataLen == 0) return wuj::refuse("userData长度不可为0", WUJ_ERR_INVALID_PARAM);
    if (*macDataLen < WUJ_MAC_DATA_LEN)
      return wuj::refuse("macDataLen 长度不足,至少需要144字节", WUJ_ERR_BUFFER_TOO_SMALL);
    return wuj::translated(failure, wuj::manager().genMacData(peerInfo, userData, userDataLen, macData, macDataLen));
  });
}

int Wuj_VerifyMacData(uint8_t *macData, uint32_t macDataLen, uint8_t *userData, uint32_t userDataLen) {
  constexpr const char *failure = "验证用户认证数据失败，ret:";
  return wuj::guarded(failure, [&] {
    // The lengths are the SAF library's to check.
    if (macData == nullptr || userData == nullptr) return wuj::refuse("入参不可为空", WUJ_ERR_INVALID_PARAM);
    return wuj::translated(failure, wuj::manager().verifyMacData(macData, macDataLen, userData, userDataLen));
  });
}

}  // extern "C"
