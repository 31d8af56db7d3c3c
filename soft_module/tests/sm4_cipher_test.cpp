// SM4 session keys through the loaded module: every mode, padding and piece
// size against OpenSSL's SM4, the published vectors, and the module's own
// rules where OpenSSL has none (zero fill without padding, IV reload and
// carry-over after a final, held-back blocks, capacities).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kelvo_test/oracle.h"
#include "shared_device.h"

namespace {

using namespace skftest;
using Bytes = std::vector<uint8_t>;

// The key behind every session key that key() makes unless a test passes its own; openssl() always
// encrypts with this key, so only tests using it can compare against OpenSSL.
const uint8_t kKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                          0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
// The IV that params() copies by default and the IV openssl() receives as the reference; in
// counter mode it is the starting counter block.
const uint8_t kIv[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                         0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};

// Deterministic data: byte i is seed + 31*i mod 256, so pattern(3) is 01 20 3f; passing the length
// as seed, as the mode test does, makes inputs of different lengths differ from their first byte.
Bytes pattern(size_t n, uint8_t seed = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 31);
  return b;
}

// OpenSSL's SM4 on the same key and IV, the independent reference.
Bytes openssl(ULONG alg, const uint8_t *iv, int enc, bool pad, const Bytes &in) {
  // Any algorithm that is neither ECB nor CBC is sent to OpenSSL as counter mode.
  const char *mode = alg == SGD_SM4_ECB ? "SM4-ECB" : alg == SGD_SM4_CBC ? "SM4-CBC" : "SM4-CTR";
  return oracle::sm4(mode, kKey, iv, enc, pad, in);
}

// All 16 IV bytes are always copied, but IVLen tells the module how many of them to load;
// ShortIvCarriesTheChainingValueOver relies on that split. PaddingType 0 is unpadded and 1 padded,
// as the comparisons with OpenSSL's padded output show.
BLOCKCIPHERPARAM params(ULONG ivLen, ULONG padding, const uint8_t *iv = kIv) {
  BLOCKCIPHERPARAM p{};
  std::memcpy(p.IV, iv, 16);
  p.IVLen = ivLen;
  p.PaddingType = padding;
  return p;
}

class Sm4Test : public ::testing::Test {
 protected:
  // One device serves the whole suite: fetched once before the first test, and not closed here.
  static void SetUpTestSuite() { dev_ = sharedDevice(); }

  // A failed SetSymmKey is recorded by the EXPECT, but the still-null handle is returned and kept
  // for TearDown all the same.
  HANDLE key(ULONG alg, const uint8_t *k = kKey) {
    HANDLE h = nullptr;
    EXPECT_EQ(SKF(SetSymmKey)(dev_, const_cast<BYTE *>(k), alg, &h), SAR_OK);
    keys_.push_back(h);
    return h;
  }

  // Each key a test made is closed, so handles do not pile up on the shared device from test to
  // test.
  void TearDown() override {
    for (HANDLE h : keys_) SKF(CloseHandle)(h);
  }

  // The whole operation as update calls of `piece` bytes, then the final.
  static Bytes run(HANDLE h, int enc, const Bytes &in, size_t piece) {
    // Update and final are picked by direction, so one loop serves encryption and decryption.
    auto upd = enc ? SKF(EncryptUpdate) : SKF(DecryptUpdate);
    auto fin = enc ? SKF(EncryptFinal) : SKF(DecryptFinal);
    // 32 spare bytes cover what the final may add on top of the input: one padding block, after
    // the block an update holds back.
    Bytes out(in.size() + 32);
    size_t pos = 0;
    // Each update gets the room left after what is already written, and its output is appended;
    // 100 bytes in pieces of 33 make updates of 33, 33, 33 and 1.
    for (size_t off = 0; off < in.size(); off += piece) {
      ULONG n = static_cast<ULONG>(std::min(piece, in.size() - off));
      ULONG len = static_cast<ULONG>(out.size() - pos);
      EXPECT_EQ(upd(h, const_cast<BYTE *>(in.data() + off), n, out.data() + pos, &len), SAR_OK);
      pos += len;
    }
    // The final writes into the remaining room, and the buffer is trimmed to what was produced.
    ULONG len = static_cast<ULONG>(out.size() - pos);
    EXPECT_EQ(fin(h, out.data() + pos, &len), SAR_OK);
    out.resize(pos + len);
    return out;
  }

