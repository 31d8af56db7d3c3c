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

// Only 0x00, 0x01, 0x10 and 0x11 (negative values included) are modes.
bool isMode(int mode) { return (mode & ~0x11) == 0; }

// The output capacity holds inLen plus one padding block; no overflow.
bool roomForCipher(u32 capacity, u32 inLen) { return static_cast<u64>(capacity) >= static_cast<u64>(inLen) + 16; }

constexpr const char *kCipherRoom = "密文长度不足，至少需要比明文长度多16字节";
constexpr const char *kPlainRoom = "明文长度不足，至少需要和密文长度相等";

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
    if (keyHandle == nullptr || in == nullptr || out == nullptr || outLen == nullptr)
      return wuj::refuse("入参不可为空", WUJ_ERR_INVALID_PARAM);
    if (!isMode(mode)) return wuj::refuse("加密模式参数错误", WUJ_ERR_INVALID_PARAM);
    if (!roomForCipher(*outLen, inLen)) return wuj::refuse(kCipherRoom, WUJ_ERR_BUFFER_TOO_SMALL);
    return wuj::translated(failure, wuj::manager().encrypt(keyHandle, mode, in, inLen, out, outLen));
  });
}

int Wuj_Decrypt(KEYHANDLE keyHandle, int mode, uint8_t *in, uint32_t inLen, uint8_t *out, uint32_t *outLen) {
  constexpr const char *failure = "数据解密出错，ret:";
  return wuj::guarded(failure, [&] {
    if (keyHandle == nullptr || in == nullptr || out == nullptr || outLen == nullptr)
      return wuj::refuse("入参不可为空", WUJ_ERR_INVALID_PARAM);
    if (!isMode(mode)) return wuj::refuse("加密模式参数错误", WUJ_ERR_INVALID_PARAM);
    if (*outLen < inLen) return wuj::refuse(kPlainRoom, WUJ_ERR_BUFFER_TOO_SMALL);
    return wuj::translated(failure, wuj::manager().decrypt(keyHandle, mode, in, inLen, out, outLen));
  });
}

int Wuj_DoEncrypt(KEYHANDLE keyHandle, uint8_t *factor, int mode, uint8_t *in, uint32_t inLen, uint8_t *out,
                  uint32_t *outLen) {
  constexpr const char *failure = "混淆密钥加密出错，ret:";
  return wuj::guarded(failure, [&] {
    if (keyHandle == nullptr || factor == nullptr || in == nullptr || out == nullptr || outLen == nullptr)
      return wuj::refuse("入参不可为空", WUJ_ERR_INVALID_PARAM);
    if (!isMode(mode)) return wuj::refuse("加密模式参数错误", WUJ_ERR_INVALID_PARAM);
    // These two report a small output buffer as a bad argument.
    if (!roomForCipher(*outLen, inLen)) return wuj::refuse(kCipherRoom, WUJ_ERR_INVALID_PARAM);
    return wuj::translated(failure, wuj::manager().doEncrypt(keyHandle, factor, mode, in, inLen, out, outLen));
  });
}

int Wuj_DoDecrypt(KEYHANDLE keyHandle, uint8_t *factor, int mode, uint8_t *in, uint32_t inLen, uint8_t *out,
                  uint32_t *outLen) {
  constexpr const char *failure = "混淆密钥解密出错，ret:";
  return wuj::guarded(failure, [&] {
    if (keyHandle == nullptr || factor == nullptr || in == nullptr || out == nullptr || outLen == nullptr)
      return wuj::refuse("入参不可为空", WUJ_ERR_INVALID_PARAM);
    if (!isMode(mode)) return wuj::refuse("加密模式参数错误", WUJ_ERR_INVALID_PARAM);
    if (*outLen < inLen) return wuj::refuse(kPlainRoom, WUJ_ERR_INVALID_PARAM);
    return wuj::translated(failure, wuj::manager().doDecrypt(keyHandle, factor, mode, in, inLen, out, outLen));
  });
}

int Wuj_SessionKeyEncrypt(char *peerAccount, uint8_t *in, uint32_t inLen, uint8_t *out, uint32_t *outLen,
                          char *keyID) {
  constexpr const char *failure = "【会话密钥加密】出错，ret:";
  return wuj::guarded(failure, [&] {
    if (peerAccount == nullptr || in == nullptr || out == nullptr || outLen == nullptr || keyID == nullptr)
      return wuj::refuse("入参不可为空", WUJ_ERR_INVALID_PARAM);
    if (!hasLength(peerAccount, kNameLimit)) return wuj::refuse("peerAccount长度错误", WUJ_ERR_INVALID_PARAM);
    if (!roomForCipher(*outLen, inLen)) return wuj::refuse(kCipherRoom, WUJ_ERR_BUFFER_TOO_SMALL);
    return withOneKey(
        "【申请会话密钥】出错，ret:", failure,
        [&](void **handle) { return wuj::manager().createSessionKey(peerAccount, keyID, kKeyIdCapacity, handle); },
        [&](void *handle) { return wuj::manager().encrypt(handle, kCompositeMode, in, inLen, out, outLen); });
  });
}

