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
      {"spaces and another case", "{\"AccessTOKEN\" :\n \"secret\"}", "{\"AccessTOKEN\" :\n \"***\"}"},
      {"escaped quote inside", R"({"accessToken":"a\"b\\","x":1})", R"({"accessToken":"***","x":1})"},
      {"cut in the value", R"({"code":200,"data":{"accessToken":"t0123ab)",
       R"({"code":200,"data":{"accessToken":"***")"},
      {"not a text", R"({"accessToken":12345,"x":1})", R"({"accessToken":***,"x":1})"},
      {"twice", R"([{"accessToken":"one"},{"accessToken":"two"}])", R"([{"accessToken":"***"},{"accessToken":"***"}])"},
      {"name without value", R"({"accessToken")", R"({"accessToken")"},
      {"name as a value", R"({"k":"accessToken","accessToken":"v"})", R"({"k":"accessToken","accessToken":"***"})"},
      {"bare name", R"(accessToken: "tok" <html>)", R"(accessToken: "***" <html>)"},
      {"query form", "a=1&accesstoken=tok&b=2", "a=1&accesstoken=***&b=2"},
      {"bare value to the end", "accessToken=tok", "accessToken=***"},
      {"no token", R"(<html>bad gateway</html>)", R"(<html>bad gateway</html>)"},
      // The name as the parser decodes it.
      {"escaped letter", R"({"code":200,"data":{"access\u0054oken":"tok","expire":7200}})",
       R"({"code":200,"data":{"access\u0054oken":"***","expire":7200}})"},
      {"escaped first letter", R"({"\u0061ccessToken" : "tok"})", R"({"\u0061ccessToken" : "***"})"},
      {"escaped, another case, not a text", R"({"ACCESS\u0074OKEN":12,"x":1})", R"({"ACCESS\u0074OKEN":***,"x":1})"},
      {"after a text with an escaped quote", R"({"a":"\"","access\u0054oken":"v"})",
       R"({"a":"\"","access\u0054oken":"***"})"},
      {"escaped and cut in the value", R"({"data":{"access\u0054oken":"t0123)", R"({"data":{"access\u0054oken":"***")"},
      {"escaped name with U+0000", R"({"access\u0000Token":"tok"})", R"({"access\u0000Token":"***"})"},
      {"escaped text as a value", R"({"k":"access\u0054oken","x":"v"})", R"({"k":"access\u0054oken","x":"v"})"},
      {"escaped longer name", R"({"access\u0054okens":"v"})", R"({"access\u0054okens":"v"})"},
      {"empty", "", ""},
  };
  for (const Case &c : cases) EXPECT_EQ(Net_maskReply(c.reply), c.logged) << c.name;
}

}  // namespace
