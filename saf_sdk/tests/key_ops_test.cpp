// Operations on a key handle, white-box: the handles are made from keys the
// test knows, and OpenSSL computes every expected value.
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "kelvo_test/sm2_oracle.h"
#include "kelvo_test/temp_dir.h"
#include "key_test.h"
#include "saf_test.h"
#include "tool/config.h"

namespace {

using oracle::Bytes;
using saftest::KeyHandles;

// `a` is taken by value, so the left operand is copied and the caller's bytes stay unchanged.
Bytes operator+(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Rounds the length up to whole 16-byte blocks with zero bytes, e.g. 20 becomes 32, while 16 stays
// 16 and 0 stays 0.
Bytes zeroExtended(Bytes b) {
  b.resize((b.size() + 15) / 16 * 16, 0);
  return b;
}

struct Outcome {
  SafResultCode code;
  Bytes out;  // the bytes reported, or the whole buffer on failure
};

// Fill byte of every output buffer, so a test can tell bytes the library wrote from bytes it left
// alone.
constexpr uint8_t kUntouched = 0xAA;

using JwCall = SafResultCode (*)(KEYHANDLE, uint32_t, uint32_t, const uint8_t *, uint32_t, const uint8_t *, uint32_t,
                                 uint8_t *, uint32_t *);

/* One SAF_JwEncrypt or SAF_JwDecrypt into a buffer of `room` bytes (the
 * input's length + 16 by default) filled with kUntouched. */
Outcome jw(JwCall call, KEYHANDLE key, uint32_t alg, uint32_t padding, const uint8_t *iv, const Bytes &in,
           int64_t room = -1, uint32_t inLen = 0) {
  // The default of input + 16 fits one padding block. An explicit `room` lets a case probe the
  // exact limit.
  Bytes out(room < 0 ? in.size() + 16 : static_cast<size_t>(room), kUntouched);
  auto outLen = static_cast<uint32_t>(out.size());
  // A non-zero `inLen` replaces the reported input length without growing the buffer, so a length
  // far past the real data can be passed. The IV length is always 16.
  SafResultCode code = call(key, alg, padding, iv, 16, in.data(), inLen != 0 ? inLen : static_cast<uint32_t>(in.size()),
                            out.data(), &outLen);
  // Only a success trims the buffer to the reported length. A failure returns the whole buffer, so
  // the caller can check that none of it was written.
  if (code == SAF_OK) out.resize(outLen);
  return {code, out};
}

/* OpenSSL's name of the mode of an algorithm id. */
const char *modeOf(uint32_t alg) {
  // Every id other than ECB and CBC maps to CTR, so it is only called with the three supported
  // ids.
  return alg == SAF_ALG_SM4_ECB ? "SM4-ECB" : alg == SAF_ALG_SM4_CBC ? "SM4-CBC" : "SM4-CTR";
}

// Members initialise in declaration order. `handle_` is made from `keys_` and `key_`, so both must
// stay declared above it.
class KeyCipher : public ::testing::Test {
 protected:
  KeyHandles keys_;
  const Bytes key_ = oracle::pattern(16, 21);
  const Bytes iv_ = oracle::pattern(16, 22);
  KEYHANDLE handle_ = keys_.make(key_);
};

TEST_F(KeyCipher, EachModeAndPaddingMatchesOpenSsl) {
  struct Case {
    uint32_t alg;
    uint32_t padding;
    size_t len;
  };
  std::vector<Case> cases;
  // Padding 0 is tried only on whole blocks. Padding 1 also covers short, exact and ragged
  // lengths, such as 4101, which is 256 blocks plus 5 bytes.
  for (uint32_t alg : {SAF_ALG_SM4_ECB, SAF_ALG_SM4_CBC, SAF_ALG_SM4_CTR}) {
    for (size_t len : {16u, 32u, 4096u}) cases.push_back({alg, 0, len});
    for (size_t len : {1u, 15u, 16u, 17u, 32u, 33u, 4101u}) cases.push_back({alg, 1, len});
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.alg << " padding " << c.padding << " len " << std::dec << c.len);
    // Seeding the pattern with the length gives each length different plaintext.
    const Bytes plain = oracle::pattern(c.len, static_cast<uint32_t>(c.len));
    // Counter mode ignores the padding flag: zero bytes up to whole blocks.
    const Bytes expected = c.alg == SAF_ALG_SM4_CTR
                               ? oracle::sm4("SM4-CTR", key_.data(), iv_.data(), 1, false, zeroExtended(plain))
                               : oracle::sm4(modeOf(c.alg), key_.data(), iv_.data(), 1, c.padding == 1, plain);
    Outcome sealed = jw(SAF_JwEncrypt, handle_, c.alg, c.padding, iv_.data(), plain);
    ASSERT_EQ(sealed.code, SAF_OK);
    EXPECT_EQ(sealed.out, expected);
    Outcome opened = jw(SAF_JwDecrypt, handle_, c.alg, c.padding, iv_.data(), sealed.out);
    ASSERT_EQ(opened.code, SAF_OK);
    // A counter-mode round trip returns the zero-extended text: decryption cannot tell fill bytes
    // from data, so 17 bytes come back as 32.
    EXPECT_EQ(opened.out, c.alg == SAF_ALG_SM4_CTR ? zeroExtended(plain) : plain);
  }
}

// Worked limits. 32 bytes with padding 1 give 48, two blocks plus a padding block. 33 bytes also
// give 48, yet room of 48 is refused and 49 accepted, so room is measured against inLen + 16
// rather than the padded size. Decryption needs room for the whole input: 31 bytes for 32 is
// refused.
TEST_F(KeyCipher, LengthsAndRoomAreCheckedBeforeAnythingIsWritten) {
  const Bytes b32 = oracle::pattern(32), b33 = oracle::pattern(33);
  const Bytes room64(64, 0);
  struct Case {
    const char *name;
    JwCall call;
    uint32_t padding;
    const Bytes *in;
    int64_t room;
    uint32_t inLen;  // 0: the input's own length
    SafResultCode code;
    size_t outLen;  // on success
  } cases[] = {
      {"CBC pad 1 of 32 bytes", SAF_JwEncrypt, 1, &b32, -1, 0, SAF_OK, 48},
      {"CBC pad 0 of 32 bytes", SAF_JwEncrypt, 0, &b32, -1, 0, SAF_OK, 32},
      {"CBC pad 0 of 33 bytes", SAF_JwEncrypt, 0, &b33, -1, 0, SAF_ERR_INVALID_PARAM, 0},
      {"decryption pad 0 of 33 bytes", SAF_JwDecrypt, 0, &b33, -1, 0, SAF_ERR_INVALID_PARAM, 0},
      {"room of inLen + 16", SAF_JwEncrypt, 1, &b33, 33 + 16, 0, SAF_OK, 48},
      {"room of inLen + 15", SAF_JwEncrypt, 1, &b33, 33 + 15, 0, SAF_ERR_BUFFER_TOO_SMALL, 0},
      {"inLen 0xFFFFFFF0 with 64 bytes of room", SAF_JwEncrypt, 0, &room64, 64, 0xFFFFFFF0u, SAF_ERR_BUFFER_TOO_SMALL,
       0},
      {"decryption room of inLen - 1", SAF_JwDecrypt, 0, &b32, 31, 0, SAF_ERR_BUFFER_TOO_SMALL, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = jw(c.call, handle_, SAF_ALG_SM4_CBC, c.padding, iv_.data(), *c.in, c.room, c.inLen);
    EXPECT_EQ(r.code, c.code);
    if (c.code == SAF_OK) {
      EXPECT_EQ(r.out.size(), c.outLen);
    } else {
      // Every refusal must leave the whole buffer at kUntouched.
      EXPECT_EQ(r.out, Bytes(r.out.size(), kUntouched));
    }
  }
}

TEST_F(KeyCipher, NoIvOrAFirstByteOfZeroMeansTheFixedIv) {
  const Bytes plain = oracle::pattern(40);
  Bytes zeroFirst = iv_;
  zeroFirst[0] = 0;
  for (uint32_t alg : {SAF_ALG_SM4_CBC, SAF_ALG_SM4_CTR}) {
    SCOPED_TRACE(alg);
    // `expected` comes from the library with the fixed IV and is then pinned to OpenSSL, so the
    // comparisons below check against a verified value.
    const Bytes expected = jw(SAF_JwEncrypt, handle_, alg, 1, saftest::fixedIv().data(), plain).out;
    EXPECT_EQ(expected,
              alg == SAF_ALG_SM4_CBC
                  ? oracle::sm4("SM4-CBC", key_.data(), saftest::fixedIv().data(), 1, true, plain)
                  : oracle::sm4("SM4-CTR", key_.data(), saftest::fixedIv().data(), 1, false, zeroExtended(plain)));
    EXPECT_EQ(jw(SAF_JwEncrypt, handle_, alg, 1, nullptr, plain).out, expected);
    // Only the first byte is zeroed; the other 15 still differ from the fixed IV, yet they are
    // ignored.
    EXPECT_EQ(jw(SAF_JwEncrypt, handle_, alg, 1, zeroFirst.data(), plain).out, expected);
    // Shows that iv_ itself gives different output, so the two comparisons above are not trivially
    // true.
    EXPECT_NE(jw(SAF_JwEncrypt, handle_, alg, 1, iv_.data(), plain).out, expected);
    EXPECT_EQ(jw(SAF_JwDecrypt, handle_, alg, 1, nullptr, expected).code, SAF_OK);
  }
}

TEST_F(KeyCipher, CounterModeFillsWithZerosAndCountsOver128Bits) {
  const Bytes plain20 = oracle::pattern(20);
  Outcome sealed = jw(SAF_JwEncrypt, handle_, SAF_ALG_SM4_CTR, 1, iv_.data(), plain20);
  ASSERT_EQ(sealed.code, SAF_OK);
  // Counter mode fills 20 bytes to 32 with zeros even under padding 1, with no extra padding
  // block.
  EXPECT_EQ(sealed.out.size(), 32u);
  // Decryption in counter mode refuses 20 bytes, a length short of whole blocks. Only the length
  // matters here, since the input is plaintext.
  EXPECT_EQ(jw(SAF_JwDecrypt, handle_, SAF_ALG_SM4_CTR, 1, iv_.data(), plain20).code, SAF_ERR_FAIL);

  // From FF..FF the second block's counter wraps to 00..00: the key stream
  // is the ECB encryption of the two counter blocks.
  const Bytes ones(16, 0xFF), zeros(16, 0x00);
  const Bytes plain = oracle::pattern(32);
  // A counter that carried only within its low 64 bits would make the second block eight FF bytes
  // followed by eight zero bytes, and this key stream would no longer match.
  const Bytes stream = oracle::sm4("SM4-ECB", key_.data(), nullptr, 1, false, ones + zeros);
  Bytes expected(32);
  for (size_t i = 0; i < expected.size(); i++) expected[i] = plain[i] ^ stream[i];
  EXPECT_EQ(jw(SAF_JwEncrypt, handle_, SAF_ALG_SM4_CTR, 0, ones.data(), plain).out, expected);
}

TEST_F(KeyCipher, ABadPaddingFailsAndLeavesNoPlaintext) {
  // Builds one 16-byte block: `filled` pattern bytes, `fill` up to where the tail starts, then the
  // tail. For example, block(13, 0, {0x02, 0x03, 0x03}) is 13 pattern bytes followed by 02 03 03.
  auto block = [](size_t filled, uint8_t fill, std::initializer_list<uint8_t> tail) {
    Bytes b = oracle::pattern(filled);
    b.resize(16 - tail.size(), fill);
    b.insert(b.end(), tail);
    return b;
  };
  struct Case {
    const char *name;
    Bytes plain;  // encrypted without padding, then decrypted with padding 1
    SafResultCode code;
    size_t outLen;
  };
  // The last byte must be 1 to 16, and every padding byte must equal it. A padding block alone,
  // which would leave empty plaintext, is refused. The same block after data is accepted and
  // stripped to 16 bytes.
  const Case cases[] = {
      {"last byte 0x00", block(15, 0, {0x00}), SAF_ERR_FAIL, 0},
      {"last byte 0x11", block(15, 0, {0x11}), SAF_ERR_FAIL, 0},
      {"a padding byte differs", block(13, 0, {0x02, 0x03, 0x03}), SAF_ERR_FAIL, 0},
      {"the first of sixteen differs", Bytes{0x0F} + Bytes(15, 0x10), SAF_ERR_FAIL, 0},
      {"only a padding block", Bytes(16, 0x10), SAF_ERR_FAIL, 0},
      {"three bytes of 0x03", block(13, 0, {0x03, 0x03, 0x03}), SAF_OK, 13},
      {"a whole padding block after data", oracle::pattern(16) + Bytes(16, 0x10), SAF_OK, 16},
  };
  for (uint32_t alg : {SAF_ALG_SM4_ECB, SAF_ALG_SM4_CBC}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message() << alg << ": " << c.name);
      // Encrypted without padding, so the chosen final bytes reach the library's padding check
      // unchanged.
      const Bytes cipher = oracle::sm4(modeOf(alg), key_.data(), iv_.data(), 1, false, c.plain);
      Outcome r = jw(SAF_JwDecrypt, handle_, alg, 1, iv_.data(), cipher);
      ASSERT_EQ(r.code, c.code);
      if (c.code == SAF_OK) {
        EXPECT_EQ(r.out, Bytes(c.plain.begin(), c.plain.begin() + static_cast<long>(c.outLen)));
      } else {
        // On failure, the first cipher.size() bytes hold zeros rather than kUntouched: the library
        // clears what it decrypted, so no plaintext is left behind.
        EXPECT_EQ(Bytes(r.out.begin(), r.out.begin() + static_cast<long>(cipher.size())), Bytes(cipher.size(), 0));
      }
    }
  }
}

