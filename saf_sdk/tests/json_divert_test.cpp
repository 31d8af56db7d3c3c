// The JSON diversion, white-box: which value it takes out, what it leaves,
// and that the pieces a text arrives in do not matter. Jansson on the whole
// text is the oracle: the value taken is the one Json_find reads there, the
// kept text parses to the same tree with "" in its place, and a text
// Jansson refuses is refused or kept as a text it refuses too.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <strings.h>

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
  for (size_t at = 0; at < text.size() && fed; at += piece)
    fed = d.feed(text.data() + at, std::min(piece, text.size() - at));
  return {fed, d.complete(), d.kept(), d.value()};
}

// The member the SDK's look-up reads at `path`, and its object.
const json_t *lookUp(const json_t *root, const std::vector<std::string> &path, const json_t **parent) {
  const json_t *at = root;
  for (const std::string &step : path) {
    *parent = at;
    at = Json_find(at, step.c_str());
    if (at == nullptr) return nullptr;
  }
  return at;
}

// The whole tree with the looked-up text replaced by "", as the kept text
// should parse.
JsonPtr withPlaceholder(const json_t *whole, const std::vector<std::string> &path) {
  JsonPtr copy(json_deep_copy(whole));
  const json_t *parent = nullptr;
  const json_t *member = lookUp(copy.get(), path, &parent);
  if (member == nullptr || !json_is_string(member)) return copy;
  const char *name;
  json_t *value;
  json_object_foreach(const_cast<json_t *>(parent), name, value) {
    if (value == member) {
      json_object_set_new(const_cast<json_t *>(parent), name, json_string(""));
      break;
    }
  }
  return copy;
}

// Checks one text against Jansson, in several piece sizes; `valid` is
// whether Jansson takes the whole text, and then `value` what the case
// expects to be taken (null: nothing).
void expectAsJansson(const std::vector<std::string> &path, const std::string &text, const char *value, bool valid,
                     size_t max = 1024) {
  JsonPtr whole(Json_parse(text.data(), text.size()));
  ASSERT_EQ(static_cast<bool>(whole), valid) << "the case says what Jansson does";
  for (size_t piece : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{7}}) {
    SCOPED_TRACE(piece);
    Outcome out = divert(path, text, piece, max);
    JsonPtr kept(out.fed ? Json_parse(out.kept.data(), out.kept.size()) : nullptr);
    if (!valid) {
      EXPECT_FALSE(kept) << "the kept text is no JSON when the input is none";
      continue;
    }
    ASSERT_TRUE(out.fed);
    ASSERT_TRUE(kept) << out.kept;
    const json_t *parent = nullptr;
    const json_t *member = lookUp(whole.get(), path, &parent);
    bool text = member != nullptr && json_is_string(member);
    EXPECT_EQ(out.complete, text);
    EXPECT_EQ(value != nullptr, text);
    if (text) {
      std::string jansson(json_string_value(member), json_string_length(member));
      EXPECT_EQ(out.value, jansson);
      EXPECT_EQ(out.value, value);
    }
    JsonPtr expected = withPlaceholder(whole.get(), path);
    EXPECT_TRUE(json_equal(kept.get(), expected.get())) << out.kept;
  }
}

const std::vector<std::string> kData = {"data", "fillKeyDataEnc"};

TEST(JsonDivert, TakesOutTheValueTheLookUpReads) {
  struct Case {
    const char *name;
    std::vector<std::string> path;
    std::string text;
    const char *value;
  } cases[] = {
      {"member of data", kData, R"({"code":200,"data":{"a":1,"fillKeyDataEnc":"QUJD","z":"y"}})", "QUJD"},
      {"whitespace around", {"big"}, "{ \"big\" :\n \"xy\" }", "xy"},
      {"same name elsewhere", kData,
       R"({"fillKeyDataEnc":"top","x":{"fillKeyDataEnc":"inner"},"data":{"fillKeyDataEnc":"v"}})", "v"},
      {"inside an array", kData, R"({"data":[{"fillKeyDataEnc":"v"}]})", nullptr},
      {"a number there", {"big"}, R"({"big":12,"c":"d"})", nullptr},
      {"an object there", {"big"}, R"({"big":{"big":"x"},"c":"d"})", nullptr},
      {"a value that reads like a name", {"big"}, R"({"x":"big","y":"\"big\":"})", nullptr},
      {"no such member", {"big"}, R"({"small":"a"})", nullptr},
      {"an empty text", {"big"}, R"({"big":""})", ""},
      // Names are decoded and compared in any case, as Json_find compares.
      {"name with an escaped quote", {"b\"ig"}, R"({"b\"ig":"v","big":"w"})", "v"},
      {"escaped name", kData, R"({"d\u0061ta":{"fillKeyData\u0045nc":"QUI="}})", "QUI="},
      {"name in another case", kData, R"({"DATA":{"FILLKEYDATAENC":"QUI="}})", "QUI="},
      {"a long name is no step", {"big"}, "{\"" + std::string(100, 'b') + "\":\"x\",\"big\":\"y\"}", "y"},
      // Only the first match counts, whatever its value.
      {"first of two spellings", kData, R"({"data":{"fillKeyDataEnc":"a","FillKeyDataEnc":"b"}})", "a"},
      {"first match no text", kData, R"({"data":{"fillKeyDataEnc":1,"FILLKEYDATAENC":"b"}})", nullptr},
      {"first data no object", kData, R"({"data":[],"Data":{"fillKeyDataEnc":"b"}})", nullptr},
      {"first data later in the text", kData, R"({"x":{"data":{"fillKeyDataEnc":"a"}},"DaTa":{"fillKeyDataEnc":"b"}})",
       "b"},
      // The value is decoded as Jansson decodes it.
      {"base64 padding escaped", kData, R"({"data":{"fillKeyDataEnc":"QUI\u003d"}})", "QUI="},
      {"escaped slash", {"big"}, R"({"big":"a\/b/c"})", "a/b/c"},
      {"every short escape", {"big"}, R"({"big":"\"\\\/\b\f\n\r\t"})", "\"\\/\b\f\n\r\t"},
      {"escapes of two and three bytes", {"big"}, R"({"big":"\u00e9\u20AC"})", "\xC3\xA9\xE2\x82\xAC"},
      {"surrogate pair", {"big"}, R"({"big":"x\ud83d\ude00y"})", "x\xF0\x9F\x98\x80y"},
      {"UTF-8 as it stands",
       {"big"},
       "{\"big\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\"}",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
      {"DEL as it stands", {"big"}, "{\"big\":\"a\x7F\"}", "a\x7F"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    expectAsJansson(c.path, c.text, c.value, true);
  }
}

