// The filling's reading of getSpmId replies, white-box at its seam: the
// device id, and whether the service's fill is kept or pulled again, for
// every pair of capacity and usage a service may send, 64-bit extremes
// included (none of them may be subtracted before it is checked).
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "core/saf_error.h"
#include "mox/common/util/json.h"
#include "tool/json_text.h"
#include "tool/scm_fill_reply.h"

namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMiB = 1048576;

JsonPtr reply(const std::string &text) {
  JsonPtr parsed(Json_parse(text.data(), text.size()));
  EXPECT_TRUE(parsed) << text;
  return parsed;
}

// Builds a code-200 reply whose data holds spmId "KS1" and the two numbers as JSON integers, e.g.
// spmIdReply(2048, 1024) gives
// {"code":200,"data":{"spmId":"KS1","keyLength":2048,"useNumber":1024}}.
std::string spmIdReply(int64_t keyLength, int64_t used) {
  return R"({"code":200,"data":{"spmId":"KS1","keyLength":)" + std::to_string(keyLength) + R"(,"useNumber":)" +
         std::to_string(used) + "}}";
}

// Every pair here must be refused as unparsable: negatives, usage above capacity ({2048, 2049}),
// capacities below 2048 or above 10485760 ({2032, 0}, {10485776, 0}), and one off the 16-byte step
// ({kMiB + 8, 0}).
TEST(ScmFillReply, CapacityAndUsageAtTheirExtremesAreRefused) {
  struct Case {
    int64_t keyLength;
    int64_t used;
  } cases[] = {
      {1, kMin},        {kMin, 1},    {kMin, 0},     {kMin, kMin}, {kMin, kMax},  {kMax, kMin}, {kMax, -1},
      {kMax, 0},        {kMax, kMax}, {-1, kMin},    {-1, kMax},   {kMiB, kMin},  {kMiB, kMax}, {kMiB, -1},
      {kMiB, kMiB + 1}, {2048, 2049}, {kMiB + 8, 0}, {2032, 0},    {10485776, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.keyLength) + " " + std::to_string(c.used));
    JsonPtr r = reply(spmIdReply(c.keyLength, c.used));
    ScmDeviceId id;
    *_usr_err() = 0;
    EXPECT_FALSE(ScmFill_readDeviceId(r.get(), &id));
    EXPECT_EQ(Saf_lastError(), SAF_ERR_REPLY_UNPARSABLE);
  }
}

// A capacity of 0, absent or wrongly typed members, or 1024 or fewer bytes left all ask for a new
// pull with capacity and remainder 0; e.g. kMiB with 1047600 used leaves 976, so the fill is
// pulled again, while kMiB - 1025 used leaves 1025, which is kept.
TEST(ScmFillReply, CapacityAndUsageDecideTheFill) {
  struct Case {
    const char *name;
    std::string text;
    bool pullAgain;
    uint32_t capacity;
    uint64_t remainder;
  } cases[] = {
      {"no fill at the service", spmIdReply(0, 0), true, 0, 0},
      {"no fill, any usage", spmIdReply(0, kMin), true, 0, 0},
      {"no fill, the other extreme", spmIdReply(0, kMax), true, 0, 0},
      {"members absent", R"({"data":{"spmId":"KS1"}})", true, 0, 0},
      {"members of another type", R"({"data":{"spmId":"KS1","keyLength":"2048","useNumber":1.5}})", true, 0, 0},
      {"1 KiB - 48 left", spmIdReply(kMiB, 1047600), true, 0, 0},
      {"exactly 1 KiB left", spmIdReply(2048, 1024), true, 0, 0},
      {"used up", spmIdReply(kMiB, kMiB), true, 0, 0},
      {"1025 left", spmIdReply(kMiB, kMiB - 1025), false, kMiB, 1025},
      {"nothing used", spmIdReply(kMiB, 0), false, kMiB, kMiB},
      {"smallest fill", spmIdReply(2048, 0), false, 2048, 2048},
      {"largest fill", spmIdReply(10485760, 16), false, 10485760, 10485744},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    JsonPtr r = reply(c.text);
    ScmDeviceId id;
    // Stops at the first refused case, since the id's fields would then mean nothing.
    ASSERT_TRUE(ScmFill_readDeviceId(r.get(), &id)) << std::hex << Saf_lastError();
    EXPECT_STREQ(id.spmId, "KS1");
    EXPECT_EQ(id.pullAgain, c.pullAgain);
    EXPECT_EQ(id.capacity, c.capacity);
    EXPECT_EQ(id.remainder, c.remainder);
  }
}

// A 63-character id is accepted and a 64-character one refused; member names match in any case; a
// reply without data is refused, while one without spmId yields an empty id.
TEST(ScmFillReply, DeviceIds) {
  struct Case {
    const char *name;
    std::string text;
    bool ok;
    std::string spmId;
  } cases[] = {
      {"63 characters", R"({"data":{"spmId":")" + std::string(63, 'K') + R"("}})", true, std::string(63, 'K')},
      {"64 characters", R"({"data":{"spmId":")" + std::string(64, 'K') + R"("}})", false, ""},
      {"no id", R"({"data":{"keyLength":0}})", true, ""},
      {"name in another case", R"({"DATA":{"SPMID":"KS2"}})", true, "KS2"},
      {"no data", R"({"code":200,"msg":"ok"})", false, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    JsonPtr r = reply(c.text);
    ScmDeviceId id;
    *_usr_err() = 0;
    EXPECT_EQ(ScmFill_readDeviceId(r.get(), &id), c.ok);
    // A read that succeeds must leave the error at 0.
    EXPECT_EQ(Saf_lastError(), c.ok ? 0u : SAF_ERR_REPLY_UNPARSABLE);
    if (c.ok) {
      EXPECT_EQ(id.spmId, c.spmId);
    }
  }
}

// Only a numeric code of 200 yields the parsed reply; another numeric code becomes its own error,
// the text "200" a key-service error, and a missing code or non-JSON body an unparsable reply.
TEST(ScmFillReply, EnvelopeTakesCode200Only) {
  struct Case {
    const char *name;
    std::string text;
    uint32_t code;
  } cases[] = {
      {"200", R"({"code":200,"data":{}})", 0},
      {"a service code", R"({"code":3011,"data":null})", 0x0A00004B},
      {"200 as a text", R"({"code":"200"})", SAF_ERR_KEY_SERVICE},
      {"no code", R"({"data":{}})", SAF_ERR_REPLY_UNPARSABLE},
      {"no JSON", "<html>", SAF_ERR_REPLY_UNPARSABLE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    *_usr_err() = 0;
    JsonPtr r(ScmFill_readEnvelope(c.text));
    // A reply comes back exactly when no error is expected.
    EXPECT_EQ(static_cast<bool>(r), c.code == 0);
    EXPECT_EQ(Saf_lastError(), c.code);
  }
}

}  // namespace
