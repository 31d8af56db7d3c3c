// SM4 CBC-MACs through the loaded module, against the last block of
// OpenSSL's SM4-CBC encryption of the same data with the same IV.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kelvo_test/oracle.h"
#include "shared_device.h"

namespace {

using namespace skftest;
using Bytes = std::vector<uint8_t>;

// The same key and IV go to the module and to the OpenSSL oracle, so the two results can be
// compared byte for byte.
const uint8_t kKey[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe,
                          0xef, 0xcd, 0xab, 0x89, 0x67, 0x45, 0x23, 0x01};
const uint8_t kIv[16] = {0xf0, 0xe1, 0xd2, 0xc3, 0xb4, 0xa5, 0x96, 0x87,
                         0x78, 0x69, 0x5a, 0x4b, 0x3c, 0x2d, 0x1e, 0x0f};

// Byte i is (i * 7 + 3) mod 256 through the cast; for example i = 0 gives 3 and i = 37 gives 262 -
// 256 = 6.
Bytes data(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
  return b;
}

// SM4-CBC of the data without padding, whole; the MAC is its last block.
Bytes opensslCbc(const Bytes &in, const uint8_t *iv) { return oracle::sm4("SM4-CBC", kKey, iv, 1, false, in); }

// Takes the final 16 bytes, so the input must hold at least one block.
Bytes lastBlock(const Bytes &b) { return Bytes(b.end() - 16, b.end()); }

// Padding 0 is the default because MacInit refuses padding type 1.
BLOCKCIPHERPARAM macParams(ULONG padding = 0) {
  BLOCKCIPHERPARAM p{};
  std::memcpy(p.IV, kIv, 16);
  p.IVLen = 16;
  p.PaddingType = padding;
  return p;
}

// dev_ is shared by every test in the suite, while opened_ gathers each key and MAC handle a test
// makes so TearDown can close them, ignoring the results.
class MacTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dev_ = sharedDevice(); }

  HANDLE key(ULONG alg) {
    HANDLE h = nullptr;
    // The handle is recorded even when the call fails, in which case it stays null.
    EXPECT_EQ(SKF(SetSymmKey)(dev_, const_cast<BYTE *>(kKey), alg, &h), SAR_OK);
    opened_.push_back(h);
    return h;
  }

  HANDLE mac(HANDLE k) {
    BLOCKCIPHERPARAM p = macParams();
    HANDLE m = nullptr;
    EXPECT_EQ(SKF(MacInit)(k, &p, &m), SAR_OK);
    opened_.push_back(m);
    return m;
  }

  void TearDown() override {
    for (HANDLE h : opened_) SKF(CloseHandle)(h);
  }

  static DEVHANDLE dev_;
  std::vector<HANDLE> opened_;
};

DEVHANDLE MacTest::dev_ = nullptr;

TEST_F(MacTest, SingleShotIsTheCbcMac) {
  HANDLE k = key(SGD_SM4_CBC);
  for (size_t n : {16, 32, 160, 4096}) {
    HANDLE m = mac(k);
    Bytes d = data(n);
    uint8_t out[20];
    ULONG len = sizeof out;
    // The output buffer holds 20 bytes, yet the module must report exactly 16, one block.
    ASSERT_EQ(SKF(Mac)(m, d.data(), static_cast<ULONG>(n), out, &len), SAR_OK);
    ASSERT_EQ(len, 16u);
    EXPECT_EQ(Bytes(out, out + 16), lastBlock(opensslCbc(d, kIv))) << "length " << n;
  }
}

TEST_F(MacTest, UpdatesEqualTheSingleShot) {
  HANDLE k = key(SGD_SM4_CBC);
  Bytes d = data(32);
  HANDLE m1 = mac(k);
  // Two 16-byte updates must match one Mac call over the same 32 bytes, which is block two of the
  // CBC encryption.
  ASSERT_EQ(SKF(MacUpdate)(m1, d.data(), 16), SAR_OK);
  ASSERT_EQ(SKF(MacUpdate)(m1, d.data() + 16, 16), SAR_OK);
  uint8_t split[16];
  ULONG len = sizeof split;
  ASSERT_EQ(SKF(MacFinal)(m1, split, &len), SAR_OK);
  EXPECT_EQ(len, 16u);

  HANDLE m2 = mac(k);
  uint8_t whole[16];
  len = sizeof whole;
  ASSERT_EQ(SKF(Mac)(m2, d.data(), 32, whole, &len), SAR_OK);
  EXPECT_EQ(0, std::memcmp(split, whole, 16));
  // SKF_Mac of 32 bytes is the second block of their SM4-CBC encryption.
  Bytes cbc = opensslCbc(d, kIv);
  EXPECT_EQ(Bytes(whole, whole + 16), Bytes(cbc.begin() + 16, cbc.end()));
}

