// The NIST AES-256 CTR_DRBG of the known-answer procedure.
#include <gtest/gtest.h>

#include "ctr_drbg.h"
#include "kelvo_test/oracle.h"

namespace {

TEST(CtrDrbg, MasterSeedOfTheKnownAnswerFilesYieldsTheirFirstEntrySeed) {
  uint8_t entropy[48];
  for (int i = 0; i < 48; ++i) entropy[i] = static_cast<uint8_t>(i);
  pqc_kat::CtrDrbg drbg;
  drbg.init(entropy);
  oracle::Bytes seed(48);
  drbg.generate(seed.data(), seed.size());
  // "count = 0" of every NIST post-quantum .rsp file.
  EXPECT_EQ(oracle::toHex(seed),
            "061550234d158c5ec95595fe04ef7a25767f2e24cc2bc479d09d86dc9abcfde7056a8c266f9ef97ed08541dbd2e1ffa1");
}

TEST(CtrDrbg, ReseedingRestartsTheSequenceAndLengthsSplitAnywhere) {
  const oracle::Bytes entropy = oracle::pattern(48, 7);
  pqc_kat::CtrDrbg a, b;
  a.init(entropy.data());
  oracle::Bytes first(33);
  a.generate(first.data(), first.size());
  a.init(entropy.data());
  oracle::Bytes again(33);
  a.generate(again.data(), again.size());
  EXPECT_EQ(first, again);

  // One request of 33 bytes is not two requests of 16 and 17: every request
  // ends with an update of the state.
  b.init(entropy.data());
  oracle::Bytes split(33);
  b.generate(split.data(), 16);
  b.generate(split.data() + 16, 17);
  EXPECT_EQ(oracle::Bytes(first.begin(), first.begin() + 16), oracle::Bytes(split.begin(), split.begin() + 16));
  EXPECT_NE(first, split);
}

}  // namespace