// With a real key, any id outside ECB, CBC and CTR is refused as a parameter.
TEST_F(KeyCipher, AnAlgorithmOutsideTheThreeIsRefused) {
  const Bytes plain = oracle::pattern(16);
  for (uint32_t alg : {0u, 0x400u, 0x403u, 0x421u})
    EXPECT_EQ(jw(SAF_JwEncrypt, handle_, alg, 0, iv_.data(), plain).code, SAF_ERR_INVALID_PARAM) << alg;
}

// An 8-byte key makes both export families fail with SAF_ERR_FAIL rather than a parameter error.
TEST_F(KeyCipher, SmFourNeedsSixteenKeyBytes) {
  KEYHANDLE shortKey = keys_.make(oracle::pattern(8));
  const Bytes plain = oracle::pattern(16), factor(16, 1);
  EXPECT_EQ(jw(SAF_JwEncrypt, shortKey, SAF_ALG_SM4_ECB, 0, nullptr, plain).code, SAF_ERR_FAIL);
  uint8_t out[32];
  uint32_t outLen = sizeof out;
  // Mode 0x00 is ECB without padding, so 16 bytes are otherwise a valid call.
  EXPECT_EQ(SAF_DoEncrypt(shortKey, factor.data(), 0x00, plain.data(), 16, out, &outLen), SAF_ERR_FAIL);
  // A longer key gives SM4 its first 16 bytes.
  const Bytes longKey = oracle::pattern(48, 5);
  KEYHANDLE handle = keys_.make(longKey);
  // The oracle is handed all 48 bytes but SM4 reads only the first 16, matching the library's use
  // of the key.
  EXPECT_EQ(jw(SAF_JwEncrypt, handle, SAF_ALG_SM4_ECB, 0, nullptr, plain).out,
            oracle::sm4("SM4-ECB", longKey.data(), nullptr, 1, false, plain));
}

