// base64, hex, bits, byte order and rounding.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mox/common/util/bytes.h"

namespace {

std::string encode(const std::string &data) {
  // Sized for the padded output plus a terminator and pre-filled with '?', so the check below
  // proves the encoder wrote the '\0' itself. For example, 4 input bytes need 4 * 2 + 1 = 9.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '?');
  uint64_t n = base64_encode(reinterpret_cast<const uint8_t *>(data.data()), data.size(), out.data());
  EXPECT_EQ(out[n], '\0');
  out.resize(n);
  return out;
}

/* Decodes, or returns "<0>" when the decoder refuses. */
std::string decode(const std::string &text) {
  // Three bytes per four characters, plus one spare. A result of 0 is read as a refusal, which is
  // why empty input is never decoded here.
  std::vector<uint8_t> out(3 * text.size() / 4 + 1);
  uint64_t n = base64_decode(text.data(), text.size(), out.data());
  if (n == 0) return "<0>";
  return std::string(out.begin(), out.begin() + static_cast<long>(n));
}

}  // namespace

TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char *, const char *> vectors[] = {{"", ""},
                                                           {"f", "Zg=="},
                                                           {"fo", "Zm8="},
                                                           {"foo", "Zm9v"},
                                                           {"foob", "Zm9vYg=="},
                                                           {"fooba", "Zm9vYmE="},
                                                           {"foobar", "Zm9vYmFy"}};
  for (auto [plain, coded] : vectors) {
    EXPECT_EQ(encode(plain), coded) << plain;
    // An empty plaintext decodes to 0 bytes, which cannot be told apart from a refusal, so only
    // non-empty vectors are decoded.
    if (*plain) {
      EXPECT_EQ(decode(coded), plain) << coded;
    }
  }
}

TEST(Base64, DecoderRefusals) {
  // A well-formed input is accepted, so each refusal below comes from the defect noted beside it.
  EXPECT_EQ(decode("TQ=="), "M");
  const char *refused[] = {
      "TQ=",    // length not a multiple of 4
      "TQ= ",   // space is outside the alphabet
      "T Q=",   // inside too
      "TQ\n=",  // no whitespace is skipped
      "Zm9-",   // '-' is between '+' and 'z' but not in the alphabet
      "Zm9{",   // above 'z'
      "Zm9\x01",
      "TQ=A",      // data after padding
      "T===",      // three padding characters
      "TQ==Zm9v",  // padding in the middle
  };
  for (const char *text : refused) EXPECT_EQ(decode(text), "<0>") << text;
}

TEST(Base64, RandomRoundTripsWholeAndStreaming) {
  std::mt19937 rng(7);
  // Sizes around 4096 put the encoded length on both sides of a chunk boundary. Size 0 checks that
  // the sink is still called at least once.
  for (size_t n : {0u, 1u, 2u, 3u, 4095u, 4096u, 4097u, 9000u}) {
    std::string data(n, '\0');
    for (char &c : data) c = static_cast<char>(rng());
    std::string coded = encode(data);
    if (n) {
      EXPECT_EQ(decode(coded), data);
    }

    std::string streamed;
    std::vector<uint64_t> calls;
    auto sink = [](void *ctx, const uint8_t *buf, uint64_t count) -> uint64_t {
      auto *p = static_cast<std::pair<std::string *, std::vector<uint64_t> *> *>(ctx);
      p->first->append(reinterpret_cast<const char *>(buf), count);
      p->second->push_back(count);
      return count + 1;  // any non-zero result lets the conversion go on
    };
    std::pair<std::string *, std::vector<uint64_t> *> ctx{&streamed, &calls};
    uint64_t r = base64_encode2(reinterpret_cast<const uint8_t *>(data.data()), n, sink, &ctx);
    EXPECT_EQ(streamed, coded);
    ASSERT_FALSE(calls.empty());
    // Every call but the last carries exactly 4096 characters. For example, 9000 bytes encode to
    // 12000, delivered as 4096, 4096 and 3808.
    for (size_t i = 0; i + 1 < calls.size(); i++) EXPECT_EQ(calls[i], 4096u);
    EXPECT_EQ(r, calls.back() + 1);  // the last sink call's result

    streamed.clear();
    calls.clear();
    // Decoding goes through the same sink. Only the reassembled bytes are checked, not the chunk
    // sizes.
    base64_decode2(coded.data(), coded.size(), sink, &ctx);
    EXPECT_EQ(streamed, data);
  }
}

TEST(Base64, StreamingStopsWhenTheSinkSaysSo) {
  std::string data(10000, 'a');
  int calls = 0;
  // A sink that counts its calls and asks to stop at once.
  auto stop = [](void *ctx, const uint8_t *, uint64_t) -> uint64_t {
    ++*static_cast<int *>(ctx);
    return 0;
  };
  // The encoder stops after the first call and returns that call's 0.
  EXPECT_EQ(base64_encode2(reinterpret_cast<const uint8_t *>(data.data()), data.size(), stop, &calls), 0u);
  EXPECT_EQ(calls, 1);
  // Both decodes are refused before the sink is reached: one has a length of 3, the other a '*'
  // outside the alphabet. The count therefore stays at 1.
  EXPECT_EQ(base64_decode2("Zm9", 3, stop, &calls), 0u);
  EXPECT_EQ(base64_decode2("Zm9*", 4, stop, &calls), 0u);
  EXPECT_EQ(calls, 1);
}

