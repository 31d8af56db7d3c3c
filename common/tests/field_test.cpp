// A text into a fixed field: what the field holds afterwards, byte for
// byte, and whether the text was reported to fit.
#include "kelvo/field.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

constexpr size_t kSize = 8;

struct FieldCase {
  const char *name;
  std::string text;
  bool fit;
  std::string held;  // the field's bytes before the NUL fill
};

class FieldCopy : public testing::TestWithParam<FieldCase> {};

// Every byte after the text is NUL, whatever the field held before.
void expectField(const char (&field)[kSize + 2], const std::string &held) {
  EXPECT_EQ(std::string_view(field + 1, held.size()), held);
  for (size_t i = 1 + held.size(); i < 1 + kSize; ++i) EXPECT_EQ(field[i], '\0') << "byte " << i - 1;
  // The bytes around the field are left alone.
  EXPECT_EQ(field[0], '#');
  EXPECT_EQ(field[kSize + 1], '#');
}

TEST_P(FieldCopy, FromAStringView) {
  const FieldCase &c = GetParam();
  char buffer[kSize + 2];
  std::string(sizeof buffer, '#').copy(buffer, sizeof buffer);
  EXPECT_EQ(kelvo::copyField(buffer + 1, kSize, std::string_view(c.text)), c.fit);
  expectField(buffer, c.held);
}

TEST_P(FieldCopy, FromACString) {
  const FieldCase &c = GetParam();
  char buffer[kSize + 2];
  std::string(sizeof buffer, '#').copy(buffer, sizeof buffer);
  EXPECT_EQ(kelvo::copyField(buffer + 1, kSize, c.text.c_str()), c.fit);
  expectField(buffer, c.held);
}

INSTANTIATE_TEST_SUITE_P(Texts, FieldCopy,
                         testing::Values(FieldCase{"empty", "", true, ""}, FieldCase{"short", "abc", true, "abc"},
                                         FieldCase{"room_for_the_nul_exactly", "abcdefg", true, "abcdefg"},
                                         FieldCase{"one_too_long", "abcdefgh", false, "abcdefg"},
                                         FieldCase{"far_too_long", "abcdefghijklmnopqrstuvwxyz", false, "abcdefg"}),
                         [](const testing::TestParamInfo<FieldCase> &info) { return std::string(info.param.name); });

// A C string source that is itself a field without a NUL is read no
// further than the destination's size.
TEST(FieldCopySource, AnUnterminatedSourceIsReadOnlyToTheFieldSize) {
  const char source[kSize] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
  char field[kSize];
  EXPECT_FALSE(kelvo::copyField(field, source));
  EXPECT_EQ(std::string(field), "abcdefg");
}

TEST(FieldCopySource, ANullCStringIsAnEmptyText) {
  char field[kSize] = "old";
  EXPECT_TRUE(kelvo::copyField(field, static_cast<const char *>(nullptr)));
  EXPECT_EQ(std::string(field, sizeof field), std::string(kSize, '\0'));
}

TEST(FieldCopySource, AFieldOfNoBytesHoldsNoText) {
  char guard = '#';
  EXPECT_FALSE(kelvo::copyField(&guard, 0, std::string_view()));
  EXPECT_FALSE(kelvo::copyField(&guard, 0, "x"));
  EXPECT_EQ(guard, '#');
}

}  // namespace
