// The key-handle exports of the loaded library, before any key exists:
// every argument is checked in the order the exports give, and a handle
// that names no key is refused. None needs an initialised library.
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "saf_test.h"

namespace {

/* A handle value the library never handed out. */
const KEYHANDLE kNoKey = reinterpret_cast<KEYHANDLE>(uintptr_t{0x7FFFFFF0});

// One table row: a label reported on failure, a thunk making exactly one export call, and the
// result code that call must return.
struct Case {
  const char *name;
  std::function<SafResultCode()> call;
  SafResultCode code;
};

// EXPECT_EQ keeps going after a mismatch, so every row runs and each failing row is reported under
// its own label.
void runCases(const std::vector<Case> &cases) {
  for (const Case &c : cases) EXPECT_EQ(c.call(), c.code) << c.name;
}

// Buffers shared by every test here. `out` is 256 bytes, so `len = sizeof out` always leaves ample
// room, and only rows that pass a smaller length reach the room check.
uint8_t in[64], out[256], factor[16], digest[32];

TEST(KeyHandleExports, EncryptAndDecryptCheckArgumentsThenTheHandle) {
  // Both exports take the same arguments, so one table serves both. `call` is a plain function
  // pointer, which the comparison with SAF_JwEncrypt below relies on.
  for (auto call : {SAF_JwEncrypt, SAF_JwDecrypt}) {
    uint32_t len = sizeof out;
    // 31 bytes of room: 16 input bytes with padding 1 need 32 (the data block plus a whole padding
    // block), so this is one byte short.
    uint32_t small = 16 + 15;
    // Each row differs from a valid call in one argument, with kNoKey everywhere else. A NULL
    // handle is refused as a handle. NULL buffers, zero length, padding other than 0 or 1, and 17
    // bytes without padding are refused as parameters before kNoKey is looked up. Only with every
    // argument valid does the unknown handle surface. That still happens with algorithm 0x999, so
    // the handle is checked before the algorithm.
    runCases({
        {"NULL key", [&] { return call(nullptr, SAF_ALG_SM4_CBC, 1, nullptr, 0, in, 16, out, &len); },
         SAF_ERR_INVALID_HANDLE},
        {"NULL input", [&] { return call(kNoKey, SAF_ALG_SM4_CBC, 1, nullptr, 0, nullptr, 16, out, &len); },
         SAF_ERR_INVALID_PARAM},
        {"NULL output", [&] { return call(kNoKey, SAF_ALG_SM4_CBC, 1, nullptr, 0, in, 16, nullptr, &len); },
         SAF_ERR_INVALID_PARAM},
        {"NULL length", [&] { return call(kNoKey, SAF_ALG_SM4_CBC, 1, nullptr, 0, in, 16, out, nullptr); },
         SAF_ERR_INVALID_PARAM},
        {"no input", [&] { return call(kNoKey, SAF_ALG_SM4_CBC, 1, nullptr, 0, in, 0, out, &len); },
         SAF_ERR_INVALID_PARAM},
        {"padding 2", [&] { return call(kNoKey, SAF_ALG_SM4_CBC, 2, nullptr, 0, in, 16, out, &len); },
         SAF_ERR_INVALID_PARAM},
        {"17 bytes, padding 0", [&] { return call(kNoKey, SAF_ALG_SM4_CBC, 0, nullptr, 0, in, 17, out, &len); },
         SAF_ERR_INVALID_PARAM},
        {"unknown handle", [&] { return call(kNoKey, SAF_ALG_SM4_CBC, 1, nullptr, 0, in, 16, out, &len); },
         SAF_ERR_INVALID_HANDLE},
        {"unknown handle, unknown algorithm", [&] { return call(kNoKey, 0x999, 1, nullptr, 0, in, 16, out, &len); },
         SAF_ERR_INVALID_HANDLE},
    });
    // Only encryption is held to the room check here. It refuses the 31 bytes before it ever finds
    // that kNoKey names no key.
    if (call == SAF_JwEncrypt) {
      // Room is checked before the handle.
      EXPECT_EQ(call(kNoKey, SAF_ALG_SM4_CBC, 1, nullptr, 0, in, 16, out, &small), SAF_ERR_BUFFER_TOO_SMALL);
      uint32_t room = 64;
      std::memset(out, 0xAA, sizeof out);
      // With ECB and padding 0, the room needed equals inLen. 0xFFFFFFF0 is a whole number of
      // blocks, so it passes the block check and then exceeds the 64 bytes of room. `in` really
      // holds only 64 bytes, so the refusal has to come before any input is read.
      EXPECT_EQ(call(kNoKey, SAF_ALG_SM4_ECB, 0, nullptr, 0, in, 0xFFFFFFF0u, out, &room), SAF_ERR_BUFFER_TOO_SMALL);
      // A refused call leaves the caller's length as it was; it is not changed to the size needed.
      EXPECT_EQ(room, 64u);
      // ASSERT stops at the first overwritten byte instead of reporting up to 256 failures.
      for (uint8_t b : out) ASSERT_EQ(b, 0xAA);
    }
  }
}

// Unlike the Jw exports, these refuse a NULL key as a parameter. 0x11 is a padded mode and 0x10 an
// unpadded one, as the mode tests in key_ops_test.cpp show.
TEST(KeyHandleExports, FactorCallsCheckArgumentsThenTheHandle) {
  for (auto call : {SAF_DoEncrypt, SAF_DoDecrypt}) {
    uint32_t len = sizeof out;
    // 15 bytes cannot hold even the 16 input bytes, so the room is too small whatever padding
    // adds.
    uint32_t small = 15;
    // Mode 0x21 still reaches the unknown-handle result, yet with a real key key_ops_test.cpp
    // refuses 0x21 as a parameter. So the mode byte is checked only after the handle.
    runCases({
        {"NULL key", [&] { return call(nullptr, factor, 0x11, in, 16, out, &len); }, SAF_ERR_INVALID_PARAM},
        {"NULL factor", [&] { return call(kNoKey, nullptr, 0x11, in, 16, out, &len); }, SAF_ERR_INVALID_PARAM},
        {"NULL input", [&] { return call(kNoKey, factor, 0x11, nullptr, 16, out, &len); }, SAF_ERR_INVALID_PARAM},
        {"NULL output", [&] { return call(kNoKey, factor, 0x11, in, 16, nullptr, &len); }, SAF_ERR_INVALID_PARAM},
        {"NULL length", [&] { return call(kNoKey, factor, 0x11, in, 16, out, nullptr); }, SAF_ERR_INVALID_PARAM},
        {"no input", [&] { return call(kNoKey, factor, 0x11, in, 0, out, &len); }, SAF_ERR_INVALID_PARAM},
        {"no room", [&] { return call(kNoKey, factor, 0x11, in, 16, out, &small); }, SAF_ERR_BUFFER_TOO_SMALL},
        {"17 bytes, padding 0", [&] { return call(kNoKey, factor, 0x10, in, 17, out, &len); }, SAF_ERR_INVALID_PARAM},
        {"unknown handle", [&] { return call(kNoKey, factor, 0x11, in, 16, out, &len); }, SAF_ERR_INVALID_HANDLE},
        {"unknown handle, mode 0x21", [&] { return call(kNoKey, factor, 0x21, in, 16, out, &len); },
         SAF_ERR_INVALID_HANDLE},
    });
  }
}

// The two HMAC exports differ in their codes. CalcHMAC refuses a NULL key as a parameter and 31
// bytes of room as too small. SM3HMAC refuses a NULL key as a handle and 31 bytes as a parameter.
TEST(KeyHandleExports, HmacsCheckArgumentsThenTheHandle) {
  // 32 is the SM3 digest size, so `small` is one byte short.
  uint32_t len = 32, small = 31;
  runCases({
      {"CalcHMAC NULL key", [&] { return SAF_JwCalcHMAC(nullptr, 1, "t", out, &len); }, SAF_ERR_INVALID_PARAM},
      {"CalcHMAC NULL text", [&] { return SAF_JwCalcHMAC(kNoKey, 1, nullptr, out, &len); }, SAF_ERR_INVALID_PARAM},
      {"CalcHMAC NULL output", [&] { return SAF_JwCalcHMAC(kNoKey, 1, "t", nullptr, &len); }, SAF_ERR_INVALID_PARAM},
      {"CalcHMAC NULL length", [&] { return SAF_JwCalcHMAC(kNoKey, 1, "t", out, nullptr); }, SAF_ERR_INVALID_PARAM},
      {"CalcHMAC 31 bytes", [&] { return SAF_JwCalcHMAC(kNoKey, 1, "t", out, &small); }, SAF_ERR_BUFFER_TOO_SMALL},
      {"CalcHMAC unknown handle", [&] { return SAF_JwCalcHMAC(kNoKey, 1, "t", out, &len); }, SAF_ERR_INVALID_HANDLE},
      {"SM3HMAC NULL key", [&] { return SAF_JwSM3HMAC(nullptr, in, 16, out, &len); }, SAF_ERR_INVALID_HANDLE},
      {"SM3HMAC NULL data", [&] { return SAF_JwSM3HMAC(kNoKey, nullptr, 16, out, &len); }, SAF_ERR_INVALID_PARAM},
      {"SM3HMAC NULL output", [&] { return SAF_JwSM3HMAC(kNoKey, in, 16, nullptr, &len); }, SAF_ERR_INVALID_PARAM},
      {"SM3HMAC NULL length", [&] { return SAF_JwSM3HMAC(kNoKey, in, 16, out, nullptr); }, SAF_ERR_INVALID_PARAM},
      {"SM3HMAC no data", [&] { return SAF_JwSM3HMAC(kNoKey, in, 0, out, &len); }, SAF_ERR_INVALID_PARAM},
      {"SM3HMAC 31 bytes", [&] { return SAF_JwSM3HMAC(kNoKey, in, 16, out, &small); }, SAF_ERR_INVALID_PARAM},
      {"SM3HMAC unknown handle", [&] { return SAF_JwSM3HMAC(kNoKey, in, 16, out, &len); }, SAF_ERR_INVALID_HANDLE},
  });
}

// The organisation id must be exactly 16 characters. With a valid id and an unknown handle, the
// session export gives SAF_ERR_FAIL rather than SAF_ERR_INVALID_HANDLE. Every cipher-key row with
// a NULL argument gives SAF_ERR_INVALID_HANDLE.
TEST(KeyHandleExports, ExportsCheckArgumentsThenTheHandle) {
  // 16 characters; `org + 1` in a row below points at its last 15.
  const char org[] = "ORG0000000000001";
  JwPubKey pub = {};
  uint32_t len = sizeof out;
  runCases({
      {"session key, NULL key", [&] { return SAF_JwExportSessionKey(nullptr, org, out, digest); },
       SAF_ERR_INVALID_HANDLE},
      {"session key, NULL org", [&] { return SAF_JwExportSessionKey(kNoKey, nullptr, out, digest); },
       SAF_ERR_INVALID_PARAM},
      {"session key, NULL output", [&] { return SAF_JwExportSessionKey(kNoKey, org, nullptr, digest); },
       SAF_ERR_INVALID_PARAM},
      {"session key, NULL digest", [&] { return SAF_JwExportSessionKey(kNoKey, org, out, nullptr); },
       SAF_ERR_INVALID_PARAM},
      {"session key, 15-character org", [&] { return SAF_JwExportSessionKey(kNoKey, org + 1, out, digest); },
       SAF_ERR_INVALID_PARAM},
      {"session key, 17-character org",
       [&] { return SAF_JwExportSessionKey(kNoKey, "ORG00000000000012", out, digest); }, SAF_ERR_INVALID_PARAM},
      {"session key, unknown handle", [&] { return SAF_JwExportSessionKey(kNoKey, org, out, digest); }, SAF_ERR_FAIL},
      {"cipher key, NULL key", [&] { return SAF_JwExportCipherKey(nullptr, &pub, out, &len); }, SAF_ERR_INVALID_HANDLE},
      {"cipher key, NULL public key", [&] { return SAF_JwExportCipherKey(kNoKey, nullptr, out, &len); },
       SAF_ERR_INVALID_HANDLE},
      {"cipher key, NULL output", [&] { return SAF_JwExportCipherKey(kNoKey, &pub, nullptr, &len); },
       SAF_ERR_INVALID_HANDLE},
      {"cipher key, NULL length", [&] { return SAF_JwExportCipherKey(kNoKey, &pub, out, nullptr); },
       SAF_ERR_INVALID_HANDLE},
      {"cipher key, unknown handle", [&] { return SAF_JwExportCipherKey(kNoKey, &pub, out, &len); }, SAF_ERR_FAIL},
  });
}

// Both NULL and a value never handed out are refused as handles. KeyHandles in key_test.h relies
// on this when it destroys handles a test has already destroyed.
TEST(KeyHandleExports, DestroyRefusesWhatNamesNoKey) {
  EXPECT_EQ(SAF_JwDestoryKey(nullptr), SAF_ERR_INVALID_HANDLE);
  EXPECT_EQ(SAF_JwDestoryKey(kNoKey), SAF_ERR_INVALID_HANDLE);
}

}  // namespace