  // A single Encrypt or Decrypt after an init. With a non-OK `expect` the call's refusal is
  // checked and an empty result is returned.
  static Bytes once(HANDLE h, int enc, const Bytes &in, ULONG expect = SAR_OK) {
    auto f = enc ? SKF(Encrypt) : SKF(Decrypt);
    Bytes out(in.size() + 32);
    ULONG len = static_cast<ULONG>(out.size());
    EXPECT_EQ(f(h, const_cast<BYTE *>(in.data()), static_cast<ULONG>(in.size()), out.data(), &len), expect);
    out.resize(expect == SAR_OK ? len : 0);
    return out;
  }

  static DEVHANDLE dev_;
  std::vector<HANDLE> keys_;
};

DEVHANDLE Sm4Test::dev_ = nullptr;

TEST_F(Sm4Test, PublishedVectors) {
  // GB/T 32907: the key 0123456789abcdeffedcba9876543210 encrypts itself to
  // 681edf34d206965e86b3e94f536e4246, and after 1 000 000 encryptions to
  // 595298c7c6fd271f0402f804c33d3f66.
  const uint8_t k[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                         0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
  const uint8_t once1[16] = {0x68, 0x1e, 0xdf, 0x34, 0xd2, 0x06, 0x96, 0x5e,
                             0x86, 0xb3, 0xe9, 0x4f, 0x53, 0x6e, 0x42, 0x46};
  const uint8_t million[16] = {0x59, 0x52, 0x98, 0xc7, 0xc6, 0xfd, 0x27, 0x1f,
                               0x04, 0x02, 0xf8, 0x04, 0xc3, 0x3d, 0x3f, 0x66};
  HANDLE h = key(SGD_SM4_ECB, k);
  // IVLen 0 in ECB: no IV is loaded or needed.
  ASSERT_EQ(SKF(EncryptInit)(h, params(0, 0)), SAR_OK);
  uint8_t block[16];
  std::memcpy(block, k, 16);
  for (int i = 0; i < 1000000; ++i) {
    ULONG len = 16;
    // Input and output share the buffer, so each call encrypts the previous result in place, one
    // block per call.
    ASSERT_EQ(SKF(Encrypt)(h, block, 16, block, &len), SAR_OK);
    ASSERT_EQ(len, 16u);
    if (i == 0) {
      EXPECT_EQ(0, std::memcmp(block, once1, 16));
    }
  }
  EXPECT_EQ(0, std::memcmp(block, million, 16));
}

// One row of the parametrised comparison: the algorithm id and the padding type that params()
// receives.
struct ModeCase {
  ULONG alg;
  ULONG padding;
};

class Sm4AgainstOpenSsl : public Sm4Test, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(Sm4AgainstOpenSsl, SingleShotAndPiecesMatch) {
  const ModeCase mc = GetParam();
  HANDLE h = key(mc.alg);
  // Without padding OpenSSL takes only whole blocks (counter mode any length).
  std::vector<size_t> lengths = {16, 32, 48, 160, 4096, 65536 + 16};
  if (mc.padding != 0 || mc.alg == SGD_SM4_CTR)
    for (size_t n : {1, 5, 15, 17, 31, 33, 100, 4097}) lengths.push_back(n);
  for (size_t n : lengths) {
    Bytes pt = pattern(n, static_cast<uint8_t>(n));
    // OpenSSL gives one reference per length; the single call, every piece size and both
    // directions must all reproduce it.
    Bytes ref = openssl(mc.alg, kIv, 1, mc.padding != 0, pt);
    // Each pass starts with its own init, because an operation ends at its final.
    ASSERT_EQ(SKF(EncryptInit)(h, params(16, mc.padding)), SAR_OK);
    EXPECT_EQ(once(h, 1, pt), ref) << "length " << n;
    // Piece sizes below, at and above one block, and not multiples of it, so the held-back block
    // is met at every alignment.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{16}, size_t{33}, size_t{1000}}) {
      ASSERT_EQ(SKF(EncryptInit)(h, params(16, mc.padding)), SAR_OK);
      EXPECT_EQ(run(h, 1, pt, piece), ref) << "length " << n << " piece " << piece;
      ASSERT_EQ(SKF(DecryptInit)(h, params(16, mc.padding)), SAR_OK);
      EXPECT_EQ(run(h, 0, ref, piece), pt) << "length " << n << " piece " << piece;
    }
    ASSERT_EQ(SKF(DecryptInit)(h, params(16, mc.padding)), SAR_OK);
    EXPECT_EQ(once(h, 0, ref), pt) << "length " << n;
  }
}

