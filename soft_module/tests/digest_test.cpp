// SM3 digests through the loaded module, against OpenSSL's SM3 and, with a
// public key and an identifier, against OpenSSL's own SM2 Z computation.
#include <vector>

#include "kelvo_test/oracle.h"
#include "prepared_device.h"
#include "sm2_blobs.h"

using namespace skftest;

namespace {

/* Connecting derives no key (that happens at the first statement), so each
 * test may connect the prepared device cheaply. */
class SkfDigest : public ::testing::Test {
 protected:
  void SetUp() override {
    PreparedDevice::copyTo(prefix_);
    ASSERT_EQ(SKF(ConnectDev)(const_cast<LPSTR>(PreparedDevice::kName), &dev_), SAR_OK);
  }
  void TearDown() override { EXPECT_EQ(SKF(DisConnectDev)(dev_), SAR_OK); }

  // Opens an SM3 hash handle. With no key given it passes the zeroed noKey_ blob, because
  // DigestInit refuses a null key pointer (see ArgumentErrors). A null id with length 0 adds no
  // identifier. A failed init is reported through EXPECT and leaves h null for the caller.
  HANDLE init(ECCPUBLICKEYBLOB *pub = nullptr, BYTE *id = nullptr, ULONG idLen = 0) {
    HANDLE h = nullptr;
    EXPECT_EQ(SKF(DigestInit)(dev_, SGD_SM3, pub ? pub : &noKey_, id, idLen, &h), SAR_OK);
    return h;
  }
  // Hashes data in one call and then closes h, so h must not be used again. The output buffer is
  // exactly 32 bytes, the SM3 digest size, and the module must report 32 back. data is taken by
  // value so callers can pass temporaries.
  std::vector<BYTE> digestOf(HANDLE h, std::vector<BYTE> data) {
    std::vector<BYTE> out(32);
    ULONG len = 32;
    EXPECT_EQ(SKF(Digest)(h, data.data(), static_cast<ULONG>(data.size()), out.data(), &len), SAR_OK);
    EXPECT_EQ(len, 32u);
    EXPECT_EQ(SKF(CloseHandle)(h), SAR_OK);
    return out;
  }

