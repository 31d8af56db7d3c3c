// The session manager's data operations on a key handle, and the MAC
// records made and checked under a new session key.
#include <array>

#include "WujManger/LocalServerMgr.h"
#include "WujSettings.h"

namespace {

// The fixed IV of Wuj_Encrypt and Wuj_Decrypt, decoded once.
const u8 *fixedIv() {
  static const std::array<u8, 16> iv = [] {
    std::array<u8, 16> bytes{};
    HexStrToByte(WUJ_FIXED_IV_HEX, bytes.data(), 32);
    return bytes;
  }();
  return iv.data();
}

// The mode byte: low nibble padding (0 none, 1 PKCS#7), high nibble chaining
// (0 SM4-ECB, 1 SM4-CBC).
u32 algorithmOf(int mode) { return (mode & 0x10) != 0 ? SAF_ALG_SM4_CBC : SAF_ALG_SM4_ECB; }
u32 paddingOf(int mode) { return (mode & 0x01) != 0 ? SAF_PADDING_PKCS7 : SAF_PADDING_NONE; }

// The records of the encrypting and of the decrypting operations.
constexpr CLocalServerMgr::DataTexts kEncryptTexts{"【加密数据】 未进行初始化应用鉴权",
                                                   "【加密数据】 未找到相应的appName", "【加密数据】出错，",
                                                   "加密数据,执行异常: "};
constexpr CLocalServerMgr::DataTexts kDecryptTexts{"【解密数据】 未进行初始化应用鉴权",
                                                   "【解密数据】 未找到相应的appName", "【解密数据】出错，",
                                                   "解密数据,执行异常: "};

}  // namespace

SafResultCode CLocalServerMgr::encrypt(void *handle, int mode, const u8 *in, u32 inLen, u8 *out, u32 *outLen) {
  return dataRequest(
      kEncryptTexts,
      [&] {
        return saf().jwEncrypt(handle, algorithmOf(mode), paddingOf(mode), fixedIv(), 16, in, inLen, out, outLen);
      },
      [&]() -> SafResultCode {
        if (paddingOf(mode) == SAF_PADDING_NONE && inLen % 16 != 0) {
          WUJ_LOG_ERROR << "0填充模式下，加密数据长度必须是16的倍数";
          return SAF_ERR_INVALID_PARAM;
        }
        return SAF_OK;
      });
}

SafResultCode CLocalServerMgr::decrypt(void *handle, int mode, const u8 *in, u32 inLen, u8 *out, u32 *outLen) {
  return dataRequest(kDecryptTexts, [&] {
    return saf().jwDecrypt(handle, algorithmOf(mode), paddingOf(mode), fixedIv(), 16, in, inLen, out, outLen);
  });
}

SafResultCode CLocalServerMgr::doEncrypt(void *handle, const u8 *factor, int mode, const u8 *in, u32 inLen, u8 *out,
                                         u32 *outLen) {
  return dataRequest(kEncryptTexts,
                     [&] { return saf().jwDoEncrypt(handle, factor, static_cast<u8>(mode), in, inLen, out, outLen); });
}

SafResultCode CLocalServerMgr::doDecrypt(void *handle, const u8 *factor, int mode, const u8 *in, u32 inLen, u8 *out,
                                         u32 *outLen) {
  return dataRequest(kDecryptTexts,
                     [&] { return saf().jwDoDecrypt(handle, factor, static_cast<u8>(mode), in, inLen, out, outLen); });
}

SafResultCode CLocalServerMgr::genMacData(const char *peer, const u8 *data, u32 dataLen, u8 *macData, u32 *macLen) {
  // No session check: without a session there is no token.
  return tokenRequest(
      {nullptr, "【生成认证数据】获取Token句柄失败", "【生成认证数据】失败,", "生成认证数据,执行异常: ", false},
      [&](void *token) {
        JwAppInfo record = peerRecord(peer);
        return saf().jwGenMacData(token, &record, data, dataLen, macData, macLen);
      });
}

SafResultCode CLocalServerMgr::verifyMacData(const u8 *macData, u32 macLen, const u8 *data, u32 dataLen) {
  return tokenRequest(
      {nullptr, "【检验认证数据】获取Token句柄失败", "【检验认证数据】失败,", "检验认证数据,执行异常: ", false},
      [&](void *token) { return saf().jwVerifyMacData(token, macData, macLen, data, dataLen); });
}