// Six cases, every mode with and without padding, named for instance CbcPadded or CtrUnpadded.
INSTANTIATE_TEST_SUITE_P(Modes, Sm4AgainstOpenSsl,
                         ::testing::Values(ModeCase{SGD_SM4_ECB, 0}, ModeCase{SGD_SM4_ECB, 1}, ModeCase{SGD_SM4_CBC, 0},
                                           ModeCase{SGD_SM4_CBC, 1}, ModeCase{SGD_SM4_CTR, 0},
                                           ModeCase{SGD_SM4_CTR, 1}),
                         [](const ::testing::TestParamInfo<ModeCase> &info) {
                           const char *mode = info.param.alg == SGD_SM4_ECB   ? "Ecb"
                                              : info.param.alg == SGD_SM4_CBC ? "Cbc"
                                                                              : "Ctr";
                           return std::string(mode) + (info.param.padding ? "Padded" : "Unpadded");
                         });

// For ECB and CBC without padding the module accepts a partial last block and fills it with zeros,
// so its output equals OpenSSL's on the zero-extended input; n = 17 becomes (17 + 15) / 16 * 16 =
// 32 bytes.
TEST_F(Sm4Test, WithoutPaddingTheLastPartialBlockIsZeroFilled) {
  for (ULONG alg : {SGD_SM4_ECB, SGD_SM4_CBC}) {
    HANDLE h = key(alg);
    for (size_t n : {1, 15, 17, 250}) {
      Bytes pt = pattern(n);
      Bytes filled = pt;
      filled.resize((n + 15) / 16 * 16, 0);
      ASSERT_EQ(SKF(EncryptInit)(h, params(16, 0)), SAR_OK);
      EXPECT_EQ(once(h, 1, pt), openssl(alg, kIv, 1, false, filled)) << "alg " << alg << " n " << n;
    }
  }
}

// Decryption has no such fill: 256 bytes, 16 blocks, of arbitrary data decrypt, while 250 bytes
// are refused with the padding error even though padding is off.
TEST_F(Sm4Test, DecryptionWithoutPaddingNeedsWholeBlocks) {
  HANDLE h = key(SGD_SM4_ECB);
  Bytes ct = pattern(256);
  ASSERT_EQ(SKF(DecryptInit)(h, params(0, 0)), SAR_OK);
  EXPECT_EQ(once(h, 0, ct).size(), 256u);
  ASSERT_EQ(SKF(DecryptInit)(h, params(0, 0)), SAR_OK);
  once(h, 0, Bytes(ct.begin(), ct.begin() + 250), SAR_DECRYPTPADERR);
}