TEST_F(MacTest, InitRefusesWhatIsNotACbcMac) {
  BLOCKCIPHERPARAM p = macParams();
  HANDLE m = nullptr;
  // Refused cases: an ECB key, padding 1, null parameters, a null output handle, an IV length of
  // 20, and a device handle (which gives the handle error instead).
  EXPECT_EQ(SKF(MacInit)(key(SGD_SM4_ECB), &p, &m), SAR_INVALIDPARAMERR);
  HANDLE k = key(SGD_SM4_CBC);
  BLOCKCIPHERPARAM padded = macParams(1);
  EXPECT_EQ(SKF(MacInit)(k, &padded, &m), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF(MacInit)(k, nullptr, &m), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF(MacInit)(k, &p, nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF(MacInit)(dev_, &p, &m), SAR_INVALIDHANDLEERR);
  BLOCKCIPHERPARAM longIv = macParams();
  longIv.IVLen = 20;
  EXPECT_EQ(SKF(MacInit)(k, &longIv, &m), SAR_INVALIDPARAMERR);
}

TEST_F(MacTest, DataAndBufferChecks) {
  HANDLE m = mac(key(SGD_SM4_CBC));
  Bytes d = data(32);
  uint8_t out[16];
  ULONG len = sizeof out;
  // Lengths must be nonzero multiples of 16; for example 20 leaves 20 % 16 = 4 bytes and is
  // refused, as is 17 for MacUpdate.
  EXPECT_EQ(SKF(Mac)(m, d.data(), 20, out, &len), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF(Mac)(m, d.data(), 0, out, &len), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF(Mac)(m, nullptr, 16, out, &len), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF(Mac)(m, d.data(), 16, nullptr, &len), SAR_INVALIDPARAMERR);
  len = 15;
  EXPECT_EQ(SKF(Mac)(m, d.data(), 16, out, &len), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(SKF(MacUpdate)(m, d.data(), 17), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF(MacUpdate)(m, nullptr, 16), SAR_INVALIDPARAMERR);
  len = 15;
  EXPECT_EQ(SKF(MacFinal)(m, out, &len), SAR_BUFFER_TOO_SMALL);
  // A final with no data has no block to give.
  len = 16;
  // Every update above was refused, so no block has been absorbed.
  EXPECT_EQ(SKF(MacFinal)(m, out, &len), SAR_FAIL);
  // A session key is not a MAC handle.
  HANDLE k = key(SGD_SM4_CBC);
  EXPECT_EQ(SKF(MacUpdate)(k, d.data(), 16), SAR_INVALIDHANDLEERR);
}

TEST_F(MacTest, KeyAndMacLifetimes) {
  HANDLE k = key(SGD_SM4_CBC);
  HANDLE m = mac(k);
  // The MAC's IV and padding are the key's parameters from now on.
  Bytes d = data(32);
  uint8_t ct[48];
  ULONG len = sizeof ct;
  // After MacInit, the key encrypts 32 bytes without padding under kIv, so len comes back 32, as
  // in OpenSSL's output.
  ASSERT_EQ(SKF(Encrypt)(k, d.data(), 32, ct, &len), SAR_OK);
  EXPECT_EQ(Bytes(ct, ct + len), opensslCbc(d, kIv));

  // Closing the MAC leaves the key open.
  ASSERT_EQ(SKF(CloseHandle)(m), SAR_OK);
  len = sizeof ct;
  EXPECT_EQ(SKF(Encrypt)(k, d.data(), 32, ct, &len), SAR_OK);

  // Closing the key makes its MACs fail.
  HANDLE m2 = mac(k);
  // Once the key is closed, every call on its remaining MAC reports an invalid handle.
  ASSERT_EQ(SKF(CloseHandle)(k), SAR_OK);
  uint8_t out[16];
  len = sizeof out;
  EXPECT_EQ(SKF(Mac)(m2, d.data(), 16, out, &len), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF(MacUpdate)(m2, d.data(), 16), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF(MacFinal)(m2, out, &len), SAR_INVALIDHANDLEERR);
}

}  // namespace
