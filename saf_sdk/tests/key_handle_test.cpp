// Key handles and login tokens, white-box: the record behind a handle, its
// kind, its destruction, and operations racing SAF_JwDestoryKey.
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "core/saf_error.h"
#include "key_test.h"
#include "mox/common/util/handle_table.h"
#include "tool/handle_kinds.h"
#include "tool/login_token.h"

namespace {

using oracle::Bytes;
using saftest::KeyHandles;

/* HMAC-SM3 under the handle's whole key: shows which bytes the record holds. */
Bytes hmacOf(KEYHANDLE key, const Bytes &data) {
  // HMAC-SM3 gives 32 bytes, so a 32-byte buffer and length are enough; `outLen` is not read back
  // after the call.
  Bytes out(32);
  uint32_t outLen = 32;
  EXPECT_EQ(SAF_JwSM3HMAC(key, data.data(), static_cast<uint32_t>(data.size()), out.data(), &outLen), SAF_OK);
  return out;
}

TEST(KeyRecord, HoldsOneToTwoHundredFiftySixBytes) {
  const Bytes data = oracle::pattern(100);
  KeyHandles keys;
  // Sizes 1 and 256 are the two ends of the accepted range, and 255 and 16 lie inside it; each key
  // gets its own pattern seed, so a record holding the wrong bytes would give a different HMAC.
  for (size_t n : {1u, 16u, 255u, 256u}) {
    const Bytes key = oracle::pattern(n, static_cast<uint32_t>(n));
    KEYHANDLE handle = keys.make(key);
    ASSERT_NE(handle, nullptr);
    // The test requires every handle value to be a multiple of 4.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(handle) % 4, 0u);
    EXPECT_EQ(hmacOf(handle, data), oracle::hmacSm3(key, {data})) << n;
  }
  struct Refused {
    const uint8_t *key;
    uint32_t n;
  };
  const Bytes big(257, 7);
  // Three refusals are checked: a zero length, 257 bytes (one past the limit), and a null key with
  // a nonzero length; the error is cleared first, so the check below sees only this call's error.
  for (Refused r : {Refused{big.data(), 0}, Refused{big.data(), 257}, Refused{nullptr, 16}}) {
    *_usr_err() = 0;
    EXPECT_EQ(KeyHandle_create(r.key, r.n), nullptr) << r.n;
    EXPECT_EQ(Saf_lastError(), SAF_ERR_INVALID_PARAM) << r.n;
  }
}

TEST(KeyRecord, DestroyClosesOnceAndOnlyKeyHandles) {
  KeyHandles keys;
  KEYHANDLE key = keys.make(oracle::pattern(16));
  EXPECT_EQ(SAF_JwDestoryKey(key), SAF_OK);
  // A second destroy of the same handle finds it gone rather than closing anything twice.
  EXPECT_EQ(SAF_JwDestoryKey(key), SAF_ERR_INVALID_HANDLE);
  EXPECT_EQ(SAF_JwDestoryKey(nullptr), SAF_ERR_INVALID_HANDLE);
  uint8_t out[32];
  uint32_t outLen = sizeof out;
  const uint8_t in[16] = {};
  EXPECT_EQ(SAF_JwEncrypt(key, SAF_ALG_SM4_ECB, 0, nullptr, 0, in, 16, out, &outLen), SAF_ERR_INVALID_HANDLE);

  // A handle of another kind (a login token) is no key: neither used nor closed.
  static uint8_t token[16];
  // The static buffer outlives the test, so `Handle_value` can hand back the same pointer after
  // the key calls have refused the handle.
  Handle other = Handle_new(token, nullptr, nullptr, kSafHandleToken);
  ASSERT_NE(other, 0u);
  // The handle's number passes as a key, so only the kind check in the table can refuse it.
  auto asKey = reinterpret_cast<KEYHANDLE>(static_cast<uintptr_t>(other));
  EXPECT_EQ(SAF_JwEncrypt(asKey, SAF_ALG_SM4_ECB, 0, nullptr, 0, in, 16, out, &outLen), SAF_ERR_INVALID_HANDLE);
  EXPECT_EQ(SAF_JwDestoryKey(asKey), SAF_ERR_INVALID_HANDLE);
  EXPECT_EQ(Handle_value(other, kSafHandleToken), token);
  // The handle is closed under its own kind, so the table keeps no entry after the test.
  EXPECT_TRUE(Handle_close(other));
}

TEST(KeyRecord, AHeldKeyStaysWhileItsHandleIsDestroyed) {
  KeyHandles keys;
  const Bytes key = oracle::pattern(32);
  KEYHANDLE handle = keys.make(key);
  {
    // While the hold lives, the destroy succeeds and refuses new holds, but the held bytes stay
    // readable until the hold ends.
    KeyHold held(handle);
    ASSERT_TRUE(held);
    EXPECT_EQ(SAF_JwDestoryKey(handle), SAF_OK);
    EXPECT_FALSE(KeyHold(handle));  // no new operation starts on it
    EXPECT_EQ(Bytes(held.bytes().begin(), held.bytes().end()), key);
  }
  EXPECT_FALSE(KeyHold(handle));
}

TEST(KeyRecord, KeysOutliveTheLibrarysFinalise) {
  KeyHandles keys;
  const Bytes key = oracle::pattern(16);
  KEYHANDLE handle = keys.make(key);
  // The key is used after finalising the library, so the record cannot depend on library state
  // that finalising tears down.
  EXPECT_EQ(SAF_Finalize(nullptr), SAF_OK);
  EXPECT_EQ(hmacOf(handle, key), oracle::hmacSm3(key, {key}));
}

// Four threads encrypt with one handle while another destroys it: every
// call either works with the whole key or finds the handle gone.
TEST(KeyRecord, EncryptionsRacingTheDestroyEndCleanly) {
  constexpr int kThreads = 4;
  constexpr int kEachBeforeDestroy = 20;
  KeyHandles keys;
  const Bytes key = oracle::pattern(16, 9);
  const Bytes iv = oracle::pattern(16, 10);
  const Bytes plain = oracle::pattern(4096, 11);
  const Bytes expected = oracle::sm4("SM4-CBC", key.data(), iv.data(), 1, true, plain);
  KEYHANDLE handle = keys.make(key);

  std::atomic<int> threadsReady{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&] {
      // PKCS#7 adds a whole block to 4096 bytes, giving 4112 bytes of output.
      Bytes out(plain.size() + 16);
      for (int done = 0;; done++) {
        // Each thread adds one to `threadsReady` after its 20th call, so the destroyer waits until
        // all 4 threads are running their loops.
        if (done == kEachBeforeDestroy) threadsReady++;
        uint32_t outLen = static_cast<uint32_t>(out.size());
        SafResultCode code = SAF_JwEncrypt(handle, SAF_ALG_SM4_CBC, SAF_PADDING_PKCS7, iv.data(), 16, plain.data(),
                                           static_cast<uint32_t>(plain.size()), out.data(), &outLen);
        // A thread's loop ends only on `SAF_ERR_INVALID_HANDLE`, so every thread stops once the
        // destroy has landed.
        if (code == SAF_ERR_INVALID_HANDLE) break;
        // Any other failure, or output that differs from the oracle's ciphertext, counts as a
        // wrong result.
        if (code != SAF_OK || Bytes(out.begin(), out.begin() + outLen) != expected) wrong++;
      }
    });
  }
  std::thread destroyer([&] {
    while (threadsReady.load() < kThreads) std::this_thread::yield();
    EXPECT_EQ(SAF_JwDestoryKey(handle), SAF_OK);
  });
  destroyer.join();
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(SAF_JwDestoryKey(handle), SAF_ERR_INVALID_HANDLE);
}