TEST(Hex, ConvertsBothCasesAndRefusesBadInput) {
  uint8_t out[4] = {};
  // Both upper- and lower-case digits are read. The result is the number of bytes written.
  EXPECT_EQ(hex2byte("0aFf", 4, out), 2u);
  EXPECT_EQ(out[0], 0x0A);
  EXPECT_EQ(out[1], 0xFF);
  // Odd length, empty input, non-hex characters, a 0x prefix and a leading space each give 0.
  const std::pair<const char *, uint64_t> refused[] = {{"a", 1},  {"", 0},     {"0a1", 3}, {"0g", 2},
                                                       {"zz", 2}, {"0x12", 4}, {" 1", 2}};
  for (auto [text, n] : refused) EXPECT_EQ(hex2byte(text, n, out), 0u) << text;
  const uint8_t data[] = {0x00, 0x7f, 0x80, 0xab};
  char text[8];
  byte2hex(data, 4, text);
  EXPECT_EQ(std::string(text, 8), "007f80ab");
  EXPECT_EQ(hex2byte(text, 8, out), 4u);
  EXPECT_EQ(memcmp(out, data, 4), 0);
}

TEST(Bits, IndexTakenModuloTheWidth) {
  // Indices wrap at the type's width. For example, 9 on 8 bits is bit 1, 17 on 16 bits clears bit
  // 1 of 0xFFFF, and 127 on 64 bits is bit 63.
  EXPECT_EQ(Bit64_set(0, 40, 1), UINT64_C(1) << 40);
  EXPECT_EQ(Bit64_set(UINT64_MAX, 63, 0), UINT64_MAX >> 1);
  EXPECT_EQ(Bit8_set(0, 9, 1), 2);
  EXPECT_EQ(Bit16_set(0xFFFF, 17, 0), 0xFFFD);
  EXPECT_EQ(Bit32_set(0, 33, 1), 2u);
  EXPECT_EQ(Bit8_isSet(2, 9), 1);
  EXPECT_EQ(Bit16_isSet(2, 0), 0);
  EXPECT_EQ(Bit32_isSet(0x80000000u, 31), 1);
  EXPECT_EQ(Bit64_isSet(UINT64_C(1) << 63, 127), 1);
}

TEST(ByteOrder, BothOrdersForEveryWidth) {
  uint8_t b[8];
  // A last argument of 1 writes the most significant byte first, and 0 writes the least
  // significant first. Reading takes the same flag.
  int2byte(0x01020304, b, 1);
  EXPECT_EQ(std::vector<uint8_t>(b, b + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
  int2byte(0x01020304, b, 0);
  EXPECT_EQ(std::vector<uint8_t>(b, b + 4), (std::vector<uint8_t>{4, 3, 2, 1}));
  EXPECT_EQ(byte2int(b, 0), 0x01020304u);
  EXPECT_EQ(byte2int(b, 1), 0x04030201u);
  short2byte(0x8001, b, 1);
  EXPECT_EQ(b[0], 0x80);
  EXPECT_EQ(byte2short(b, 1), static_cast<int16_t>(-32767));  // sign-extended
  long2byte(0x0102030405060708ull, b, 1);
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(b[7], 8);
  EXPECT_EQ(byte2long(b, 1), 0x0102030405060708ull);
  EXPECT_EQ(byte2long(b, 0), 0x0807060504030201ull);
  float2byte(1.5f, b, 1);
  // 1.5f has the IEEE 754 pattern 0x3FC00000, so big-endian output starts 3F C0.
  EXPECT_EQ(b[0], 0x3F);
  EXPECT_EQ(b[1], 0xC0);
  EXPECT_EQ(byte2float(b, 1), 1.5f);
  double2byte(-2.25, b, 0);
  // In little-endian order, the sign-and-exponent byte of -2.25 comes last.
  EXPECT_EQ(b[7], 0xC0);
  EXPECT_EQ(byte2double(b, 0), -2.25);
}

TEST(Rounding, PowersOfTwoAndOthers) {
  struct Case {
    uint64_t a, b, up, down;
  } cases[] = {{0, 8, 0, 0},   {1, 8, 8, 0},    {8, 8, 8, 8}, {9, 8, 16, 8},
               {10, 3, 12, 9}, {12, 3, 12, 12}, {5, 0, 0, 0}, {UINT64_MAX, 2, 0, UINT64_MAX - 1}};
  // A multiple of 0 gives 0 both ways. Rounding UINT64_MAX up to a multiple of 2 wraps to 0, and
  // 10 by 3 goes to 12 up and 9 down.
  for (const Case &c : cases) {
    EXPECT_EQ(roundUp(c.a, c.b), c.up) << c.a << "," << c.b;
    EXPECT_EQ(roundDown(c.a, c.b), c.down) << c.a << "," << c.b;
  }
  // gcd with 0 gives the other argument, and lcm with any 0 argument is 0.
  EXPECT_EQ(gcd(12, 18), 6u);
  EXPECT_EQ(gcd(7, 0), 7u);
  EXPECT_EQ(lcm(4, 6), 12u);
  EXPECT_EQ(lcm(0, 0), 0u);
  EXPECT_EQ(lcm(0, 5), 0u);
}
