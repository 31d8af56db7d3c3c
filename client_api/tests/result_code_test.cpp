// convertError against a table of its own, written from the translation
// rules (ranges of SAF codes per client code, the catch-alls listed member
// by member), not from the implementation's table.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "ResultCode.h"

namespace {

// An inclusive span of SAF codes; a single code has first equal to last.
struct Range {
  u32 first, last;
};

// One client code and every SAF code the table sends to it.
struct Mapping {
  int client;
  std::vector<Range> codes;
};

// clang-format off
const std::vector<Mapping> kExpected = {
    {0xA00001, {{0x0A000001, 0x0A000001}}},
    {0xA00002, {{0x0A000002, 0x0A000002}}},
    {0xA00003, {{0x0A000003, 0x0A000003}}},
    {0xA00004, {{0x0A000004, 0x0A000004}, {0x0A000007, 0x0A000007}, {0x0A000008, 0x0A000008}}},
    {0xA00005, {{0x0A000005, 0x0A000005}}},
    {0xA00006, {{0x0A000006, 0x0A000006}, {0x0A000010, 0x0A000010}, {0x0A000011, 0x0A000011}, {0x0A000027, 0x0A000027}}},
    {0xA00007, {{0x0A00000C, 0x0A00000C}}},
    {0xA00009, {{0x0A000020, 0x0A000020}}},
    {0xA000010, {{0x0A00005E, 0x0A00005E}, {0x0A00005F, 0x0A00005F}}},
    {0xB00001, {{0x0A000061, 0x0A000061}}},
    {0xB00002, {{0x0A00002E, 0x0A00002E}}},
    {0xB00003, {{0x0A000024, 0x0A000024}}},
    {0xB00004, {{0x0A000025, 0x0A000025}}},
    {0xB00005, {{0x0A000026, 0x0A000026}}},
    {0xB00006, {{0x0A000023, 0x0A000023}}},
    {0xB0FFFF,
     {{0x0A000009, 0x0A00000B}, {0x0A00000D, 0x0A00000F}, {0x0A000012, 0x0A000012}, {0x0A000013, 0x0A000013},
      {0x0A000015, 0x0A00001F}, {0x0A000021, 0x0A000021}, {0x0A000022, 0x0A000022}, {0x0A000028, 0x0A00002C},
      {0x0A00002F, 0x0A000036}}},
    {0xC00001, {{0x0A000059, 0x0A000059}}},
    {0xC00002, {{0x0A00005B, 0x0A00005B}}},
    {0xC00003, {{0x0A00005A, 0x0A00005A}}},
    {0xD00001, {{0x0A0000D0, 0x0A0000D0}}},
    {0xD00002, {{0x0A0000CE, 0x0A0000CE}}},
    {0xD00003, {{0x0A000045, 0x0A000045}, {0x0A0000C8, 0x0A0000C8}, {0x0A0000C9, 0x0A0000C9}}},
    {0xD00004, {{0x0A0000CB, 0x0A0000CB}}},
    {0xD00005, {{0x0A000048, 0x0A000048}}},
    {0xD00006, {{0x0A000049, 0x0A000049}, {0x0A000079, 0x0A000079}, {0x0A00007A, 0x0A00007A}}},
    {0xD00007, {{0x0A000057, 0x0A000057}}},
    {0xD00008, {{0x0A0000BD, 0x0A0000BD}}},
    {0xD00009, {{0x0A0000AA, 0x0A0000AA}}},
    {0xD000010, {{0x0A0000D3, 0x0A0000D3}}},
    {0xD000011, {{0x0A0000CD, 0x0A0000CD}}},
    {0xD000012, {{0x0A0000D1, 0x0A0000D1}}},
    {0xD000013, {{0x0A000063, 0x0A000063}, {0x0A0000CA, 0x0A0000CA}}},
    {0xD000014, {{0x0A0000A2, 0x0A0000A2}}},
    {0xD000015, {{0x0A0000BB, 0x0A0000BB}, {0x0A0000BC, 0x0A0000BC}, {0x0A0000C5, 0x0A0000C5}}},
    {0xD000016,
     {{0x0A000070, 0x0A000070}, {0x0A000071, 0x0A000071}, {0x0A000072, 0x0A000072}, {0x0A000076, 0x0A000076},
      {0x0A000078, 0x0A000078}, {0x0A000080, 0x0A000080}, {0x0A000082, 0x0A000082}, {0x0A0000A6, 0x0A0000A6},
      {0x0A0000AC, 0x0A0000AC}, {0x0A0000AD, 0x0A0000AD}, {0x0A0000AF, 0x0A0000AF}, {0x0A0000B8, 0x0A0000B8},
      {0x0A0000B9, 0x0A0000B9}, {0x0A0000C3, 0x0A0000C3}, {0x0A0000C4, 0x0A0000C4}}},
    {0xD000017, {{0x0A000073, 0x0A000073}}},
    {0xD00FFFF,
     {{0x0A000014, 0x0A000014}, {0x0A00002D, 0x0A00002D}, {0x0A000037, 0x0A000044}, {0x0A000046, 0x0A000046},
      {0x0A000047, 0x0A000047}, {0x0A00004A, 0x0A000056}, {0x0A000058, 0x0A000058}, {0x0A00005C, 0x0A00005C},
      {0x0A00005D, 0x0A00005D}, {0x0A000060, 0x0A000060}, {0x0A000062, 0x0A000062}, {0x0A000064, 0x0A00006F},
      {0x0A000074, 0x0A000074}, {0x0A000075, 0x0A000075}, {0x0A000077, 0x0A000077}, {0x0A00007B, 0x0A00007F},
      {0x0A000081, 0x0A000081}, {0x0A000083, 0x0A0000A1}, {0x0A0000A3, 0x0A0000A5}, {0x0A0000A7, 0x0A0000A9},
      {0x0A0000AB, 0x0A0000AB}, {0x0A0000AE, 0x0A0000AE}, {0x0A0000B0, 0x0A0000B7}, {0x0A0000BA, 0x0A0000BA},
      {0x0A0000BE, 0x0A0000C2}, {0x0A0000C6, 0x0A0000C6}, {0x0A0000C7, 0x0A0000C7}, {0x0A0000CC, 0x0A0000CC},
      {0x0A0000CF, 0x0A0000CF}, {0x0A0000D2, 0x0A0000D2}}},
};
// clang-format on

// SAF code -> client code, from the table above.
std::map<u32, int> expectedByCode() {
  // Flattens the table into a code-to-client map. A code listed twice would keep the client of its
  // later entry, which the coverage test rules out.
  std::map<u32, int> byCode;
  for (const Mapping &m : kExpected)
    for (const Range &r : m.codes)
      for (u32 c = r.first; c <= r.last; c++) byCode[c] = m.client;
  return byCode;
}

// Counts every code listed for a client across all its ranges. For example, the range {0x0A000009,
// 0x0A00000B} adds 3.
size_t members(int client) {
  size_t n = 0;
  for (const Mapping &m : kExpected)
    if (m.client == client)
      for (const Range &r : m.codes) n += r.last - r.first + 1;
  return n;
}

// Every code from 0x0A000001 to 0x0A0000D3 must be listed exactly once, so the flattened map loses
// nothing to duplicates. The three catch-all counts then pin those lists code by code.
TEST(ConvertError, TheTestTableCoversTheRangeOnce) {
  std::map<u32, int> seen;
  for (const Mapping &m : kExpected)
    for (const Range &r : m.codes)
      for (u32 c = r.first; c <= r.last; c++) seen[c]++;
  // seen[c] inserts a zero for an unlisted code, so a gap shows up as 0. Since this loop has
  // touched every code in the span, a size of 211 (0xD3) also shows that no listed code lies
  // outside it.
  for (u32 c = 0x0A000001; c <= 0x0A0000D3; c++) EXPECT_EQ(seen[c], 1) << std::hex << c;
  EXPECT_EQ(seen.size(), 211u);
  EXPECT_EQ(members(0xB0FFFF), 34u);
  EXPECT_EQ(members(0xD000016), 15u);
  EXPECT_EQ(members(0xD00FFFF), 115u);
}

TEST(ConvertError, EveryCodeOfTheRangeAndAround) {
  // Walks one code below and two above the listed span. 0x0A000000, 0x0A0000D4 and 0x0A0000D5 are
  // absent from the map, so they must fall to 0xD00FFFF.
  const auto byCode = expectedByCode();
  for (u32 c = 0x0A000000; c <= 0x0A0000D5; c++) {
    auto it = byCode.find(c);
    EXPECT_EQ(convertError(c), it != byCode.end() ? it->second : 0xD00FFFF) << std::hex << c;
  }
  // Far outside the span, 0 alone maps to 0. Any other unlisted value, with or without the 0x0A
  // prefix, falls to the catch-all.
  struct Case {
    u32 saf;
    int client;
  } outside[] = {{0, 0},
                 {1, 0xD00FFFF},
                 {0x0A0000FF, 0xD00FFFF},
                 {0x0B000001, 0xD00FFFF},
                 {0x80000000, 0xD00FFFF},
                 {0xFFFFFFFF, 0xD00FFFF}};
  for (const Case &c : outside) EXPECT_EQ(convertError(c.saf), c.client) << std::hex << c.saf;
}

// Spot checks of single codes, including -5, which the cast wraps to 0xFFFFFFFB and which must
// land on the catch-all.
TEST(ConvertError, NamedCases) {
  struct Case {
    u32 saf;
    int client;
  } cases[] = {{0x0A00002D, 0xD00FFFF}, {0x0A000046, 0xD00FFFF}, {0x0A00005C, 0xD00FFFF},
               {0x0A000062, 0xD00FFFF}, {0x0A0000D4, 0xD00FFFF}, {0x0A000000, 0xD00FFFF},
               {0x0A00005E, 0xA000010}, {0x0A000063, 0xD000013}, {static_cast<u32>(-5), 0xD00FFFF}};
  for (const Case &c : cases) EXPECT_EQ(convertError(c.saf), c.client) << std::hex << c.saf;
}

}  // namespace
