// The heap bytes of a SecretBuffer are wiped before they are freed, on
// each way the buffer lets them go. The sanitizer's free hook sees every
// freed block (kelvo_test/freed_secrets.h); a block freed unwiped on
// purpose shows that the watch would see a miss.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kelvo/secret.h"
#include "kelvo_test/freed_secrets.h"

namespace {

const char kKey[] = "k3y-material-0123456789abcdef";

void fill(kelvo::SecretBuffer &buffer) {
  ASSERT_TRUE(buffer.allocate(sizeof kKey));
  std::memcpy(buffer.data(), kKey, sizeof kKey);
}

// Keeps the compiler from dropping a copy that nothing reads.
void keep(const void *copy) { asm volatile("" : : "r"(copy) : "memory"); }

std::vector<kelvo_test::FreedHit> watch(void (*run)()) {
  // Made once, outside every watch: the copies a list of secrets makes and
  // frees would themselves be hits.
  static const std::vector<kelvo_test::Secret> watched = {{"key", kKey}};
  kelvo_test::FreedSecrets secrets(watched);
  run();
  return kelvo_test::oursOnly(secrets.stop());
}

TEST(SecretBufferFreed, NoWayOfLettingGoLeavesTheBytes) {
  struct Way {
    const char *name;
    void (*run)();
  };
  const Way ways[] = {
      {"destroyed",
       [] {
         kelvo::SecretBuffer buffer;
         fill(buffer);
         keep(buffer.data());
       }},
      {"reset",
       [] {
         kelvo::SecretBuffer buffer;
         fill(buffer);
         buffer.reset();
       }},
      {"allocated again",
       [] {
         kelvo::SecretBuffer buffer;
         fill(buffer);
         ASSERT_TRUE(buffer.allocate(4));
       }},
      {"assigned over",
       [] {
         kelvo::SecretBuffer buffer;
         fill(buffer);
         kelvo::SecretBuffer other;
         ASSERT_TRUE(other.allocate(4));
         buffer = std::move(other);
       }},
  };
  for (const Way &way : ways) {
    auto hits = watch(way.run);
    EXPECT_TRUE(hits.empty()) << way.name << ":\n" << kelvo_test::describeAll(hits);
  }
}

TEST(SecretBufferFreed, TheWatchSeesABlockFreedUnwiped) {
  auto hits = watch([] {
    auto copy = std::make_unique<char[]>(sizeof kKey);
    std::memcpy(copy.get(), kKey, sizeof kKey);
    keep(copy.get());
  });
  EXPECT_FALSE(hits.empty());
}

}  // namespace
