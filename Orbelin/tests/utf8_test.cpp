// UTF-8 for the page: which byte strings are well-formed (Jansson, which
// refuses every other string, is the oracle), how ill-formed ones are shown
// (the Unicode Standard's own example of U+FFFD per maximal subpart), and
// which white space is trimmed.
#include "Utf8.h"

#include <gtest/gtest.h>
#include <jansson.h>

namespace orbelin {
namespace {

const std::string samples[] = {
    "",
    "plain.txt",
    "中文 😀",
    "\xc2\x80",          // U+0080, the first two-byte form
    "\xf4\x8f\xbf\xbf",  // U+10FFFF, the last scalar value
    "\xff",
    "name\xc3",               // cut short
    "\xc0\xaf",               // overlong
    "\xe0\x80\xaf",           // overlong
    "\xed\xa0\x80",           // a surrogate
    "\xf4\x90\x80\x80",       // above U+10FFFF
    "\x80",                   // a lone continuation byte
    "\xf5\x80\x80\x80",       // no such lead byte
    "a\xe4\xb8\xad\xe6\x96",  // one well-formed, one cut short
};

TEST(Utf8, ValidAgreesWithJansson) {
  for (const std::string& sample : samples) {
    json_t* string = json_stringn(sample.data(), sample.size());
    EXPECT_EQ(Utf8::valid(sample), string != nullptr) << testing::PrintToString(sample);
    json_decref(string);
  }
}

TEST(Utf8, LossyReplacesEachMaximalSubpart) {
  const std::string r = "\xef\xbf\xbd";
  struct Case {
    std::string bytes;
    std::string shown;
  };
  const Case cases[] = {
      // The Unicode Standard's example (chapter 3, U+FFFD substitution of
      // maximal subparts): 61 F1 80 80 E1 80 C2 62 80 63 80 BF 64.
      {"\x61\xf1\x80\x80\xe1\x80\xc2\x62\x80\x63\x80\xbf\x64", "a" + r + r + r + "b" + r + "c" + r + r + "d"},
      {"report\xff.pdf", "report" + r + ".pdf"},
      {"\xed\xa0\x80", r + r + r},  // a surrogate's lead has no subpart beyond itself
      {"\xf0\x9f\x98", r},          // an emoji cut short is one subpart
      {"中文 😀", "中文 😀"},
  };
  for (const Case& c : cases) {
    std::string shown = Utf8::lossy(c.bytes);
    EXPECT_EQ(shown, c.shown) << testing::PrintToString(c.bytes);
    EXPECT_TRUE(Utf8::valid(shown));
  }
  for (const std::string& sample : samples) EXPECT_TRUE(Utf8::valid(Utf8::lossy(sample)));
}

TEST(Utf8, TrimTakesWhiteSpaceAndLineBreaksFromBothEnds) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  const Case cases[] = {
      {"  /srv/x \n", "/srv/x"},
      {"\t\r\n\v\f/a b/\r\n", "/a b/"},
      {"\xe3\x80\x80/\xe6\x96\x87\xc2\xa0", "/\xe6\x96\x87"},  // ideographic and no-break spaces
      {"\xe2\x80\xa8/x\xe2\x80\xa9", "/x"},                    // line and paragraph separators
      {"\xc2\x85/x\xe2\x80\x8b", "/x\xe2\x80\x8b"},            // U+0085 goes; U+200B is not white space
      {" \xff ", "\xff"},
      {"   ", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Utf8::trim(c.text), c.trimmed) << testing::PrintToString(c.text);
}

}  // namespace
}  // namespace orbelin