  TempDir prefix_;
  DEVHANDLE dev_ = nullptr;
  // Zero-initialised placeholder for init() and ArgumentErrors, which need a non-null key pointer.
  ECCPUBLICKEYBLOB noKey_{};
};

// Feeds "abc" as "a", an empty update with a null pointer and "bc". The empty update must be
// accepted and must leave the state unchanged for the fixed expected digest to match.
TEST_F(SkfDigest, PublishedVectorInParts) {
  HANDLE h = init();
  ASSERT_EQ(SKF(DigestUpdate)(h, (BYTE *)"a", 1), SAR_OK);
  ASSERT_EQ(SKF(DigestUpdate)(h, nullptr, 0), SAR_OK);
  ASSERT_EQ(SKF(DigestUpdate)(h, (BYTE *)"bc", 2), SAR_OK);
  std::vector<BYTE> out(32);
  ULONG len = 32;
  ASSERT_EQ(SKF(DigestFinal)(h, out.data(), &len), SAR_OK);
  static const BYTE expected[32] = {0x66, 0xc7, 0xf0, 0xf4, 0x62, 0xee, 0xed, 0xd9, 0xd1, 0xf2, 0xd4,
                                    0x6b, 0xdc, 0x10, 0xe4, 0xe2, 0x41, 0x67, 0xc4, 0x87, 0x5c, 0xf2,
                                    0xf7, 0xa2, 0x29, 0x7d, 0xa0, 0x2b, 0x8f, 0x4b, 0xa8, 0xe0};
  EXPECT_EQ(out, std::vector<BYTE>(expected, expected + 32));
  EXPECT_EQ(len, 32u);
  EXPECT_EQ(SKF(CloseHandle)(h), SAR_OK);
}

// Byte i of the 1000-byte input is (i*31+7) mod 256. The input is hashed in one call and, for each
// listed split, in two updates. Splits 63, 64 and 65 straddle SM3's first 64-byte block. Splits 0
// and 1000 leave one update empty.
TEST_F(SkfDigest, AnySplitEqualsOneShotAndOpenSsl) {
  std::vector<BYTE> data(1000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>(i * 31 + 7);
  std::vector<BYTE> expected = oracle::sm3(data);
  EXPECT_EQ(digestOf(init(), data), expected);
  for (size_t split : {0u, 1u, 63u, 64u, 65u, 999u, 1000u}) {
    HANDLE h = init();
    ASSERT_EQ(SKF(DigestUpdate)(h, data.data(), static_cast<ULONG>(split)), SAR_OK);
    ASSERT_EQ(SKF(DigestUpdate)(h, data.data() + split, static_cast<ULONG>(data.size() - split)), SAR_OK);
    std::vector<BYTE> out(32);
    // len starts above 32 to show that a larger announced buffer is accepted. out holds only 32
    // bytes, so the module must write just the digest.
    ULONG len = 40;
    ASSERT_EQ(SKF(DigestFinal)(h, out.data(), &len), SAR_OK);
    EXPECT_EQ(out, expected) << split;
    EXPECT_EQ(SKF(CloseHandle)(h), SAR_OK);
  }
}

// With a public key and a 16-byte id, the digest must differ from plain SM3 of the message. It is
// then checked against OpenSSL's own computation of Z.
TEST_F(SkfDigest, PublicKeyAndIdentifierPrefixZ) {
  sm2oracle::KeyPair pair = sm2oracle::generate();
  ECCPUBLICKEYBLOB pub = pubBlob(pair.pub);

  BYTE id[16] = {'1', '2', '3', '4', '5', '6', '7', '8', '1', '2', '3', '4', '5', '6', '7', '8'};
  std::vector<BYTE> msg = {'m', 'e', 's', 's', 'a', 'g', 'e'};
  std::vector<BYTE> e = digestOf(init(&pub, id, 16), msg);
  EXPECT_NE(e, oracle::sm3(msg));

  /* Sign e as a raw digest; OpenSSL's message verification computes Z itself. */
  Bytes sig = sm2oracle::signDigest(pair.pkey.get(), e);
  // OpenSSL hashes its own Z and the message here, so verification passes only if e equals that
  // digest for the same key and id.
  EXPECT_TRUE(sm2oracle::verifyMessage(pair.pkey.get(), Bytes(id, id + 16), msg, sig));

  /* An identifier of length 0 gives plain SM3; an invalid point fails. */
  EXPECT_EQ(digestOf(init(&pub, id, 0), msg), oracle::sm3(msg));
  // Changing one bit of Y leaves a pair that the module must refuse as a point, so DigestInit
  // fails instead of producing a digest.
  pub.YCoordinate[63] ^= 1;
  HANDLE h = nullptr;
  EXPECT_EQ(SKF(DigestInit)(dev_, SGD_SM3, &pub, id, 16, &h), SAR_FAIL);
}

// A wrong algorithm id (2), a null key and a null handle output are parameter errors. A null
// device is a handle error.
TEST_F(SkfDigest, ArgumentErrors) {
  HANDLE h = nullptr;
  EXPECT_EQ(SKF(DigestInit)(dev_, 2, &noKey_, nullptr, 0, &h), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF(DigestInit)(dev_, SGD_SM3, nullptr, nullptr, 0, &h), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF(DigestInit)(dev_, SGD_SM3, &noKey_, nullptr, 0, nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF(DigestInit)(nullptr, SGD_SM3, &noKey_, nullptr, 0, &h), SAR_INVALIDHANDLEERR);

  h = init();
  BYTE data[4] = {1, 2, 3, 4}, out[32];
  // 31 is one byte short of the digest, so Digest answers SAR_BUFFER_TOO_SMALL.
  ULONG len = 31;
  EXPECT_EQ(SKF(Digest)(h, data, 4, out, &len), SAR_BUFFER_TOO_SMALL);
  len = 32;
  EXPECT_EQ(SKF(Digest)(h, nullptr, 4, out, &len), SAR_INVALIDPARAMERR);
  // Digest refuses a zero length, unlike DigestUpdate, which accepts an empty update in
  // PublishedVectorInParts.
  EXPECT_EQ(SKF(Digest)(h, data, 0, out, &len), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF(Digest)(h, data, 4, nullptr, &len), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF(Digest)(h, data, 4, out, nullptr), SAR_INVALIDPARAMERR);
  // A null pointer with a non-zero length is refused. Only null together with length 0 is
  // accepted.
  EXPECT_EQ(SKF(DigestUpdate)(h, nullptr, 5), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF(DigestFinal)(h, nullptr, &len), SAR_INVALIDPARAMERR);
  len = 31;
  EXPECT_EQ(SKF(DigestFinal)(h, out, &len), SAR_BUFFER_TOO_SMALL);
  /* A device handle is no hash handle. */
  EXPECT_EQ(SKF(DigestUpdate)(dev_, data, 4), SAR_INVALIDHANDLEERR);
  // Closing still succeeds after all the refused calls, so none of them consumed h. Afterwards h
  // is an unknown handle for both Update and Final.
  EXPECT_EQ(SKF(CloseHandle)(h), SAR_OK);
  EXPECT_EQ(SKF(DigestUpdate)(h, data, 4), SAR_INVALIDHANDLEERR);
  len = 32;
  EXPECT_EQ(SKF(DigestFinal)(h, out, &len), SAR_INVALIDHANDLEERR);
}

}  // namespace
