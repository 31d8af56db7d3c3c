// String: small-buffer storage, growth, edits and searches.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "mox/common/util/str_impl.h"

namespace {

/* Owns a String for one test. */
struct Str {
  // A default Str holds an empty inline string. The text constructor overwrites it with
  // String_from, where -1 takes the whole C string.
  String s = String_make();
  Str() = default;
  explicit Str(const char *text) { s = String_from(text, -1); }
  ~Str() { String_destroy(&s); }
  // Builds the copy from String_size rather than the terminator, so comparisons also check the
  // exact length.
  std::string text() { return std::string(String_str(&s), String_size(&s)); }
  bool onHeap() const { return (s.meta & STRING_HEAP_BIT) != 0; }
};

}  // namespace

TEST(StringTest, Is24BytesAndStartsEmptyInline) {
  // A 24-byte String keeps up to 15 characters inline before it needs the heap.
  static_assert(sizeof(String) == 24);
  Str a;
  EXPECT_TRUE(String_empty(&a.s));
  EXPECT_EQ(String_capacity(&a.s), 15u);
  EXPECT_FALSE(a.onHeap());
  EXPECT_STREQ(String_str(&a.s), "");
}

TEST(StringTest, FifteenCharactersStayInlineTheSixteenthMovesToTheHeap) {
  Str a("abcdefghijklmno");
  EXPECT_FALSE(a.onHeap());
  EXPECT_EQ(String_capacity(&a.s), 15u);
  ASSERT_TRUE(String_push(&a.s, 'p'));
  EXPECT_TRUE(a.onHeap());
  // The 16th character needs room for 16, and doubling the inline 15 gives 30, the larger of the
  // two.
  EXPECT_EQ(String_capacity(&a.s), 30u);
  EXPECT_EQ(a.text(), "abcdefghijklmnop");
}

TEST(StringTest, GrowthTakesTheLargerOfNeedAndDouble) {
  Str a;
  std::string forty(40, 'x');
  ASSERT_TRUE(String_fill(&a.s, forty.c_str(), -1));
  EXPECT_EQ(String_capacity(&a.s), 40u);
  ASSERT_TRUE(String_push(&a.s, 'y'));
  // Filling 40 characters sets capacity to exactly 40. The push then needs 41, doubling gives 80,
  // and the larger value wins.
  EXPECT_EQ(String_capacity(&a.s), 80u);
  EXPECT_EQ(a.text(), forty + "y");
  // Nothing shrinks: erase and clear keep the buffer.
  String_clear(&a.s);
  EXPECT_EQ(String_capacity(&a.s), 80u);
  EXPECT_TRUE(a.onHeap());
}

TEST(StringTest, EditsAtEveryPosition) {
  Str a("hello");
  // Inserting at the size is allowed: ">>hello" has 7 characters, so "!" goes at the end. The 3
  // dashes then go at 2, giving 11 characters.
  EXPECT_TRUE(String_insert(&a.s, 0, ">>", -1));
  EXPECT_TRUE(String_insert(&a.s, 7, "!", 1));
  EXPECT_TRUE(String_insertn(&a.s, 2, 3, '-'));
  EXPECT_EQ(a.text(), ">>---hello!");
  // 12 is past the size 11, so both inserts are refused.
  EXPECT_FALSE(String_insert(&a.s, 12, "x", 1));
  EXPECT_FALSE(String_insertn(&a.s, 12, 1, 'x'));
  EXPECT_TRUE(String_erase(&a.s, 2, 3));
  EXPECT_EQ(a.text(), ">>hello!");
  // 5 + 4 = 9 runs past the 8 characters of ">>hello!", so the whole erase is refused; -1 below
  // erases to the end instead.
  EXPECT_FALSE(String_erase(&a.s, 5, 4));
  EXPECT_TRUE(String_erase(&a.s, 7, -1));
  EXPECT_EQ(a.text(), ">>hello");
  EXPECT_EQ(String_pop(&a.s), 'o');
  EXPECT_TRUE(String_appendn(&a.s, 2, 'p'));
  EXPECT_TRUE(String_append(&a.s, "abc", 2));
  EXPECT_EQ(a.text(), ">>hellppab");
  // filln replaces the text rather than appending to it.
  EXPECT_TRUE(String_filln(&a.s, 4, 'z'));
  EXPECT_EQ(a.text(), "zzzz");
  Str empty;
  EXPECT_EQ(String_pop(&empty.s), 0);
  EXPECT_EQ(String_back(&empty.s), nullptr);
}

TEST(StringTest, InsertingAPieceOfItselfAcrossGrowth) {
  Str a("0123456789abcde");  // full inline buffer
  // The source points into a's own full inline buffer, and inserting 5 more grows it to 20 on the
  // heap. The expected text shows that "abcde" is copied as it was before the move.
  ASSERT_TRUE(String_insert(&a.s, 5, String_at(&a.s, 10), 5));
  EXPECT_EQ(a.text(), "01234abcde56789abcde");
  // Appending the whole string to itself doubles it from 20 to 40 characters, again reading from
  // the buffer that growth replaces.
  ASSERT_TRUE(String_append(&a.s, String_str(&a.s), -1));
  EXPECT_EQ(a.text(), "01234abcde56789abcde01234abcde56789abcde");
}

