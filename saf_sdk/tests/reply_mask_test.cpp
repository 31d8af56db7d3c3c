// Reply texts as the transports log them: the access token's value never
// appears, whatever shape the reply has and however the name is spelled.
#include <gtest/gtest.h>

#include <string>

#include "network/reply_mask.h"

namespace {

TEST(ReplyMask, TokenValueIsReplacedWhereverItStands) {
  struct Case {
    const char *name;
    std::string reply;
    std::string logged;
  } cases[] = {
      {"in data", R"({"code":200,"data":{"accessToken":"t0123abcd","expire":7200}})",
       R"({"code":200,"data":{"accessToken":"***","expire":7200}})"},
      {"spaces and another case", "{\"AccessTOKEN\" :\n \"secret\"}", R"({"AccessTOKEN":"***"})"},
      {"escaped quote inside", R"({"accessToken":"a\"b\\","x":1})", R"({"accessToken":"***","x":1})"},
      {"not a text", R"({"accessToken":12345,"x":1})", R"({"accessToken":"***","x":1})"},
      {"twice", R"([{"accessToken":"one"},{"accessToken":"two"}])", R"([{"accessToken":"***"},{"accessToken":"***"}])"},
      {"an array of texts", R"({"accessToken":["A","B"]})", R"({"accessToken":"***"})"},
      {"an array with a space, then an escaped name", R"({"accessToken":[" "],"accessToke\u004e":"SECRET"})",
       R"({"accessToken":"***","accessTokeN":"***"})"},
      {"a text with a space before", R"({"a":"x y","accessToken":"SECRET"})", R"({"a":"x y","accessToken":"***"})"},
      {"a text with a comma in another object", R"({"a":{"b":"v,w"},"c":{"accessToken":"SECRET"}})",
       R"({"a":{"b":"v,w"},"c":{"accessToken":"***"}})"},
      {"an object as the value", R"({"accessToken":{"v":"SECRET","n":[1]}})", R"({"accessToken":"***"})"},
      {"deep in arrays", R"([[{"x":[{"ACCESSTOKEN":"SECRET"}]}]])", R"([[{"x":[{"ACCESSTOKEN":"***"}]}]])"},
      {"the name inside a text", R"({"msg":"accessToken=SECRET","n":1})", R"({"msg":"***","n":1})"},
      {"the name in another case inside a text in an array", R"({"m":["ok","bad ACCESStoken SECRET"]})",
       R"({"m":["ok","***"]})"},
      {"the name escaped inside a text", R"({"k":"access\u0054oken SECRET"})", R"({"k":"***"})"},
      // A text that holds "\u" once decoded may spell the name when it is
      // read again: JSON carried in a text, at any depth, or a bare escape.
      {"JSON in a text, the name escaped there", R"({"d":"{\"access\\u0054oken\":\"SECRET\"}"})", R"({"d":"***"})"},
      {"JSON in JSON in a text", R"({"d":"{\"e\":\"{\\\"access\\\\u0054oken\\\":\\\"SECRET\\\"}\"}"})",
       R"({"d":"***"})"},
      {"an escape the text holds", R"({"x":"access\\u0054oken=SECRET"})", R"({"x":"***"})"},
      {"a text with \\ before a u", R"({"p":"C:\\users"})", R"({"p":"***"})"},
      // The reply's own escapes are decoded: the characters they stand for
      // stay, and so does JSON in a text that cannot name the token.
      {"characters the reply escaped", R"({"msg":"\u4e2d\u6587 \"ok\" a\\b"})", R"({"msg":"中文 \"ok\" a\\b"})"},
      {"JSON in a text without the name", R"({"d":"{\"code\":200,\"msg\":\"\u4e2d\"}"})",
       R"({"d":"{\"code\":200,\"msg\":\"中\"}"})"},
      {"escaped letter", R"({"code":200,"data":{"access\u0054oken":"tok","expire":7200}})",
       R"({"code":200,"data":{"accessToken":"***","expire":7200}})"},
      {"escaped first letter, another case", R"({"\u0041CCESSTOKEN" : 12})", R"({"ACCESSTOKEN":"***"})"},
      {"a longer name is not the name", R"({"accessTokens":"v"})", R"({"accessTokens":"v"})"},
      {"no token", R"({"code":500,"msg":"busy"})", R"({"code":500,"msg":"busy"})"},
      // No JSON: the text when nothing in it may spell the name.
      {"no JSON, no name", R"(<html>bad gateway</html>)", R"(<html>bad gateway</html>)"},
      {"empty", "", ""},
      {"cut in the value", R"({"code":200,"data":{"accessToken":"t0123ab)",
       "(42 bytes, no JSON, not shown: it may name the access token)"},
      {"cut, the name in another case", R"({"ACCESSTOKEN":"SECRET)",
       "(22 bytes, no JSON, not shown: it may name the access token)"},
      {"cut, the name escaped", R"({"access\u0054oken":"SECRET)",
       "(27 bytes, no JSON, not shown: it may name the access token)"},
      {"cut, any escape", R"({"x":"\u0053ECRET)", "(17 bytes, no JSON, not shown: it may name the access token)"},
      {"a name with U+0000, which the parser refuses", R"({"access\u0000Token":"SECRET"})",
       "(30 bytes, no JSON, not shown: it may name the access token)"},
      {"a name twice, which the parser refuses", R"({"accessToken":"a","accessToken":"SECRET"})",
       "(42 bytes, no JSON, not shown: it may name the access token)"},
      {"query form", "a=1&accesstoken=SECRET&b=2", "(26 bytes, no JSON, not shown: it may name the access token)"},
  };
  for (const Case &c : cases) {
    std::string logged = Net_maskReply(c.reply);
    EXPECT_EQ(logged, c.logged) << c.name;
    EXPECT_EQ(logged.find("SECRET"), std::string::npos) << c.name;
  }
}

}  // namespace