// With padding a whole block still gains a full padding block (16 → 32), 15 bytes become 16, and
// an empty single-shot input is a parameter error.
TEST_F(Sm4Test, PaddedSizes) {
  HANDLE h = key(SGD_SM4_CBC);
  ASSERT_EQ(SKF(EncryptInit)(h, params(16, 1)), SAR_OK);
  EXPECT_EQ(once(h, 1, pattern(16)).size(), 32u);
  EXPECT_EQ(once(h, 1, pattern(15)).size(), 16u);
  once(h, 1, Bytes(), SAR_INVALIDPARAMERR);

  // A final right after the init gives one block of padding.
  uint8_t out[32];
  ULONG len = sizeof out;
  ASSERT_EQ(SKF(EncryptInit)(h, params(16, 1)), SAR_OK);
  // With no update in between, the final writes the padding of an empty input, which must equal
  // OpenSSL's output for zero bytes.
  ASSERT_EQ(SKF(EncryptFinal)(h, out, &len), SAR_OK);
  EXPECT_EQ(Bytes(out, out + len), openssl(SGD_SM4_CBC, kIv, 1, true, Bytes()));
}

// For both paddings, the first whole block is held back, so the first update writes nothing. The
// second update releases it and keeps the second block. The final writes the held block, plus a
// padding block when padded: 16 or 32 bytes.
TEST_F(Sm4Test, UpdateHoldsTheLastBlockBack) {
  for (ULONG padding : {0u, 1u}) {
    HANDLE h = key(SGD_SM4_ECB);
    ASSERT_EQ(SKF(EncryptInit)(h, params(0, padding)), SAR_OK);
    Bytes pt = pattern(32);
    uint8_t out[64];
    ULONG len = sizeof out;
    ASSERT_EQ(SKF(EncryptUpdate)(h, pt.data(), 16, out, &len), SAR_OK);
    EXPECT_EQ(len, 0u);
    len = sizeof out;
    ASSERT_EQ(SKF(EncryptUpdate)(h, pt.data() + 16, 16, out, &len), SAR_OK);
    EXPECT_EQ(len, 16u);
    len = sizeof out - 16;
    ASSERT_EQ(SKF(EncryptFinal)(h, out + 16, &len), SAR_OK);
    EXPECT_EQ(len, padding ? 32u : 16u);
    // ECB takes no IV, so OpenSSL gets none.
    EXPECT_EQ(Bytes(out, out + 16 + len), openssl(SGD_SM4_ECB, nullptr, 1, padding != 0, pt));
  }
}

// An update needs room for every byte it would release. A refused update consumes nothing, so the
// same call can be retried with more room.
TEST_F(Sm4Test, SmallCapacityConsumesNothing) {
  HANDLE h = key(SGD_SM4_CBC);
  Bytes pt = pattern(48);
  ASSERT_EQ(SKF(EncryptInit)(h, params(16, 0)), SAR_OK);
  uint8_t out[64];
  // Capacity 0 is enough here: the 16 bytes are only held back.
  ULONG len = 0;
  // 16 bytes held back, then 32 new bytes need room for 32.
  ASSERT_EQ(SKF(EncryptUpdate)(h, pt.data(), 16, out, &len), SAR_OK);
  // 16 held plus 32 new releases 32 and holds 16, so 31 is one byte short.
  len = 31;
  EXPECT_EQ(SKF(EncryptUpdate)(h, pt.data() + 16, 32, out, &len), SAR_BUFFER_TOO_SMALL);
  len = 32;
  ASSERT_EQ(SKF(EncryptUpdate)(h, pt.data() + 16, 32, out, &len), SAR_OK);
  ASSERT_EQ(len, 32u);
  // The final releases the last held block after the 32 bytes already written.
  len = 16;
  ASSERT_EQ(SKF(EncryptFinal)(h, out + 32, &len), SAR_OK);
  EXPECT_EQ(Bytes(out, out + 48), openssl(SGD_SM4_CBC, kIv, 1, false, pt));

  // A fresh operation: 32 new bytes write 16; capacity 15 is refused.
  ASSERT_EQ(SKF(EncryptInit)(h, params(16, 0)), SAR_OK);
  // From a fresh init, 32 bytes release one block and hold the other, so 16 is needed, not 32.
  len = 15;
  EXPECT_EQ(SKF(EncryptUpdate)(h, pt.data(), 32, out, &len), SAR_BUFFER_TOO_SMALL);
  len = 16;
  EXPECT_EQ(SKF(EncryptUpdate)(h, pt.data(), 32, out, &len), SAR_OK);
  EXPECT_EQ(len, 16u);

  // Final capacities: padding after a full block needs 32.
  len = 31;
  // Padded: the update holds the 16 bytes, so the final writes that block plus a whole padding
  // block, 32 bytes. The capacity 31 set above is refused, and the block stays for the retry with
  // 32.
  EXPECT_EQ(SKF(EncryptInit)(h, params(16, 1)), SAR_OK);
  // The update's own capacity is separate and ample.
  ULONG w = 64;
  ASSERT_EQ(SKF(EncryptUpdate)(h, pt.data(), 16, out, &w), SAR_OK);
  EXPECT_EQ(SKF(EncryptFinal)(h, out, &len), SAR_BUFFER_TOO_SMALL);
  len = 32;
  EXPECT_EQ(SKF(EncryptFinal)(h, out, &len), SAR_OK);
  EXPECT_EQ(Bytes(out, out + 32), openssl(SGD_SM4_CBC, kIv, 1, true, Bytes(pt.begin(), pt.begin() + 16)));
}