TEST(JsonDivert, RefusesWhatJanssonRefuses) {
  struct Case {
    const char *name;
    std::string value;  // the raw text between the quotes of the taken value
  } cases[] = {
      {"unknown escape", R"(a\x)"},
      {"short hex escape", R"(\u00e)"},
      {"hex escape with a letter past f", R"(\u00eg)"},
      {"lone high surrogate", R"(\ud83d)"},
      {"high surrogate before a letter", R"(\ud83dx)"},
      {"high surrogate before another escape", R"(\ud83d\n)"},
      {"high surrogate before no low one", R"(\ud83d\u0041)"},
      {"lone low surrogate", R"(\ude00)"},
      {"U+0000", R"(a\u0000b)"},
      {"control byte", "a\x01"},
      {"raw line end", "a\nb"},
      {"lone continuation byte", "a\x80"},
      {"overlong form", "\xC0\x80"},
      {"overlong three bytes", "\xE0\x80\xAF"},
      {"encoded surrogate", "\xED\xA0\x80"},
      {"past U+10FFFF", "\xF4\x90\x80\x80"},
      {"byte F5", "\xF5\x80\x80\x80"},
      {"sequence cut by the quote", "\xE2\x82"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = R"({"data":{"fillKeyDataEnc":")" + c.value + R"(","n":1}})";
    expectAsJansson(kData, text, nullptr, false);
    EXPECT_FALSE(divert(kData, text).fed);
  }
  // Elsewhere in the text such bytes are Jansson's to refuse.
  expectAsJansson(kData, R"({"data":{"x":"\u0000","fillKeyDataEnc":"v"}})", nullptr, false);
  expectAsJansson(kData, "{\"data\":{\"x\":\"\xC0\",\"fillKeyDataEnc\":\"v\"}}", nullptr, false);
  expectAsJansson(kData, R"({"data":{"fillKeyDataEnc":"a","fillKeyDataEnc":"b"}})", nullptr, false);
  expectAsJansson(kData, R"({"data":{"fillKeyDataEnc":"a"}} x)", nullptr, false);
  // A reply cut inside the value, or inside an escape of it.
  expectAsJansson(kData, R"({"data":{"fillKeyDataEnc":"ab)", nullptr, false);
  expectAsJansson(kData, R"({"data":{"fillKeyDataEnc":"a\u00)", nullptr, false);
}

TEST(JsonDivert, ValueIsBounded) {
  std::string text = R"({"big":")" + std::string(100, 'A') + R"("})";
  EXPECT_TRUE(divert({"big"}, text, 0, 100).fed);
  EXPECT_FALSE(divert({"big"}, text, 0, 99).fed);
  EXPECT_FALSE(divert({"big"}, text, 7, 99).fed);
  JsonDivert d({"big"}, 99);
  EXPECT_FALSE(d.feed(text.data(), text.size()));
  EXPECT_FALSE(d.feed("}", 1)) << "once failed, always failed";

  // The bound is of decoded bytes.
  std::string escaped = R"({"big":")";
  for (int i = 0; i < 50; ++i) escaped += R"(\u00e9)";
  escaped += R"("})";
  EXPECT_TRUE(divert({"big"}, escaped, 5, 100).fed);
  EXPECT_FALSE(divert({"big"}, escaped, 5, 99).fed);
}

}  // namespace
