/* SM4 modes and padding over OpenSSL's EVP ciphers. */
#include "tool/sm4_modes.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstring>

#include "kelvo/ossl.h"
#include "mox/common/util/log_manager.h"

namespace {

using kelvo::ossl::Cipher;

constexpr uint64_t kBlock = kSm4BlockSize;
/* EVP takes int lengths: longer inputs go in pieces of this many bytes. */
constexpr uint64_t kPiece = uint64_t{1} << 30;
/* Longest input: its padded length still fits the int64_t results. */
constexpr uint64_t kMaxLength = uint64_t{1} << 62;
/* Output room of one piece of the CBC-MAC, whose blocks are not kept. */
constexpr uint64_t kMacPiece = 4096;

enum class Mode { kEcb, kCbc, kCtr };

/* Fetched once: an implicit fetch at every operation costs more than a
 * small operation itself. The holders go before OpenSSL's own clean-up,
 * which was registered before them. */
const EVP_CIPHER *cipherOf(Mode mode) {
  static const Cipher ecb(EVP_CIPHER_fetch(nullptr, "SM4-ECB", nullptr));
  static const Cipher cbc(EVP_CIPHER_fetch(nullptr, "SM4-CBC", nullptr));
  static const Cipher ctr(EVP_CIPHER_fetch(nullptr, "SM4-CTR", nullptr));
  switch (mode) {
    case Mode::kEcb: return ecb.get();
    case Mode::kCbc: return cbc.get();
    case Mode::kCtr: return ctr.get();
  }
  return nullptr;
}

/* One pass of the cipher, fed in block-aligned pieces (counter mode: any
 * length, as the last piece); EVP's own padding stays off. */
class Sm4Pass {
 public:
  bool start(Mode mode, const uint8_t *key, const uint8_t *iv, bool encrypt) {
    const EVP_CIPHER *cipher = cipherOf(mode);
    ctx_.reset(EVP_CIPHER_CTX_new());
    bool ok =
        cipher != nullptr && ctx_ != nullptr &&
        EVP_CipherInit_ex2(ctx_.get(), cipher, key, mode == Mode::kEcb ? nullptr : iv, encrypt ? 1 : 0, nullptr) == 1 &&
        EVP_CIPHER_CTX_set_padding(ctx_.get(), 0) == 1;
    if (!ok) LOG_LOG(LOG_ERROR, "sm4 cipher init failed");
    return ok;
  }

  bool update(const uint8_t *in, uint64_t len, uint8_t *out) {
    while (len > 0) {
      uint64_t n = std::min(len, kPiece);
      int written = 0;
      if (EVP_CipherUpdate(ctx_.get(), out, &written, in, static_cast<int>(n)) != 1 ||
          static_cast<uint64_t>(written) != n) {
        LOG_LOG(LOG_ERROR, "sm4 cipher update failed");
        return false;
      }
      in += n;
      out += n;
      len -= n;
    }
    return true;
  }