/* SAF_DoEncrypt / SAF_DoDecrypt: the key masked by the factor. */
TEST_F(KeyCipher, TheFactorMasksTheKeyAndTheModeByteChoosesChainingAndPadding) {
  const Bytes factor = oracle::pattern(16, 31);
  Bytes masked(16);
  // The effective key is key XOR factor, byte by byte; the oracle encrypts under it.
  for (size_t i = 0; i < 16; i++) masked[i] = key_[i] ^ factor[i];
  const Bytes p32 = oracle::pattern(32, 32), p20 = oracle::pattern(20, 33);
  struct Case {
    uint8_t mode;
    const Bytes *plain;
    SafResultCode code;
  } cases[] = {
      {0x00, &p32, SAF_OK},
      {0x01, &p20, SAF_OK},
      {0x10, &p32, SAF_OK},
      {0x11, &p20, SAF_OK},
      {0x12, &p20, SAF_OK},
      {0x1F, &p32, SAF_OK},
      {0x00, &p20, SAF_ERR_INVALID_PARAM},
      {0x21, &p20, SAF_ERR_INVALID_PARAM},
      {0xF1, &p32, SAF_ERR_INVALID_PARAM},
  };
  // The high nibble picks chaining, 0 for ECB and 1 for CBC; any higher nibble (0x21, 0xF1) is
  // refused. Any non-zero low nibble, including 0x12 and 0x1F, pads. Mode 0x00 with 20 bytes is
  // refused for a ragged length.
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "mode 0x" << std::hex << int{c.mode});
    Bytes out(c.plain->size() + 16, kUntouched);
    auto outLen = static_cast<uint32_t>(out.size());
    SafResultCode code = SAF_DoEncrypt(handle_, factor.data(), c.mode, c.plain->data(),
                                       static_cast<uint32_t>(c.plain->size()), out.data(), &outLen);
    ASSERT_EQ(code, c.code);
    if (code != SAF_OK) {
      EXPECT_EQ(out, Bytes(out.size(), kUntouched));
      continue;
    }
    out.resize(outLen);
    bool pad = (c.mode & 0x0F) != 0;
    // These exports take no IV, so CBC always runs from the fixed IV.
    EXPECT_EQ(out, oracle::sm4(c.mode >> 4 ? "SM4-CBC" : "SM4-ECB", masked.data(), saftest::fixedIv().data(), 1, pad,
                               *c.plain));
    // Decryption gets exactly the ciphertext length as room.
    Bytes back(out.size(), kUntouched);
    auto backLen = static_cast<uint32_t>(back.size());
    ASSERT_EQ(SAF_DoDecrypt(handle_, factor.data(), c.mode, out.data(), outLen, back.data(), &backLen), SAF_OK);
    back.resize(backLen);
    EXPECT_EQ(back, *c.plain);
  }
  // 35 bytes would hold the 32 bytes of padded output, yet they are refused: room must be inLen +
  // 16, which is 36.
  uint32_t small = 20 + 15;
  Bytes out(small);
  EXPECT_EQ(SAF_DoEncrypt(handle_, factor.data(), 0x11, p20.data(), 20, out.data(), &small), SAF_ERR_BUFFER_TOO_SMALL);
}

