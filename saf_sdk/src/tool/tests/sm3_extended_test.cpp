// sm3_extended and the SHA-3 stand-ins against their definition,
// SM3(0 || X) || SM3(1 || X) || ..., computed with OpenSSL's SM3.
#include "sm3_extended.h"

#include <gtest/gtest.h>

#include "kelvo_test/oracle.h"

using oracle::Bytes;

namespace {

// Prepends a one-byte counter i to x for each 32-byte block and truncates the concatenation, so
// len 33 hashes two blocks and keeps 33 bytes.
Bytes definition(const Bytes &x, size_t len) {
  Bytes out;
  for (size_t i = 0; out.size() < len; i++) {
    const Bytes counter = {static_cast<uint8_t>(i)};
    Bytes block = oracle::sm3({counter, x});
    out.insert(out.end(), block.begin(), block.end());
  }
  out.resize(len);
  return out;
}

Bytes ours(const Bytes &x, size_t len) {
  Bytes out(len);
  sm3_extended(out.data(), static_cast<int64_t>(len), x.data(), x.size());
  return out;
}

TEST(Sm3Extended, MatchesTheDefinition) {
  // Input sizes of the schemes: empty, a seed with two indices, a public key.
  for (size_t inlen : {0, 1, 34, 35, 64, 2592}) {
    Bytes x = oracle::pattern(inlen, static_cast<uint32_t>(inlen));
    for (size_t len : {1, 31, 32, 33, 64, 136, 504, 840}) {
      EXPECT_EQ(ours(x, len), definition(x, len)) << "input " << inlen << " output " << len;
    }
  }
}

TEST(Sm3Extended, EvenShortOutputsCarryTheCounterByte) {
  const Bytes empty, zero = {0x00};
  // Even a single block hashes the counter byte: SM3(0x00), not SM3 of the empty input.
  EXPECT_EQ(ours(empty, 32), oracle::sm3(zero));
  EXPECT_NE(ours(empty, 32), oracle::sm3(empty));
}

TEST(Sm3Extended, ZeroLengthWritesNothing) {
  Bytes x = oracle::pattern(10);
  uint8_t out[4] = {1, 2, 3, 4};
  // A zero length must leave the buffer exactly as it was.
  sm3_extended(out, 0, x.data(), x.size());
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[3], 4);
}

TEST(Sm3Extended, LongestOutputUsesEveryCounterValue) {
  Bytes x = oracle::pattern(33);
  EXPECT_EQ(ours(x, SM3_EXTENDED_MAX_OUTPUT), definition(x, SM3_EXTENDED_MAX_OUTPUT));
}

TEST(Sm3Extended, OutputMayBeTheInput) {
  for (size_t len : {32, 64, 128}) {
    Bytes x = oracle::pattern(64, 5);
    Bytes expected = definition(x, len);
    // The buffer is at least 64 bytes so it can hold the whole input before being overwritten.
    Bytes buf(std::max<size_t>(len, 64));
    std::copy(x.begin(), x.end(), buf.begin());
    sm3_extended(buf.data(), static_cast<int64_t>(len), buf.data(), 64);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<long>(len)), expected) << len;
  }
  // Output overlapping the input's tail.
  Bytes buf = oracle::pattern(96, 6);
  Bytes x(buf.begin(), buf.begin() + 64);
  // The output starts at offset 32, over the input's last 32 bytes.
  sm3_extended(buf.data() + 32, 64, buf.data(), 64);
  EXPECT_EQ(Bytes(buf.begin() + 32, buf.end()), definition(x, 64));
}

TEST(Sm3Extended, FixedLengthStandIns) {
  Bytes x = oracle::pattern(100);
  Bytes h256(32), h512(64);
  // The 256-bit and 512-bit functions must equal the first 32 and 64 bytes of the extended output.
  pqcrystals_fips202_ref_sm3_256(h256.data(), x.data(), x.size());
  pqcrystals_fips202_ref_sm3_512(h512.data(), x.data(), x.size());
  EXPECT_EQ(h256, definition(x, 32));
  EXPECT_EQ(h512, definition(x, 64));
  EXPECT_EQ(h512, ours(x, 64));
}

TEST(Sm3ExtendedDeathTest, RequestBeyondTheCounterAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Bytes x = oracle::pattern(4);
  Bytes out(SM3_EXTENDED_MAX_OUTPUT + 1);
  // One byte past the maximum must abort; the threadsafe style re-runs the binary for the child.
  EXPECT_DEATH(sm3_extended(out.data(), SM3_EXTENDED_MAX_OUTPUT + 1, x.data(), x.size()), "");
}

}  // namespace