 private:
  kelvo::ossl::CipherCtx ctx_;
};

enum class Fill { kPkcs7, kZeros };

/* The last, partial or padding block of an encryption: the tail of the
 * input, then the fill. */
void lastBlock(const uint8_t *tail, uint64_t tailLen, Fill fill, uint8_t block[kBlock]) {
  auto p = static_cast<uint8_t>(kBlock - tailLen);
  std::memcpy(block, tail, tailLen);
  std::memset(block + tailLen, fill == Fill::kPkcs7 ? p : 0, p);
}

int64_t encryptFilled(Mode mode, const uint8_t *key, const uint8_t *iv, const uint8_t *in, uint64_t len, uint8_t *out,
                      Fill fill) {
  if (len > kMaxLength) return -1;
  uint64_t whole = len - len % kBlock;
  uint64_t tailLen = len - whole;
  Sm4Pass pass;
  /* The whole blocks first: with out == in they overwrite only themselves,
   * and the tail is read after. */
  if (!pass.start(mode, key, iv, true) || !pass.update(in, whole, out)) return -1;
  if (tailLen == 0 && fill == Fill::kZeros) return static_cast<int64_t>(whole);
  uint8_t block[kBlock];
  lastBlock(in + whole, tailLen, fill, block);
  bool ok = pass.update(block, kBlock, out + whole);
  OPENSSL_cleanse(block, sizeof block);
  return ok ? static_cast<int64_t>(whole + kBlock) : -1;
}

/* 0xFF when a == b, else 0, without a branch on either. */
uint8_t equalMask(uint8_t a, uint8_t b) {
  uint32_t x = static_cast<uint32_t>(a ^ b);
  return static_cast<uint8_t>((x - 1) >> 8);
}

/* 0xFF when a <= b (both below 256), else 0. */
uint8_t lessEqualMask(uint32_t a, uint32_t b) { return static_cast<uint8_t>(~((b - a) >> 8) & 0xFF); }

/* The PKCS#7 padding length of decrypted data of len >= 16 bytes, or 0
 * when the padding is bad. The last block is read whole and every byte
 * looked at, so the time does not tell where a bad padding went wrong. */
uint32_t paddingLength(const uint8_t *data, uint64_t len) {
  const uint8_t *last = data + len - kBlock;
  uint8_t p = last[kBlock - 1];
  uint8_t good = static_cast<uint8_t>(~equalMask(p, 0) & lessEqualMask(p, kBlock));
  for (uint32_t i = 0; i < kBlock; i++) {
    /* Byte i belongs to the padding when kBlock - i <= p. */
    uint8_t inPadding = lessEqualMask(kBlock - i, p);
    good &= static_cast<uint8_t>(~inPadding | equalMask(last[i], p));
  }
  return good == 0xFF ? p : 0;
}

int64_t decryptBlocks(Mode mode, const uint8_t *key, const uint8_t *iv, const uint8_t *in, uint64_t len, uint8_t *out,
                      bool pad, const char *lengthMessage) {
  if (len % kBlock != 0 || len > kMaxLength) {
    LOG_LOG(LOG_ERROR, lengthMessage, len);
    return -1;
  }
  Sm4Pass pass;
  if (!pass.start(mode, key, iv, false) || !pass.update(in, len, out)) return -1;
  if (!pad) return static_cast<int64_t>(len);
  uint32_t p = len >= kBlock ? paddingLength(out, len) : 0;
  if (p == 0) {
    LOG_LOG(LOG_ERROR, "sm4 restore failed");
    return -1;
  }
  return static_cast<int64_t>(len - p);
}

}  // namespace

int64_t saf_sm4_ecb(const uint8_t *key, bool encrypt, const uint8_t *in, uint64_t len, uint8_t *out, bool pad) {
  if (encrypt) return encryptFilled(Mode::kEcb, key, nullptr, in, len, out, pad ? Fill::kPkcs7 : Fill::kZeros);
  return decryptBlocks(Mode::kEcb, key, nullptr, in, len, out, pad, "ecb decrypt len %" PRIu64);
}

int64_t saf_sm4_cbc(const uint8_t *key, bool encrypt, const uint8_t *iv, const uint8_t *in, uint64_t len, uint8_t *out,
                    bool pad) {
  if (encrypt) return encryptFilled(Mode::kCbc, key, iv, in, len, out, pad ? Fill::kPkcs7 : Fill::kZeros);
  return decryptBlocks(Mode::kCbc, key, iv, in, len, out, pad, "cbc decrypt len %" PRIu64);
}

int64_t sm4_ctr(const uint8_t *key, bool encrypt, const uint8_t *iv, const uint8_t *in, uint64_t len, uint8_t *out) {
  if (encrypt) return encryptFilled(Mode::kCtr, key, iv, in, len, out, Fill::kZeros);
  return decryptBlocks(Mode::kCtr, key, iv, in, len, out, false, "ctr decrypt len %" PRIu64);
}

bool saf_sm4_cbc_mac(const uint8_t *key, const uint8_t *iv, const uint8_t *in, uint64_t len, uint8_t mac[16]) {
  if (len > kMaxLength) return false;
  uint64_t whole = len - len % kBlock;
  uint8_t scratch[kMacPiece];
  Sm4Pass pass;
  bool ok = pass.start(Mode::kCbc, key, iv, true);
  for (uint64_t done = 0; ok && done < whole;) {
    uint64_t n = std::min(whole - done, kMacPiece);
    ok = pass.update(in + done, n, scratch);
    done += n;
  }
  uint8_t block[kBlock];
  lastBlock(in + whole, len - whole, Fill::kPkcs7, block);
  ok = ok && pass.update(block, kBlock, mac);
  OPENSSL_cleanse(block, sizeof block);
  return ok;
}