class KeyHmac : public ::testing::Test {
 protected:
  KeyHandles keys_;
  const Bytes key_ = oracle::pattern(16, 41);
  KEYHANDLE handle_ = keys_.make(key_);
};

// The message is the text followed by the decimal number, cut to 127 characters. For example, 200
// a's plus 5 leave 127 a's and drop the number, and 125 b's plus 1234 keep only "12". An empty
// text with 0 gives "0".
TEST_F(KeyHmac, CalcHmacTakesTheTextAndNumberCutTo127Characters) {
  const std::string a200(200, 'a'), b125(125, 'b');
  struct Case {
    std::string text;
    int32_t number;
    std::string message;
  } cases[] = {
      {"abc", 42, "abc42"}, {"x", -7, "x-7"}, {"", 0, "0"}, {a200, 5, std::string(127, 'a')}, {b125, 1234, b125 + "12"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    Bytes out(32);
    // A larger length than needed is accepted and rewritten to the 32 bytes produced.
    uint32_t outLen = 40;
    ASSERT_EQ(SAF_JwCalcHMAC(handle_, c.number, c.text.c_str(), out.data(), &outLen), SAF_OK);
    EXPECT_EQ(outLen, 32u);
    Bytes message(c.message.begin(), c.message.end());
    EXPECT_EQ(out, oracle::hmacSm3(key_, {message}));
  }
  Bytes out(32);
  uint32_t outLen = 31;
  EXPECT_EQ(SAF_JwCalcHMAC(handle_, 1, "abc", out.data(), &outLen), SAF_ERR_BUFFER_TOO_SMALL);
}

TEST_F(KeyHmac, Sm3HmacIsTakenUnderTheWholeKey) {
  const Bytes data = oracle::pattern(1024, 42);
  // 64 is SM3's block size. HMAC hashes longer keys first, so 65 and 256 show that the whole key
  // is used, not only 16 bytes.
  for (size_t n : {16u, 64u, 65u, 256u}) {
    const Bytes key = oracle::pattern(n, static_cast<uint32_t>(n));
    KEYHANDLE handle = keys_.make(key);
    Bytes out(32);
    uint32_t outLen = 32;
    ASSERT_EQ(SAF_JwSM3HMAC(handle, data.data(), static_cast<uint32_t>(data.size()), out.data(), &outLen), SAF_OK);
    EXPECT_EQ(out, oracle::hmacSm3(key, {data})) << n << "-byte key";
  }
  Bytes out(32);
  uint32_t outLen = 31;
  // 31 bytes of room for the 32-byte result are refused as a parameter.
  EXPECT_EQ(SAF_JwSM3HMAC(handle_, data.data(), 16, out.data(), &outLen), SAF_ERR_INVALID_PARAM);
}

/* The organisation keys live in the data directory, set here directly. */
class KeyExport : public ::testing::Test {
 protected:
  // saf_cfg is global; TearDown clears the data prefix again so later tests do not read this
  // directory.
  void SetUp() override { saftest::setText(saf_cfg.data_prefix, dir_.path()); }
  void TearDown() override { std::memset(saf_cfg.data_prefix, 0, sizeof saf_cfg.data_prefix); }

  void writeOrgKeys(const std::string &json, mode_t mode = 0600) {
    std::string file = dir_ / "org_keys.json";
    saftest::writeFile(file, json);
    // An ASSERT failure returns only from this helper, so the calling test goes on.
    ASSERT_EQ(chmod(file.c_str(), mode), 0);
  }

  kelvo_test::TempDir dir_;
  KeyHandles keys_;
};

constexpr char kOrg[] = "ORG0000000000001";

TEST_F(KeyExport, SessionKeyIsWrappedUnderItsOrganisationsKey) {
  const Bytes orgKey = oracle::pattern(16, 51);
  // Another organisation's entry comes first, so the lookup must select by name.
  writeOrgKeys(std::string("{\"ORG0000000000002\": \"") + std::string(32, '0') + "\", \"" + kOrg + "\": \"" +
               oracle::toHex(orgKey) + "\"}");
  // A 16-byte key wraps into one block, a 20-byte key into two.
  for (size_t n : {16u, 20u}) {
    SCOPED_TRACE(n);
    const Bytes key = oracle::pattern(n, 52);
    KEYHANDLE handle = keys_.make(key);
    Bytes out(32, kUntouched), digest(32);
    ASSERT_EQ(SAF_JwExportSessionKey(handle, kOrg, out.data(), digest.data()), SAF_OK);
    // Zero-padded to whole blocks, no padding block.
    size_t wrapped = (n + 15) / 16 * 16;
    // The oracle's direction argument is 0 here, against 1 in the encryptions above, so the
    // wrapped bytes are turned back; they must equal the key zero-extended.
    EXPECT_EQ(oracle::sm4("SM4-ECB", orgKey.data(), nullptr, 0, false,
                          Bytes(out.begin(), out.begin() + static_cast<long>(wrapped))),
              zeroExtended(key));
    // Only the wrapped length is written: 16 bytes stay untouched for the 16-byte key, none for
    // the 20-byte one.
    EXPECT_EQ(Bytes(out.begin() + static_cast<long>(wrapped), out.end()), Bytes(32 - wrapped, kUntouched));
    // The digest is SM3 of the key as stored, without the zero fill.
    EXPECT_EQ(digest, oracle::sm3(key));
  }
}

// Missing file or entry, a differently cased name, 31 digits, a non-hex digit, a number value,
// broken JSON, and a file readable by others each end in SAF_ERR_FAIL with both outputs left
// untouched.
TEST_F(KeyExport, NoUsableOrganisationKeyGivesGetKeyFail) {
  KEYHANDLE handle = keys_.make(oracle::pattern(16));
  const std::string good = oracle::toHex(oracle::pattern(16, 53));
  struct Case {
    const char *name;
    std::string json;  // empty: no file
    mode_t mode;
  } cases[] = {
      {"no file", "", 0600},
      {"no entry for the organisation", "{\"ORG0000000000002\": \"" + good + "\"}", 0600},
      {"the organisation in another case", "{\"org0000000000001\": \"" + good + "\"}", 0600},
      {"31 digits", std::string("{\"") + kOrg + "\": \"" + good.substr(1) + "\"}", 0600},
      {"a character that is no digit", std::string("{\"") + kOrg + "\": \"x" + good.substr(1) + "\"}", 0600},
      {"a number", std::string("{\"") + kOrg + "\": 1}", 0600},
      {"not JSON", "{", 0600},
      {"readable by others", std::string("{\"") + kOrg + "\": \"" + good + "\"}", 0644},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's file; std::filesystem::remove on an absent file returns false
    // without throwing.
    std::filesystem::remove(dir_ / "org_keys.json");
    if (!c.json.empty()) writeOrgKeys(c.json, c.mode);
    Bytes out(16, kUntouched), digest(32, kUntouched);
    EXPECT_EQ(SAF_JwExportSessionKey(handle, kOrg, out.data(), digest.data()), SAF_ERR_FAIL);
    EXPECT_EQ(out, Bytes(16, kUntouched));
    EXPECT_EQ(digest, Bytes(32, kUntouched));
  }
}

TEST_F(KeyExport, CipherKeyIsSm2EncryptedToThePublicKey) {
  sm2oracle::KeyPair pair = sm2oracle::generate();
  JwPubKey pub;
  // The pair's raw public key is 64 bytes: x, then y.
  std::memcpy(pub.x, pair.pub.data(), 32);
  std::memcpy(pub.y, pair.pub.data() + 32, 32);
  for (size_t n : {16u, 256u}) {
    SCOPED_TRACE(n);
    const Bytes key = oracle::pattern(n, 61);
    KEYHANDLE handle = keys_.make(key);
    Bytes out(n + 97, kUntouched);
    uint32_t outLen = static_cast<uint32_t>(n + 96);
    // An n-byte key needs n + 97 bytes. One byte less is refused, and nothing is written.
    EXPECT_EQ(SAF_JwExportCipherKey(handle, &pub, out.data(), &outLen), SAF_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(out, Bytes(n + 97, kUntouched));
    outLen = static_cast<uint32_t>(n + 97);
    ASSERT_EQ(SAF_JwExportCipherKey(handle, &pub, out.data(), &outLen), SAF_OK);
    EXPECT_EQ(outLen, n + 97);
    Bytes plain;
    // The raw output is converted to DER before OpenSSL decrypts it with the private key.
    ASSERT_TRUE(sm2oracle::decrypt(pair.pkey.get(), sm2oracle::toDer(out), &plain));
    EXPECT_EQ(plain, key);
  }
  // Points that are no public key are refused before any arithmetic.
  KEYHANDLE handle = keys_.make(oracle::pattern(16));
  JwPubKey yZero = pub;
  std::memset(yZero.y, 0, sizeof yZero.y);
  JwPubKey origin = {};
  // 113 bytes is the 16-byte key plus 97, so only the point can cause the failure.
  for (const JwPubKey *bad : {&yZero, &origin}) {
    Bytes out(113, kUntouched);
    uint32_t outLen = 113;
    EXPECT_EQ(SAF_JwExportCipherKey(handle, bad, out.data(), &outLen), SAF_ERR_FAIL);
  }
}

}  // namespace