int Wuj_SessionKeyDecrypt(char *keyID, uint8_t *in, uint32_t inLen, uint8_t *out, uint32_t *outLen) {
  constexpr const char *failure = "【会话密钥解密】出错，ret:";
  return wuj::guarded(failure, [&] {
    if (keyID == nullptr || in == nullptr || out == nullptr || outLen == nullptr)
      return wuj::refuse("入参不可为空", WUJ_ERR_INVALID_PARAM);
    if (!hasLength(keyID, kKeyIdLimit)) return wuj::refuse("keyID长度错误", WUJ_ERR_INVALID_PARAM);
    if (*outLen < inLen) return wuj::refuse(kPlainRoom, WUJ_ERR_BUFFER_TOO_SMALL);
    return withOneKey(
        "【获取会话密钥】出错，ret:", failure,
        [&](void **handle) { return wuj::manager().querySessionKey(keyID, handle); },
        [&](void *handle) { return wuj::manager().decrypt(handle, kCompositeMode, in, inLen, out, outLen); });
  });
}

int Wuj_GroupKeyEncrypt(char *groupID, uint8_t *in, uint32_t inLen, uint8_t *out, uint32_t *outLen, char *keyID) {
  constexpr const char *failure = "【组密钥加密】出错，ret:";
  return wuj::guarded(failure, [&] {
    if (groupID == nullptr || in == nullptr || out == nullptr || outLen == nullptr || keyID == nullptr)
      return wuj::refuse("入参不可为空", WUJ_ERR_INVALID_PARAM);
    if (!hasLength(groupID, kNameLimit)) return wuj::refuse("groupID长度错误", WUJ_ERR_INVALID_PARAM);
    if (!roomForCipher(*outLen, inLen)) return wuj::refuse(kCipherRoom, WUJ_ERR_BUFFER_TOO_SMALL);
    return withOneKey(
        "【创建组密钥】出错，ret:", failure,
        [&](void **handle) {
          return wuj::manager().createGroupKey(false, keyID, kKeyIdCapacity, groupID, handle);
        },
        [&](void *handle) { return wuj::manager().encrypt(handle, kCompositeMode, in, inLen, out, outLen); });
  });
}

int Wuj_GroupKeyDecrypt(char *keyID, uint8_t *in, uint32_t inLen, uint8_t *out, uint32_t *outLen) {
  constexpr const char *failure = "【组密钥解密】出错，ret:";
  return wuj::guarded(failure, [&] {
    if (keyID == nullptr || in == nullptr || out == nullptr || outLen == nullptr)
      return wuj::refuse("入参不可为空", WUJ_ERR_INVALID_PARAM);
    if (!hasLength(keyID, kKeyIdLimit)) return wuj::refuse("keyID长度错误", WUJ_ERR_INVALID_PARAM);
    if (*outLen < inLen) return wuj::refuse(kPlainRoom, WUJ_ERR_BUFFER_TOO_SMALL);
    return withOneKey(
        "【获取组密钥】出错，ret:", failure,
        [&](void **handle) { return wuj::manager().queryGroupKey(keyID, handle); },
        [&](void *handle) { return wuj::manager().decrypt(handle, kCompositeMode, in, inLen, out, outLen); });
  });
}

int Wuj_GenMacData(char *peerInfo, uint8_t *userData, uint32_t userDataLen, uint8_t *macData,
                   uint32_t *macDataLen) {
  constexpr const char *failure = "生成用户认证数据失败，ret:";
  return wuj::guarded(failure, [&] {
    if (peerInfo == nullptr || userData == nullptr || macData == nullptr || macDataLen == nullptr)
      return wuj::refuse("入参不可为空", WUJ_ERR_INVALID_PARAM);
    if (!hasLength(peerInfo, kNameLimit)) return wuj::refuse("peerInfo长度错误", WUJ_ERR_INVALID_PARAM);
    if (userDataLen == 0) return wuj::refuse("userData长度不可为0", WUJ_ERR_INVALID_PARAM);
    if (*macDataLen < WUJ_MAC_DATA_LEN)
      return wuj::refuse("macDataLen 长度不足,至少需要144字节", WUJ_ERR_BUFFER_TOO_SMALL);
    return wuj::translated(failure,
                           wuj::manager().genMacData(peerInfo, userData, userDataLen, macData, macDataLen));
  });
}

int Wuj_VerifyMacData(uint8_t *macData, uint32_t macDataLen, uint8_t *userData, uint32_t userDataLen) {
  constexpr const char *failure = "验证用户认证数据失败，ret:";
  return wuj::guarded(failure, [&] {
    // The lengths are the SAF library's to check.
    if (macData == nullptr || userData == nullptr) return wuj::refuse("入参不可为空", WUJ_ERR_INVALID_PARAM);
    return wuj::translated(failure,
                           wuj::manager().verifyMacData(macData, macDataLen, userData, userDataLen));
  });
}

}  // extern "C"
