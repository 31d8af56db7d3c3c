// JSON helpers over Jansson.
#include <string>

#include <gtest/gtest.h>

#include "mox/common/util/json.h"

namespace {

struct Json {
  json_t *j;
  // Json_parse may give null, which json_decref accepts, so a failed parse needs no special case.
  explicit Json(const char *text) : j(Json_parse(text, strlen(text))) {}
  Json() : j(json_object()) {}
  ~Json() { json_decref(j); }
  std::string print() const {
    // json_dumps allocates with malloc, so the text is freed once copied.
    char *s = json_dumps(j, JSON_COMPACT);
    std::string out(s);
    free(s);
    return out;
  }
};

}  // namespace

TEST(JsonGet, NamesAreMatchedWithoutCaseFirstMatchWins) {
  // Names match without case, and the first member in text order wins: "Code" (7) before "code"
  // (8). "cod" matches nothing. "CODEX" does not match "code".
  Json o(R"({"Code": 7, "code": 8, "msg": "ok", "CODEX": 1})");
  ASSERT_NE(o.j, nullptr);
  EXPECT_EQ(Json_getInt(o.j, "code", -1), 7);
  EXPECT_EQ(Json_getInt(o.j, "CODE", -1), 7);
  EXPECT_STREQ(Json_getStr(o.j, "MSG", nullptr), "ok");
  EXPECT_EQ(Json_getInt(o.j, "cod", -1), -1);
  EXPECT_EQ(Json_getInt(nullptr, "code", -1), -1);
}

TEST(JsonGet, IntegersAndRealsAreKeptApart) {
  // "r" and "e" are reals even when whole, so they give no integer. "big" is above 2^53 and stays
  // exact because it is kept as an integer. Strings, booleans and null give the default for both
  // types.
  Json o(R"({"i": 5, "r": 5.0, "e": 1e2, "neg": -7, "big": 9007199254740993,
            "min": -9223372036854775808, "s": "5", "t": true, "n": null})");
  ASSERT_NE(o.j, nullptr);
  struct Case {
    const char *name;
    int64_t as_int;
    double as_double;
  } cases[] = {
      {"i", 5, -1.0},
      {"r", -1, 5.0},
      {"e", -1, 100.0},
      {"neg", -7, -1.0},
      {"big", 9007199254740993LL, -1.0},  // above 2^53, exact
      {"min", INT64_MIN, -1.0},
      {"s", -1, -1.0},
      {"t", -1, -1.0},
      {"n", -1, -1.0},
      {"absent", -1, -1.0},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(Json_getInt(o.j, c.name, -1), c.as_int) << c.name;
    EXPECT_EQ(Json_getDouble(o.j, c.name, -1.0), c.as_double) << c.name;
  }
  EXPECT_STREQ(Json_getStr(o.j, "i", "default"), "default");
}

TEST(JsonAdd, AddsAndPrintsExactValues) {
  Json o;
  // Each add returns 0. A null value or a null object gives -1.
  EXPECT_EQ(Json_addInt(o.j, "n", -7), 0);
  EXPECT_EQ(Json_addInt(o.j, "big", INT64_MAX), 0);
  EXPECT_EQ(Json_addStr(o.j, "s", "text"), 0);
  EXPECT_EQ(Json_addDouble(o.j, "d", 0.5), 0);
  EXPECT_EQ(o.print(), R"({"n":-7,"big":9223372036854775807,"s":"text","d":0.5})");
  EXPECT_EQ(Json_addStr(o.j, "x", nullptr), -1);
  EXPECT_EQ(Json_addInt(nullptr, "x", 1), -1);
}

TEST(JsonAdd, ASecondAddOfAnExactNameKeepsTheFirst) {
  Json o;
  EXPECT_EQ(Json_addInt(o.j, "code", 1), 0);
  // An exact repeat of a name is refused whatever the value's type, and the first value stays.
  EXPECT_EQ(Json_addInt(o.j, "code", 2), -1);
  EXPECT_EQ(Json_addStr(o.j, "code", "x"), -1);
  EXPECT_EQ(Json_getInt(o.j, "code", -1), 1);
  // Another spelling is another member; the getters still see the first.
  EXPECT_EQ(Json_addInt(o.j, "CODE", 3), 0);
  EXPECT_EQ(Json_getInt(o.j, "Code", -1), 1);
  EXPECT_EQ(o.print(), R"({"code":1,"CODE":3})");
}

TEST(JsonReplaceAdd, RemovesTheFirstMatchThenReplacesInPlaceOrAppends) {
  struct Case {
    const char *before;
    const char *name;
    bool with_item;
    const char *after;
  } cases[] = {
      // Only a differently written name: it goes, the item is appended.
      {R"({"Key":1,"a":2})", "key", true, R"({"a":2,"key":9})"},
      // The first match goes; a remaining exact name is replaced in place.
      {R"({"KEY":1,"a":2,"key":3,"b":4})", "key", true, R"({"a":2,"key":9,"b":4})"},
      // The first match is the exact name: it goes, the other spelling stays.
      {R"({"key":1,"a":2,"KEY":3})", "key", true, R"({"a":2,"KEY":3,"key":9})"},
      // Absent: appended.
      {R"({"a":2})", "key", true, R"({"a":2,"key":9})"},
      // Without an item: only the removal.
      {R"({"KEY":1,"key":3})", "key", false, R"({"key":3})"},
      {R"({"a":2})", "key", false, R"({"a":2})"},
  };
  for (const Case &c : cases) {
    Json o(c.before);
    ASSERT_NE(o.j, nullptr) << c.before;
    // A fresh item is made for each row, and the test keeps no reference to it.
    EXPECT_EQ(Json_replaceAdd(o.j, c.name, c.with_item ? json_integer(9) : nullptr), 0);
    EXPECT_EQ(o.print(), c.after) << c.before;
  }
  EXPECT_EQ(Json_replaceAdd(nullptr, "k", json_integer(1)), -1);  // the item is released
}

TEST(JsonCheckItems, NamesTheFirstMissingMember) {
  Json o(R"({"Code": 0, "data": {}})");
  // The first missing name is returned in argument order. Matching ignores case, so "Code"
  // satisfies "code" and "data" satisfies "DATA". Null means every name was found.
  EXPECT_STREQ(Json_checkItems(o.j, "code", "msg", "data", nullptr), "msg");
  EXPECT_EQ(Json_checkItems(o.j, "code", "DATA", nullptr), nullptr);
  EXPECT_STREQ(Json_checkItems(o.j, "x", nullptr), "x");
}

TEST(JsonParse, RefusesMalformedRepliesAndDuplicateKeys) {
  // Refused: repeated keys, even inside a nested object; a truncated reply; empty text; and an
  // integer of 2^64, beyond the int64 range.
  const char *refused[] = {R"({"code":1,"code":2})", R"({"a":{"b":1,"b":1}})", R"({"code":)", "",
                           R"({"n": 18446744073709551616})"};
  for (const char *text : refused) {
    json_t *j = Json_parse(text, strlen(text));
    EXPECT_EQ(j, nullptr) << text;
    // json_decref of null is harmless if a parse did not fail.
    json_decref(j);
  }
  EXPECT_EQ(Json_parse(nullptr, 0), nullptr);
  Json ok(R"({"code":1,"Code":2})");  // two spellings are two names
  EXPECT_NE(ok.j, nullptr);
}