// A key handle passed as a token is neither read as one nor closed.
TEST(TokenRecord, AKeyIsNoToken) {
  KeyHandles keys;
  const Bytes key = oracle::pattern(16);
  KEYHANDLE handle = keys.make(key);
  // A key handle is passed where a login token is expected, so the kind check is the only thing
  // that can refuse it.
  auto *asToken = reinterpret_cast<LoginToken *>(handle);
  *_usr_err() = 0;
  EXPECT_FALSE(TokenHold(asToken));
  EXPECT_EQ(Saf_lastError(), SAF_ERR_INVALID_HANDLE);
  int32_t left = 0;
  EXPECT_EQ(SAF_JwTokenExpire(asToken, &left), SAF_ERR_INVALID_HANDLE);
  // `Token_destroy` refuses the key handle, so the HMAC below still works on the open key.
  EXPECT_FALSE(Token_destroy(asToken));
  EXPECT_EQ(Saf_lastError(), SAF_ERR_INVALID_HANDLE);
  EXPECT_EQ(hmacOf(handle, key), oracle::hmacSm3(key, {key})) << "the key is still open";
}

TEST(TokenRecord, AHeldTokenStaysWhileItIsDestroyed) {
  TokenRecord record = {};
  std::snprintf(record.accessToken, sizeof record.accessToken, "tok-held-1");
  record.validity = 60;
  LoginToken *token = Token_create(&record);
  ASSERT_NE(token, nullptr);
  {
    TokenHold held(token);
    ASSERT_TRUE(held);
    // Destroying the token succeeds while it is held, and the held record's fields stay readable
    // until the hold ends.
    EXPECT_TRUE(Token_destroy(token));
    EXPECT_FALSE(TokenHold(token)) << "no new operation starts on it";
    EXPECT_FALSE(Token_destroy(token)) << "it closes once";
    EXPECT_STREQ(held->accessToken, "tok-held-1");
    EXPECT_EQ(held->validity, 60u);
  }
  EXPECT_FALSE(TokenHold(token));
}

}  // namespace