// Each tail is encrypted unpadded as one ECB block and decrypted with padding on, so exactly that
// block is checked as padding.
TEST_F(Sm4Test, BadPaddingIsRefused) {
  HANDLE h = key(SGD_SM4_ECB);
  struct Tail {
    const char *what;
    Bytes block;
  };
  Bytes base = pattern(16);
  std::vector<Tail> tails;
  Bytes b = base;
  // A pad count of zero.
  b[15] = 0x00;
  tails.push_back({"ends in 0x00", b});
  // A pad count of 17, more than one block holds.
  b[15] = 0x11;
  tails.push_back({"ends in 0x11", b});
  // The last byte asks for three bytes of 0x03, but the third from last is 0x07.
  b[15] = 0x03;
  b[14] = 0x03;
  b[13] = 0x07;
  tails.push_back({"0x03 preceded by 0x07", b});
  for (const Tail &t : tails) {
    ASSERT_EQ(SKF(EncryptInit)(h, params(0, 0)), SAR_OK);
    Bytes ct = once(h, 1, t.block);
    ASSERT_EQ(SKF(DecryptInit)(h, params(0, 1)), SAR_OK);
    once(h, 0, ct, SAR_DECRYPTPADERR);
  }
  // A good one for contrast: three bytes of 0x03 strip to 13 bytes.
  b[13] = 0x03;
  ASSERT_EQ(SKF(EncryptInit)(h, params(0, 0)), SAR_OK);
  Bytes ct = once(h, 1, b);
  ASSERT_EQ(SKF(DecryptInit)(h, params(0, 1)), SAR_OK);
  EXPECT_EQ(once(h, 0, ct), Bytes(b.begin(), b.begin() + 13));

  // Room for fewer than the 13 bytes is refused; the block stays for a retry.
  ASSERT_EQ(SKF(DecryptInit)(h, params(0, 1)), SAR_OK);
  uint8_t out[16];
  ULONG len = 16;
  // With padding, the last block is only settled at the final, where the pad is stripped and the
  // 13 plain bytes come out.
  ASSERT_EQ(SKF(DecryptUpdate)(h, ct.data(), 16, out, &len), SAR_OK);
  // One short of the 13 stripped bytes; the refusal leaves the held block in place, so the retry
  // with 13 succeeds.
  len = 12;
  EXPECT_EQ(SKF(DecryptFinal)(h, out, &len), SAR_BUFFER_TOO_SMALL);
  len = 13;
  EXPECT_EQ(SKF(DecryptFinal)(h, out, &len), SAR_OK);
  EXPECT_EQ(Bytes(out, out + len), Bytes(b.begin(), b.begin() + 13));
}

