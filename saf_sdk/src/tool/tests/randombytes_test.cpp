// randombytes: one descriptor of /dev/urandom for the whole process, and
// every requested byte filled.
#include "randombytes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

namespace {

int urandomDescriptors() {
  int n = 0;
  for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && target == "/dev/urandom") n++;
  }
  return n;
}

TEST(Randombytes, ZeroCountOpensTheDeviceAndLaterCallsReuseIt) {
  uint8_t buf[64];
  randombytes(buf, 0);
  int open = urandomDescriptors();
  EXPECT_GE(open, 1);
  for (int i = 0; i < 50; i++) randombytes(buf, sizeof(buf));
  EXPECT_EQ(urandomDescriptors(), open);
}

TEST(Randombytes, FillsEveryByte) {
  // A 64-byte run of zeros from the device is practically impossible, so a
  // zero run marks bytes that were never written.
  std::vector<uint8_t> buf(1 << 16, 0);
  randombytes(buf.data(), buf.size());
  for (size_t off = 0; off < buf.size(); off += 64) {
    ASSERT_FALSE(std::all_of(buf.begin() + static_cast<long>(off), buf.begin() + static_cast<long>(off + 64),
                             [](uint8_t b) { return b == 0; }))
        << "offset " << off;
  }
  std::vector<uint8_t> again(64);
  randombytes(again.data(), again.size());
  EXPECT_FALSE(std::equal(again.begin(), again.end(), buf.begin()));
}

TEST(RandombytesDeathTest, ConcurrentFirstCallsKeepOneDescriptor) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int before = urandomDescriptors();
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; i++)
          threads.emplace_back([] {
            uint8_t b[32];
            randombytes(b, sizeof(b));
          });
        for (auto &t : threads) t.join();
        std::exit(urandomDescriptors() - before <= 1 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
