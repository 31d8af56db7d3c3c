// SM3, HMAC-SM3 and the X9.63 KDF against the published SM3 vectors and
// OpenSSL's SM3, HMAC and X963KDF.
#include "sm3/sm3.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "kelvo_test/oracle.h"
#include "kelvo_test/temp_dir.h"

using oracle::Bytes;

namespace {

// Wraps the one-shot sm3 call and returns its 32-byte digest. The message length is narrowed to
// int because the C interface takes an int, and no message in this file is longer than 3000 bytes.
Bytes ourSm3(const Bytes &m) {
  Bytes out(32);
  sm3(m.data(), static_cast<int>(m.size()), out.data());
  return out;
}

TEST(Sm3, PublishedVectors) {
  const std::string abc = "abc";
  std::string abcd16;
  // Sixteen copies of "abcd" make a 64-byte message, exactly one block, so the padding must go
  // into a second block.
  for (int i = 0; i < 16; i++) abcd16 += "abcd";
  EXPECT_EQ(oracle::toHex(ourSm3(Bytes(abc.begin(), abc.end()))),
            "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0");
  EXPECT_EQ(oracle::toHex(ourSm3(Bytes(abcd16.begin(), abcd16.end()))),
            "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732");
}

// Covers one and two padding blocks (lengths 55 and 56..63 modulo 64) and
// every way a message ends inside a block.
TEST(Sm3, EveryLengthUpTo300MatchesOpenSsl) {
  // The length also seeds the pattern, so no message is a prefix of another and each length gets
  // its own content.
  for (size_t n = 0; n <= 300; n++) {
    Bytes m = oracle::pattern(n, static_cast<uint32_t>(n));
    ASSERT_EQ(ourSm3(m), oracle::sm3(m)) << "length " << n;
  }
}

TEST(Sm3, PiecewiseFeedingGivesTheOneShotDigest) {
  Bytes m = oracle::pattern(1000);
  Bytes expected = oracle::sm3(m);
  // Each schedule is cycled until the 1000 bytes are used up. {1, 63, 64, 65} feeds 1, 63, 64, 65,
  // 1 and so on. Because the pieces straddle the 64-byte block, the buffered part blocks must be
  // joined with the next input.
  const std::vector<std::vector<size_t>> schedules = {{1}, {63}, {64}, {65}, {1, 63, 64, 65}, {7, 130, 3}};
  for (const auto &schedule : schedules) {
    sm3_context ctx;
    sm3_starts(&ctx);
    size_t off = 0;
    for (size_t k = 0; off < m.size(); k++) {
      // The last piece is cut to what is left. With {7, 130, 3}, seven rounds take 980 bytes, then
      // 7 more, then min(130, 13) = 13 ends at exactly 1000.
      size_t n = std::min(schedule[k % schedule.size()], m.size() - off);
      sm3_update(&ctx, m.data() + off, static_cast<int>(n));
      off += n;
    }
    Bytes out(32);
    sm3_finish(&ctx, out.data());
    EXPECT_EQ(out, expected) << "first piece " << schedule[0];
  }
}

TEST(Sm3, EmptyOrNegativeUpdateChangesNothing) {
  Bytes m = oracle::pattern(70);
  sm3_context ctx;
  sm3_starts(&ctx);
  sm3_update(&ctx, m.data(), 70);
  // A whole-struct copy takes in the state, the counters and the buffer. After 70 bytes, 6 of them
  // sit in the buffer, so memcmp sees any byte the two empty updates touch.
  sm3_context before = ctx;
  sm3_update(&ctx, m.data(), 0);
  sm3_update(&ctx, m.data(), -5);
  EXPECT_EQ(std::memcmp(&before, &ctx, sizeof(ctx)), 0);
}

TEST(Sm3, ByteCountCarriesIntoHighWord) {
  sm3_context ctx;
  sm3_starts(&ctx);
  // 0xFFFFFFF0 + 32 wraps the low word to 16. The carry must then raise total[1] from 0 to 1.
  ctx.total[0] = 0xFFFFFFF0u;  // pretend 4 GiB - 16 bytes were absorbed
  Bytes m = oracle::pattern(32);
  sm3_update(&ctx, m.data(), 32);
  EXPECT_EQ(ctx.total[0], 16u);
  EXPECT_EQ(ctx.total[1], 1u);
}

TEST(Sm3, ProcessIsOneCompression) {
  Bytes block = oracle::pattern(64);
  sm3_context a, b;
  sm3_starts(&a);
  sm3_starts(&b);
  // A single 64-byte update leaves nothing buffered, so it must run exactly one compression, the
  // same as sm3_process.
  sm3_process(&a, block.data());
  sm3_update(&b, block.data(), 64);
  EXPECT_EQ(std::memcmp(a.state, b.state, sizeof(a.state)), 0);
}

TEST(Sm3, FileDigestAndItsFailures) {
  kelvo_test::TempDir dir;
  Bytes content = oracle::pattern(3000);
  std::string file = dir / "data.bin";
  kelvo_test::writeFile(file, std::string(content.begin(), content.end()));

  Bytes out(32);
  // The file call returns 0 on success, 1 when the file cannot be opened and 2 when reading fails,
  // as the next calls assert.
  EXPECT_EQ(sm3_file(file.c_str(), out.data()), 0);
  EXPECT_EQ(out, oracle::sm3(content));

  EXPECT_EQ(sm3_file((dir / "missing").c_str(), out.data()), 1);
  // A directory opens as a stream but every read fails.
  EXPECT_EQ(sm3_file(dir.path().c_str(), out.data()), 2);
}

// 64 bytes is used directly, 65 and more are hashed first.
TEST(HmacSm3, MatchesOpenSslForKeyLengthsAroundTheBlock) {
  // Key lengths 63, 64 and 65 sit on either side of the 64-byte block. Length 0 is the empty key.
  for (size_t keylen : {0, 1, 32, 63, 64, 65, 200}) {
    for (size_t msglen : {0, 3, 64, 1000}) {
      Bytes key = oracle::pattern(keylen, 7);
      Bytes msg = oracle::pattern(msglen, 9);
      Bytes out(32);
      sm3_hmac(key.data(), static_cast<int>(key.size()), msg.data(), static_cast<int>(msg.size()), out.data());
      EXPECT_EQ(out, oracle::hmacSm3(key, {msg})) << "key " << keylen << " message " << msglen;
    }
  }
}

TEST(HmacSm3, StreamingEqualsOneShot) {
  Bytes key = oracle::pattern(20, 3);
  Bytes msg = oracle::pattern(300, 4);
  sm3_context ctx;
  sm3_hmac_starts(&ctx, key.data(), 20);
  // The split at 100 does not fall on a block boundary, so the streaming HMAC must buffer across
  // the two updates.
  sm3_hmac_update(&ctx, msg.data(), 100);
  sm3_hmac_update(&ctx, msg.data() + 100, 200);
  Bytes out(32);
  sm3_hmac_finish(&ctx, out.data());
  EXPECT_EQ(out, oracle::hmacSm3(key, {msg}));
}

TEST(X963KdfSm3, MatchesOpenSsl) {
  Bytes z = oracle::pattern(64, 11);
  // 32 bytes is one digest. 31 and 33 check a cut final block and the first byte of a second
  // counter block.
  for (size_t klen : {1, 16, 31, 32, 33, 64, 65, 1000}) {
    Bytes out(klen);
    ASSERT_EQ(x9_63_kdf_sm3(z.data(), static_cast<int>(z.size()), out.data(), static_cast<int>(klen)), 1);
    EXPECT_EQ(out, oracle::x963kdf(z, klen)) << "klen " << klen;
  }
}

TEST(X963KdfSm3, BlocksAreDigestsOfZAndCounter) {
  Bytes z = oracle::pattern(64, 12);
  Bytes out(33);
  ASSERT_EQ(x9_63_kdf_sm3(z.data(), 64, out.data(), 33), 1);
  // The counter is a 4-byte big-endian word starting at 1. Output byte 32 is therefore the first
  // byte of the digest taken with counter 2.
  const Bytes one = {0, 0, 0, 1}, two = {0, 0, 0, 2};
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 32), oracle::sm3({z, one}));
  EXPECT_EQ(out[32], oracle::sm3({z, two})[0]);
}

TEST(X963KdfSm3, RefusesNullOrEmptyOutput) {
  Bytes z = oracle::pattern(64);
  uint8_t out[8] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};

  // Stdout is captured because each refusal prints a line, and both lines are checked in order.
  testing::internal::CaptureStdout();
  EXPECT_EQ(x9_63_kdf_sm3(z.data(), 64, out, 0), 0);
  EXPECT_EQ(x9_63_kdf_sm3(z.data(), 64, nullptr, 8), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "invalid parameter, null\ninvalid parameter, null\n");

  // A negative length writes nothing and succeeds.
  EXPECT_EQ(x9_63_kdf_sm3(z.data(), 64, out, -1), 1);
  // The 0xAA bytes must survive all three calls, so neither the refused calls nor the negative
  // length wrote anything.
  for (uint8_t b : out) EXPECT_EQ(b, 0xAA);
}

}  // namespace