// Counter mode writes every byte as it arrives: 5 and then 11 bytes come out at once, together
// equal OpenSSL's 16 bytes, and the final adds nothing.
TEST_F(Sm4Test, CounterModeStreamsAndRestartsAfterFinal) {
  HANDLE h = key(SGD_SM4_CTR);
  Bytes pt = pattern(16);
  Bytes whole = openssl(SGD_SM4_CTR, kIv, 1, false, pt);
  ASSERT_EQ(SKF(EncryptInit)(h, params(16, 0)), SAR_OK);
  uint8_t out[16];
  // Room equal to the piece is enough, since nothing is held back.
  ULONG len = 5;
  ASSERT_EQ(SKF(EncryptUpdate)(h, pt.data(), 5, out, &len), SAR_OK);
  ASSERT_EQ(len, 5u);
  len = 11;
  ASSERT_EQ(SKF(EncryptUpdate)(h, pt.data() + 5, 11, out + 5, &len), SAR_OK);
  ASSERT_EQ(len, 11u);
  EXPECT_EQ(Bytes(out, out + 16), whole);
  len = 16;
  ASSERT_EQ(SKF(EncryptFinal)(h, out, &len), SAR_OK);
  EXPECT_EQ(len, 0u);
  // The next operation starts again from the configured counter.
  EXPECT_EQ(once(h, 1, pt), whole);
  // Capacity below the input is refused.
  len = 15;
  // After the final the handle still accepts updates; 15 bytes of room for 16 bytes of input is
  // refused.
  EXPECT_EQ(SKF(EncryptUpdate)(h, pt.data(), 16, out, &len), SAR_BUFFER_TOO_SMALL);
}

// With a full 16-byte IVLen the configured IV is loaded again after each final, so two single
// calls without a new init give the same ciphertext, OpenSSL's on kIv.
TEST_F(Sm4Test, IvIsReloadedAfterEachFinal) {
  HANDLE h = key(SGD_SM4_CBC);
  Bytes pt = pattern(64);
  ASSERT_EQ(SKF(EncryptInit)(h, params(16, 1)), SAR_OK);
  Bytes first = once(h, 1, pt);
  EXPECT_EQ(once(h, 1, pt), first);
  EXPECT_EQ(first, openssl(SGD_SM4_CBC, kIv, 1, true, pt));
}

TEST_F(Sm4Test, ShortIvCarriesTheChainingValueOver) {
  // With IVLen 0 the chaining value of one operation is the IV of the next;
  // with IVLen 8 only the first 8 bytes are reloaded.
  Bytes pt = pattern(32);
  // A fresh key for each IVLen, so no state carries over from the previous pass.
  for (ULONG ivLen : {0u, 8u}) {
    HANDLE h = key(SGD_SM4_CBC);
    ASSERT_EQ(SKF(EncryptInit)(h, params(16, 0)), SAR_OK);
    Bytes first = once(h, 1, pt);
    ASSERT_EQ(SKF(EncryptInit)(h, params(ivLen, 0)), SAR_OK);  // keeps kIv loaded
    Bytes second = once(h, 1, pt);
    EXPECT_EQ(second, first) << "the init loads no more than IVLen bytes";
    // The IV the third call must use: the last ciphertext block of the second call, with its first
    // IVLen bytes replaced by kIv. For IVLen 0 the second memcpy copies nothing.
    uint8_t next[16];
    std::memcpy(next, second.data() + second.size() - 16, 16);
    std::memcpy(next, kIv, ivLen);
    Bytes third = once(h, 1, pt);
    EXPECT_EQ(third, openssl(SGD_SM4_CBC, next, 1, false, pt)) << "IVLen " << ivLen;
  }
  // Counter mode: IVLen 0 continues with the counter after the last block
  // used; the partly used key stream is dropped.
  HANDLE c = key(SGD_SM4_CTR);
  ASSERT_EQ(SKF(EncryptInit)(c, params(16, 0)), SAR_OK);
  // IVLen 0 loads no counter, so kIv from the first init stays.
  ASSERT_EQ(SKF(EncryptInit)(c, params(0, 0)), SAR_OK);
  // Five bytes use part of the first key-stream block; the rest of that block is dropped.
  EXPECT_EQ(once(c, 1, pattern(5)), openssl(SGD_SM4_CTR, kIv, 1, false, pattern(5)));
  Bytes p99 = pattern(16, 99);
  // A zero block before p99 makes OpenSSL's last 16 bytes p99 under the second counter block,
  // which is where the module must resume.
  Bytes twoBlocks(16, 0);
  twoBlocks.insert(twoBlocks.end(), p99.begin(), p99.end());
  Bytes expect = openssl(SGD_SM4_CTR, kIv, 1, false, twoBlocks);
  EXPECT_EQ(once(c, 1, p99), Bytes(expect.begin() + 16, expect.end()));
}

