// Quoting texts into the page's scripts: a JSON string literal, or an empty
// literal for a text that is not UTF-8. (That the page's engine reads the
// literals back unchanged is shown end to end.)
#include "PageScripts.h"

#include <gtest/gtest.h>

namespace orbelin {
namespace {

TEST(JsString, QuotesTextAsAJsonStringLiteral) {
  struct Case {
    std::string text;
    std::string literal;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a\"b", "\"a\\\"b\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"line\nbreak\r\ttab", "\"line\\nbreak\\r\\ttab\""},
      {std::string("nul\0byte", 8), "\"nul\\u0000byte\""},
      {"\x1f", "\"\\u001F\""},
      {"</script>", "\"</script>\""},
      {"中文 😀", "\"中文 😀\""},
  };
  for (const Case& c : cases) EXPECT_EQ(PageScripts::jsString(c.text), c.literal) << c.text;
}

TEST(JsString, TextThatIsNotUtf8BecomesTheEmptyLiteral) {
  for (std::string bad : {std::string("\xff"), std::string("name\xc3"), std::string("\xed\xa0\x80")}) {
    EXPECT_EQ(PageScripts::jsString(bad), "\"\"");
  }
}

TEST(PageScripts, NoteQuotesBothTexts) {
  EXPECT_EQ(PageScripts::note("a'b", "c\"d"), "typeof note==='function' && note(\"a'b\", \"c\\\"d\")");
  EXPECT_EQ(PageScripts::incomingFailed("\xff"), "typeof note==='function' && note('无法打开文件', \"\")");
}

}  // namespace
}  // namespace orbelin
