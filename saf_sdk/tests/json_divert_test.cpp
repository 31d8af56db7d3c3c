// The JSON diversion, white-box: which value it takes out, what it leaves,
// and that the pieces a text arrives in do not matter. Jansson parses what
// is kept, as the filling does.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mox/common/util/json.h"
#include "tool/json_divert.h"
#include "tool/json_text.h"

namespace {

struct Outcome {
  bool fed;
  bool complete;
  std::string kept;
  std::string value;
};

// Feeds `text` in pieces of `piece` bytes (0: whole).
Outcome divert(const std::vector<std::string> &path, const std::string &text, size_t piece = 0, size_t max = 1024) {
  JsonDivert d(path, max);
  bool fed = true;
  if (piece == 0) piece = text.size();
  for (size_t at = 0; at < text.size() && fed; at += piece) fed = d.feed(text.data() + at, std::min(piece, text.size() - at));
  return {fed, d.complete(), d.kept(), d.value()};
}

TEST(JsonDivert, TakesOutTheValueAtItsPath) {
  struct Case {
    const char *name;
    std::vector<std::string> path;
    std::string text;
    bool fed;
    bool complete;
    std::string kept;
    std::string value;
  } cases[] = {
      {"member of data", {"data", "big"}, R"({"code":200,"data":{"a":1,"big":"QUJD","z":"y"}})", true, true,
       R"({"code":200,"data":{"a":1,"big":"","z":"y"}})", "QUJD"},
      {"escaped slash", {"big"}, R"({"big":"a\/b/c"})", true, true, R"({"big":""})", "a/b/c"},
      {"whitespace around", {"big"}, "{ \"big\" :\n \"xy\" }", true, true, "{ \"big\" :\n \"\" }", "xy"},
      {"same name elsewhere", {"data", "big"}, R"({"big":"top","x":{"big":"inner"},"data":{"big":"v"}})", true, true,
       R"({"big":"top","x":{"big":"inner"},"data":{"big":""}})", "v"},
      {"inside an array", {"data", "big"}, R"({"data":[{"big":"v"}]})", true, false, R"({"data":[{"big":"v"}]})", ""},
      {"a number there", {"big"}, R"({"big":12,"c":"d"})", true, false, R"({"big":12,"c":"d"})", ""},
      {"name with an escaped quote", {"b\"ig"}, R"({"b\"ig":"v","big":"w"})", true, false,
       R"({"b\"ig":"v","big":"w"})", ""},
      {"a value that reads like a name", {"big"}, R"({"x":"big","y":"\"big\":"})", true, false,
       R"({"x":"big","y":"\"big\":"})", ""},
      {"other escape", {"big"}, R"({"big":"a\nb"})", false, false, "", ""},
      {"the member twice", {"big"}, R"({"big":"a","big":"b"})", false, false, "", ""},
      {"no such member", {"big"}, R"({"small":"a"})", true, false, R"({"small":"a"})", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t piece : {size_t{0}, size_t{1}, size_t{3}}) {
      SCOPED_TRACE(piece);
      Outcome out = divert(c.path, c.text, piece);
      EXPECT_EQ(out.fed, c.fed);
      if (!c.fed) continue;
      EXPECT_EQ(out.complete, c.complete);
      EXPECT_EQ(out.kept, c.kept);
      EXPECT_EQ(out.value, c.value);
      JsonPtr tree(Json_parse(out.kept.data(), out.kept.size()));
      EXPECT_TRUE(tree) << "the kept text is JSON";
    }
  }
}

TEST(JsonDivert, ValueIsBounded) {
  std::string text = R"({"big":")" + std::string(100, 'A') + R"("})";
  EXPECT_TRUE(divert({"big"}, text, 0, 100).fed);
  EXPECT_FALSE(divert({"big"}, text, 0, 99).fed);
  EXPECT_FALSE(divert({"big"}, text, 7, 99).fed);
  JsonDivert d({"big"}, 99);
  EXPECT_FALSE(d.feed(text.data(), text.size()));
  EXPECT_FALSE(d.feed("}", 1)) << "once failed, always failed";
}

}  // namespace