TEST_F(Sm4Test, ArgumentChecks) {
  HANDLE h = nullptr;
  // The algorithm id 0x404 is refused as a parameter error, and so are a null key and a null
  // handle out-pointer.
  EXPECT_EQ(SKF(SetSymmKey)(dev_, const_cast<BYTE *>(kKey), 0x404, &h), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF(SetSymmKey)(dev_, nullptr, SGD_SM4_ECB, &h), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF(SetSymmKey)(dev_, const_cast<BYTE *>(kKey), SGD_SM4_ECB, nullptr), SAR_INVALIDPARAMERR);
  // A handle value the module never handed out.
  EXPECT_EQ(SKF(SetSymmKey)(reinterpret_cast<DEVHANDLE>(0x7ff0), const_cast<BYTE *>(kKey), SGD_SM4_ECB, &h),
            SAR_INVALIDHANDLEERR);

  HANDLE k = key(SGD_SM4_CBC);
  // A session key is not a device, and a device is not a session key.
  EXPECT_EQ(SKF(SetSymmKey)(k, const_cast<BYTE *>(kKey), SGD_SM4_ECB, &h), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF(EncryptInit)(dev_, params(16, 0)), SAR_INVALIDHANDLEERR);
  // The working IV holds 16 bytes: a longer IV is refused.
  EXPECT_EQ(SKF(EncryptInit)(k, params(17, 0)), SAR_INVALIDPARAMERR);
  // The same limit holds for decryption.
  EXPECT_EQ(SKF(DecryptInit)(k, params(32, 0)), SAR_INVALIDPARAMERR);

  uint8_t buf[32] = {};
  ULONG len = sizeof buf;
  // Null input, null output or null length is a parameter error.
  EXPECT_EQ(SKF(Encrypt)(k, nullptr, 16, buf, &len), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF(Encrypt)(k, buf, 16, nullptr, &len), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF(Encrypt)(k, buf, 16, buf, nullptr), SAR_INVALIDPARAMERR);
  // A zero-length update is refused as well.
  EXPECT_EQ(SKF(DecryptUpdate)(k, buf, 0, buf, &len), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF(DecryptFinal)(k, nullptr, &len), SAR_INVALIDPARAMERR);

  // A closed key is an unknown handle.
  ASSERT_EQ(SKF(SetSymmKey)(dev_, const_cast<BYTE *>(kKey), SGD_SM4_ECB, &h), SAR_OK);
  ASSERT_EQ(SKF(CloseHandle)(h), SAR_OK);
  EXPECT_EQ(SKF(Encrypt)(h, buf, 16, buf, &len), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF(EncryptFinal)(h, buf, &len), SAR_INVALIDHANDLEERR);
}

}  // namespace
