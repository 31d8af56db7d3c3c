// The wipe helpers overwrite what they are given, and only that; the
// wiped holders start zero and are zero once they go.
#include "kelvo/secret.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <vector>

namespace {

// Reads each byte as unsigned char; an empty range (size 0) counts as all zero.
bool allZero(const void *data, size_t size) {
  const auto *bytes = static_cast<const unsigned char *>(data);
  return std::all_of(bytes, bytes + size, [](unsigned char b) { return b == 0; });
}

// Trivially copyable, so wipe takes the whole-record overload and clears sizeof(Record) bytes, any
// padding after count included.
struct Record {
  char name[16];
  int count;
};

TEST(Wipe, ARecordWhole) {
  Record record;
  // Every byte is set, padding too, so the check below covers the full sizeof.
  std::memset(&record, 0x5A, sizeof record);
  kelvo::wipe(record);
  EXPECT_TRUE(allZero(&record, sizeof record));
}

TEST(Wipe, AStringsCharactersItsSizeKept) {
  std::string text(40, 's');
  kelvo::wipe(text);
  EXPECT_EQ(text.size(), 40u);
  EXPECT_TRUE(allZero(text.data(), text.size()));
}

TEST(Wipe, AVectorsElements) {
  // Ten 4-byte elements: wipe clears size() * sizeof(T) = 40 bytes, and the element count stays.
  std::vector<uint32_t> items(10, 0xFFFFFFFF);
  kelvo::wipe(items);
  EXPECT_EQ(items.size(), 10u);
  EXPECT_TRUE(allZero(items.data(), items.size() * sizeof items[0]));
}

// A span is a view: the bytes it views are wiped, not the span itself, and
// bytes outside it stay.
TEST(Wipe, WhatASpanViews) {
  std::array<uint8_t, 8> bytes;
  bytes.fill(0xA5);
  // Views indices 2 to 5; the span overload clears size_bytes() = 4 bytes, so indices 0, 1, 6 and
  // 7 keep 0xA5.
  std::span<uint8_t> middle = std::span(bytes).subspan(2, 4);
  kelvo::wipe(middle);
  EXPECT_EQ(middle.data(), bytes.data() + 2);
  EXPECT_EQ(middle.size(), 4u);
  EXPECT_EQ((std::array<uint8_t, 8>{0xA5, 0xA5, 0, 0, 0, 0, 0xA5, 0xA5}), bytes);
}

TEST(Wipe, AMapsValuesItsNamesKept) {
  // Only each value is wiped, to NULs of the same length; the const keys are left as they are.
  std::map<std::string, std::string> map = {{"password", "p4ssw0rd-secret"}, {"token", "tok-123456789012"}};
  kelvo::wipe(map);
  ASSERT_EQ(map.size(), 2u);
  for (const auto &[name, value] : map) {
    EXPECT_FALSE(name.empty());
    EXPECT_TRUE(allZero(value.data(), value.size())) << name;
  }
}

TEST(Wipe, NothingToWipe) {
  // A null pointer, or a size of 0 (from the empty string), makes wipe return without touching
  // memory.
  kelvo::wipe(nullptr, 16);
  std::string empty;
  kelvo::wipe(empty);
  EXPECT_TRUE(empty.empty());
}

TEST(WipeOnExit, WipesItsObjectOnEveryWayOut) {
  std::string password(32, 'p');
  {
    kelvo::WipeOnExit guard(password);
    EXPECT_EQ(password, std::string(32, 'p'));  // untouched while in scope
  }
  EXPECT_TRUE(allZero(password.data(), password.size()));

  uint8_t key[16];
  std::memset(key, 0x11, sizeof key);
  try {
    // A uint8_t[16] takes the record overload, so all 16 bytes are cleared while the exception
    // unwinds.
    kelvo::WipeOnExit guard(key);
    throw 1;
  } catch (int) {
  }
  EXPECT_TRUE(allZero(key, sizeof key));
}

TEST(SecretBytes, StartZeroAndAreZeroOnceGone) {
  // Storage prefilled with 0x77 shows that the member initializer zeroes the bytes, and that the
  // destructor's wipe leaves them zero.
  alignas(kelvo::SecretBytes<24>) unsigned char storage[sizeof(kelvo::SecretBytes<24>)];
  std::memset(storage, 0x77, sizeof storage);
  auto *secret = new (storage) kelvo::SecretBytes<24>;
  EXPECT_TRUE(allZero(secret->bytes, secret->size()));
  std::memset(secret->bytes, 0x42, secret->size());
  secret->~SecretBytes();
  EXPECT_TRUE(allZero(storage, sizeof storage));
}

TEST(SecretBuffer, AllocateGivesZeroBytesAndResetEmpties) {
  kelvo::SecretBuffer buffer;
  EXPECT_FALSE(buffer);
  EXPECT_EQ(buffer.size(), 0u);
  // The () in new[] value-initializes, so all 100 bytes start at zero.
  ASSERT_TRUE(buffer.allocate(100));
  EXPECT_TRUE(buffer);
  EXPECT_EQ(buffer.size(), 100u);
  EXPECT_TRUE(allZero(buffer.data(), buffer.size()));
  EXPECT_EQ(buffer.span().size(), 100u);
  EXPECT_EQ(static_cast<void *>(buffer.chars()), static_cast<void *>(buffer.data()));
  buffer.reset();
  EXPECT_FALSE(buffer);
  EXPECT_EQ(buffer.size(), 0u);
  EXPECT_EQ(buffer.data(), nullptr);
}

TEST(SecretBuffer, AMoveLeavesTheSourceEmpty) {
  kelvo::SecretBuffer a;
  ASSERT_TRUE(a.allocate(8));
  uint8_t *bytes = a.data();
  // The pointer moves across, and the source's size is set to 0.
  kelvo::SecretBuffer b(std::move(a));
  EXPECT_EQ(b.data(), bytes);
  EXPECT_EQ(b.size(), 8u);
  EXPECT_FALSE(a);  // NOLINT(bugprone-use-after-move): the moved-from state is the point
  EXPECT_EQ(a.size(), 0u);
  // Move assignment first resets a, which is already empty, then takes b's block.
  a = std::move(b);
  EXPECT_EQ(a.data(), bytes);
  EXPECT_EQ(a.size(), 8u);
  EXPECT_EQ(b.size(), 0u);
}

}  // namespace