TEST(StringTest, AccessorsAndComparisons) {
  Str a("abcabc"), b("abd");
  EXPECT_EQ(*String_at(&a.s, 2), 'c');
  // Index 6 equals the size, so there is no character there and the result is null.
  EXPECT_EQ(String_at(&a.s, 6), nullptr);
  EXPECT_EQ(*String_back(&a.s), 'c');
  // "abcabc" and "abd" differ first at index 2, where 'c' < 'd'.
  EXPECT_LT(String_compare(&a.s, &b.s), 0);
  EXPECT_EQ(String_compare2(&a.s, 3, &b.s, 0, 2), 0);
  // From index 5, a has only one character left for a 2-character comparison. Running past either
  // side gives -1, even when the side that runs short is b.
  EXPECT_EQ(String_compare2(&a.s, 5, &b.s, 0, 2), -1);  // runs past a
  EXPECT_EQ(String_compare2(&a.s, 0, &b.s, 2, 2), -1);  // runs past b
}

// first and last are the expected results of findc and rfindc, with -1 meaning no match.
struct FindCase {
  const char *text;
  uint64_t from;
  int c;
  int64_t first, last;
};

// Lets gtest print a failing case as its text, start and character.
void PrintTo(const FindCase &k, std::ostream *os) {
  *os << '"' << k.text << "\" from " << k.from << " for '" << char(k.c) << "'";
}

class StringFind : public testing::TestWithParam<FindCase> {};

// Both searches look only at the text from `from` onward and return offsets from there. In
// "abcabc" from 2, the 'a' at index 3 gives 1. From 0, rfindc's last 'a' gives 3. A start equal to
// the size, or an empty text, gives -1.
TEST_P(StringFind, CharacterSearchesCountFromTheStart) {
  const FindCase &k = GetParam();
  Str a(k.text);
  EXPECT_EQ(String_findc(&a.s, k.from, k.c), k.first);
  EXPECT_EQ(String_rfindc(&a.s, k.from, k.c), k.last);
}

INSTANTIATE_TEST_SUITE_P(Cases, StringFind,
                         testing::Values(FindCase{"abcabc", 2, 'a', 1, 1}, FindCase{"abcabc", 0, 'a', 0, 3},
                                         FindCase{"abcabc", 0, 'z', -1, -1}, FindCase{"abcabc", 6, 'a', -1, -1},
                                         FindCase{"", 0, 'a', -1, -1}, FindCase{"abcabc", 5, 'c', 0, 0}));

// The result counts from the start position: from 5, the second "two" at index 8 gives 3. From 9
// only "wo" is left, so -1.
TEST(StringTest, SubstringSearch) {
  Str a("one two two");
  EXPECT_EQ(String_finds(&a.s, 0, "two"), 4);
  EXPECT_EQ(String_finds(&a.s, 5, "two"), 3);
  EXPECT_EQ(String_finds(&a.s, 9, "two"), -1);
  EXPECT_EQ(String_finds(&a.s, 0, "three"), -1);
  EXPECT_EQ(String_finds(&a.s, 11, "o"), -1);
}

TEST(StringTest, DestroyFreesAndLeavesAnEmptyInlineString) {
  Str a("a text longer than fifteen characters");
  // Destroy resets a to an empty inline string. ~Str then destroys it a second time, so this also
  // covers destroying a reset string.
  String_destroy(&a.s);
  EXPECT_FALSE(a.onHeap());
  EXPECT_TRUE(String_empty(&a.s));
  EXPECT_EQ(String_capacity(&a.s), 15u);
}

TEST(StringTest, WideFormKeepsFourByteCharacters) {
  String w = String_make();
  // The wide bit switches an empty string to four-byte characters, which leaves inline room for
  // only 3 of them. "wide" has 4, so the fill moves to the heap.
  w.meta = STRING_WIDE_BIT;
  EXPECT_EQ(String_capacity(&w), 3u);
  const wchar_t text[] = L"wide";
  ASSERT_TRUE(String_fill(&w, reinterpret_cast<const char *>(text), -1));
  EXPECT_TRUE((w.meta & STRING_HEAP_BIT) != 0);
  ASSERT_TRUE(String_push(&w, L'!'));
  EXPECT_EQ(String_size(&w), 5u);
  EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t *>(String_str(&w))), L"wide!");
  EXPECT_EQ(String_findc(&w, 0, L'd'), 2);
  String_destroy(&w);
  // Destroy keeps the wide bit, so the string stays wide.
  EXPECT_TRUE((w.meta & STRING_WIDE_BIT) != 0);
}
