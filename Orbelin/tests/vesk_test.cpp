// Tests of the Vesk container: layout, limits, names, the MAC chain and
// failure behaviour, with a real SM4-CBC (PKCS#7) as the handed-in cipher.
#include "Vesk.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "MemoryStream.h"
#include "Sm4TestCipher.h"

namespace orbelin {
namespace {

using testing::MemoryStream;
using testing::TripwireError;
using Bytes = std::vector<uint8_t>;

// Seals random plaintexts with Vesk::seal through in-memory streams and the SM4 test cipher, walks
// the output with records() to check record tags and frame sizes, then opens it again with
// Vesk::unseal. Builder writes containers byte by byte from the layout, with its own HMAC-SHA256
// chain, so that wrong order, lengths, names and key frames carry valid MACs and reach the
// reader's later checks. Other groups cover the header's ids, checkName, bit flips, frame lengths
// refused before their bodies are read, the handed-in cipher, and the file helpers. kFileId is
// valid UUID text, used wherever the file id is not under test.
const char* const kFileId = "3f2a9c1e-7b4d-4e8a-9f00-0123456789ab";
const char* const kKeyId = "key-0001";

// An empty vector skips RAND_bytes; any other size is filled with random bytes, so each run seals
// different plaintext.
Bytes randomData(size_t n) {
  Bytes b(n);
  if (n) RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

// Seals plain into a fresh in-memory container and returns its bytes; chunk is handed to the
// source stream, and the boundaries test varies it to change how reads are split.
Bytes sealBytes(const Bytes& plain, const Sm4TestCipher& c, std::string_view name = "report.pdf",
                std::string_view keyId = kKeyId, size_t chunk = SIZE_MAX) {
  MemoryStream src(plain, chunk), dst;
  Vesk::seal(src, dst, name, keyId, kFileId, c.encryptor());
  return dst.bytes();
}

// One record of a container as the layout defines it.
struct Record {
  // 'N' (0x4E) for the name, 'D' (0x44) for data or 'E' (0x45) for the end, as tags() turns them
  // into text.
  uint8_t tag;
  size_t frameSize;  // 0 for the end record
  size_t end;        // offset just past its MAC
};

// Walks a container's records without checking anything but the layout.
std::vector<Record> records(const Bytes& c) {
  // Byte 21 holds the key id length: it follows 5 bytes of magic and version and 16 bytes of file
  // id, so the key id starts at offset 22.
  size_t keyIdLen = c.at(21);
  size_t at = 22 + keyIdLen;
  auto be32 = [&](size_t o) {
    return size_t{c.at(o)} << 24 | size_t{c.at(o + 1)} << 16 | size_t{c.at(o + 2)} << 8 | c.at(o + 3);
  };
  // Skips the key frame, a 4-byte big-endian length and its body; no MAC follows the header, so
  // the first record starts right after it.
  at += 4 + be32(at);
  std::vector<Record> out;
  while (at < c.size()) {
    Record r{c[at], 0, 0};
    at += 1;
    // The end record is only its tag and MAC; every other record has a length-prefixed frame
    // between them.
    if (r.tag != 0x45) {
      r.frameSize = be32(at);
      at += 4 + r.frameSize;
    }
    // Every record ends with a 32-byte HMAC-SHA256.
    at += 32;
    r.end = at;
    out.push_back(r);
  }
  return out;
}

// Turns the tags into text such as "NDDE" so a whole layout compares as one string.
std::string tags(const std::vector<Record>& rs) {
  std::string s;
  for (auto& r : rs) s.push_back(static_cast<char>(r.tag));
  return s;
}

// Writes containers from parts, with correct MACs, so that the reader's
// checks of order, lengths and contents can be reached past the MAC check.
// It is written from the layout alone, apart from the code under test.
class Builder {
 public:
  // Each builder draws its own random 32-byte MAC key; header() places it inside the encrypted key
  // frame, where a reader can recover it to check the chain.
  explicit Builder(const Sm4TestCipher& c) : cipher_(c) { RAND_bytes(key_.data(), 32); }

  // Writes 'VESK' and version 1, the file id bytes 00, 11, ..., FF, the key id with its length
  // byte, and the key frame. lengthByte replaces only the length byte and leaves the 8 real key id
  // bytes in place; keyPlainSize cuts or pads with 0xAA the 48-byte key plaintext of 16 random
  // bytes plus the key, so 47 drops the key's last byte and 49 adds one pad byte.
  Builder& header(std::optional<uint8_t> lengthByte = std::nullopt, size_t keyPlainSize = 48) {
    const uint8_t magic[] = {'V', 'E', 'S', 'K', 1};
    out_.assign(magic, magic + 5);
    for (int i = 0; i < 16; ++i) out_.push_back(static_cast<uint8_t>(i * 0x11));
    std::string keyId = kKeyId;
    out_.push_back(lengthByte.value_or(static_cast<uint8_t>(keyId.size())));
    out_.insert(out_.end(), keyId.begin(), keyId.end());
    Bytes plain = randomData(16);
    plain.insert(plain.end(), key_.begin(), key_.end());
    plain.resize(keyPlainSize, 0xAA);
    appendFrame(out_, cipher_.encrypt(plain));
    // The header's MAC is never written; it only seeds the chain, so changing any header byte
    // changes every record's MAC.
    mac_ = hmac(out_);
    return *this;
  }
  // Puts 16 random bytes before the payload and encrypts the result into the frame body.
  Builder& record(uint8_t tag, const Bytes& payload) {
    Bytes plain = randomData(16);
    plain.insert(plain.end(), payload.begin(), payload.end());
    return rawRecord(tag, cipher_.encrypt(plain));
  }
  // Takes the frame body as given, so a test can place any bytes or length there.
  Builder& rawRecord(uint8_t tag, const Bytes& frameBody) {
    Bytes rec{tag};
    appendFrame(rec, frameBody);
    return chain(rec);
  }
  // The end record has no frame, only the tag 0x45 and its MAC.
  Builder& end() { return chain(Bytes{0x45}); }
  Builder& named(const std::string& n = "a.txt") { return record(0x4E, Bytes(n.begin(), n.end())); }
  const Bytes& bytes() const { return out_; }

 private:
  // Writes the body's size as 4 big-endian bytes ahead of the body.
  static void appendFrame(Bytes& to, const Bytes& body) {
    uint32_t n = static_cast<uint32_t>(body.size());
    const uint8_t len[] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
    to.insert(to.end(), len, len + 4);
    to.insert(to.end(), body.begin(), body.end());
  }
  std::array<uint8_t, 32> hmac(const Bytes& data) const {
    std::array<uint8_t, 32> m{};
    unsigned len = 0;
    HMAC(EVP_sha256(), key_.data(), 32, data.data(), data.size(), m.data(), &len);
    return m;
  }
  // Each record's MAC is HMAC-SHA256 over the previous MAC followed by the record's tag, length
  // and body, so dropping, reordering or repeating a record breaks every later MAC.
  Builder& chain(const Bytes& rec) {
    Bytes in(mac_.begin(), mac_.end());
    in.insert(in.end(), rec.begin(), rec.end());
    mac_ = hmac(in);
    out_.insert(out_.end(), rec.begin(), rec.end());
    out_.insert(out_.end(), mac_.begin(), mac_.end());
    return *this;
  }

  const Sm4TestCipher& cipher_;
  std::array<uint8_t, 32> key_{};
  std::array<uint8_t, 32> mac_{};
  Bytes out_;
};

class VeskTest : public ::testing::Test {
 protected:
  // Opens container with the test cipher, stores whatever reached the output stream in out, and
  // returns the stored name; exceptions pass through to the caller.
  std::string unsealInto(const Bytes& container, Bytes& out) {
    MemoryStream src(container), dst;
    std::string name = Vesk::unseal(src, dst, cipher.decryptor());
    out = dst.bytes();
    return name;
  }
  // Only Vesk::FormatError counts as a refusal here; any other exception fails the expectation.
  void expectRefused(const Bytes& container) {
    MemoryStream src(container), dst;
    EXPECT_THROW(Vesk::unseal(src, dst, cipher.decryptor()), Vesk::FormatError);
  }

  Sm4TestCipher cipher;
};

// --- round trips and record boundaries --------------------------------------

TEST_F(VeskTest, RoundTripsAndSplitsIntoFullChunks) {
  struct Case {
    size_t size;
    std::string layout;  // record tags in order
    std::vector<size_t> frames;
  };
  // A data record holds up to 32768 plaintext bytes; its frame is 16 random bytes plus the chunk,
  // padded by PKCS#7 to the next multiple of 16 with at least one pad byte. So 1 byte gives 17 →
  // 32, a full chunk 32784 → 32800, the final 100 bytes 116 → 128, and the name "report.pdf" 16 +
  // 10 = 26 → 32. An empty plaintext has no data record at all.
  const Case cases[] = {
      {0, "NE", {32}},
      {1, "NDE", {32, 32}},
      {32768, "NDE", {32, 32800}},
      {32769, "NDDE", {32, 32800, 32}},
      {3 * 32768 + 100, "NDDDDE", {32, 32800, 32800, 32800, 128}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    Bytes plain = randomData(c.size);
    Bytes sealed = sealBytes(plain, cipher);
    auto rs = records(sealed);
    EXPECT_EQ(tags(rs), c.layout);
    for (size_t i = 0; i < c.frames.size(); ++i) EXPECT_EQ(rs[i].frameSize, c.frames[i]);
    // The last record must end exactly at the end of the container, leaving no bytes over.
    EXPECT_EQ(rs.back().end, sealed.size());
    Bytes opened;
    EXPECT_EQ(unsealInto(sealed, opened), "report.pdf");
    EXPECT_EQ(opened, plain);
  }
}

TEST_F(VeskTest, RecordBoundariesDoNotDependOnHowTheSourceSplitsReads) {
  Bytes plain = randomData(70000);
  // Reads shorter than a chunk, down to one byte at a time, must still fill each record to 32768
  // bytes before it is sealed.
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}, size_t{32767}}) {
    SCOPED_TRACE(chunk);
    auto rs = records(sealBytes(plain, cipher, "a.bin", kKeyId, chunk));
    ASSERT_EQ(tags(rs), "NDDDE");
    EXPECT_EQ(rs[1].frameSize, 32800u);
    EXPECT_EQ(rs[2].frameSize, 32800u);
    // 70000 = 2 × 32768 + 4464; 16 + 4464 = 4480 is already a multiple of 16, so PKCS#7 adds a
    // full block and the frame is 4496.
    EXPECT_EQ(rs[3].frameSize, 16u * ((16 + 70000 - 65536) / 16 + 1));
  }
}

TEST_F(VeskTest, SealingTwiceGivesDifferentContainersOfTheSamePlaintext) {
  Bytes plain = randomData(1000);
  Bytes a = sealBytes(plain, cipher), b = sealBytes(plain, cipher);
  EXPECT_EQ(a.size(), b.size());
  // The sizes match, but the random prefixes make the two containers differ.
  EXPECT_NE(a, b);
  Bytes pa, pb;
  unsealInto(a, pa);
  unsealInto(b, pb);
  EXPECT_EQ(pa, plain);
  EXPECT_EQ(pb, plain);
}

TEST_F(VeskTest, ContainerWrittenFromTheLayoutAloneOpens) {
  Bytes chunk = randomData(32768), tail = randomData(5);
  // One full 32768-byte chunk then a 5-byte tail, the same split seal makes for this plaintext.
  Bytes c = Builder(cipher).header().named("x.txt").record(0x44, chunk).record(0x44, tail).end().bytes();
  Bytes out;
  EXPECT_EQ(unsealInto(c, out), "x.txt");
  chunk.insert(chunk.end(), tail.begin(), tail.end());
  EXPECT_EQ(out, chunk);
}

// --- header, key id and file id ----------------------------------------------

TEST_F(VeskTest, KeyIdLimits) {
  struct Case {
    std::string keyId;
    bool ok;
  };
  // A key id is 1 to 128 bytes of printable ASCII without space: "!~" holds the lowest and highest
  // accepted bytes, 0x21 and 0x7E, while space, DEL and non-ASCII bytes are refused.
  const Case cases[] = {
      {std::string(128, 'k'), true},
      {std::string(129, 'k'), false},
      {"", false},
      {"key 1", false},
      {"clé", false},
      {"key\x7f", false},
      {"!~", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keyId);
    MemoryStream src(Bytes{1, 2, 3}), dst;
    if (c.ok) {
      Vesk::seal(src, dst, "a", c.keyId, kFileId, cipher.encryptor());
      MemoryStream in(dst.bytes());
      // header() returns the file id first and the key id second.
      EXPECT_EQ(Vesk::header(in).second, c.keyId);
    } else {
      EXPECT_THROW(Vesk::seal(src, dst, "a", c.keyId, kFileId, cipher.encryptor()), Vesk::FormatError);
    }
  }
}

TEST_F(VeskTest, FileIdMustBeUuidText) {
  // Refused: empty, no hyphens, one hex digit short, an underscore in place of a hyphen, and a
  // letter that is not hex.
  for (const char* id : {"", "3f2a9c1e7b4d4e8a9f000123456789ab", "3f2a9c1e-7b4d-4e8a-9f00-0123456789a",
                         "3f2a9c1e-7b4d-4e8a-9f00_0123456789ab", "3f2a9c1g-7b4d-4e8a-9f00-0123456789ab"}) {
    SCOPED_TRACE(id);
    MemoryStream src, dst;
    EXPECT_THROW(Vesk::seal(src, dst, "a", kKeyId, id, cipher.encryptor()), Vesk::FormatError);
  }
  MemoryStream src, dst;
  // Upper-case hex is accepted, and header() reports the same id in lower case.
  Vesk::seal(src, dst, "a", kKeyId, "3F2A9C1E-7B4D-4E8A-9F00-0123456789AB", cipher.encryptor());
  MemoryStream in(dst.bytes());
  EXPECT_EQ(Vesk::header(in).first, "3f2a9c1e-7b4d-4e8a-9f00-0123456789ab");
}

TEST_F(VeskTest, HeaderReportsFileIdAndKeyId) {
  Bytes c = Builder(cipher).header().named().end().bytes();
  MemoryStream in(c);
  auto [fileId, keyId] = Vesk::header(in);
  // Builder's file id bytes i * 0x11 for i = 0..15 are 00, 11, ..., FF, shown as lower-case hex in
  // 8-4-4-4-12 groups.
  EXPECT_EQ(fileId, "00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(keyId, kKeyId);
}

TEST_F(VeskTest, HeaderRefusesBadMagicLengthByteAndShortInput) {
  Bytes good = Builder(cipher).header().named().end().bytes();
  std::vector<Bytes> bad;
  // Flipping bit 0x20 in each of the five magic and version bytes turns 'V' into 'v' and version 1
  // into 0x21.
  for (size_t i = 0; i < 5; ++i) {
    Bytes b = good;
    b[i] ^= 0x20;
    bad.push_back(b);
  }
  // Length bytes 0 and 129 fall outside the 1 to 128 key id range even though 8 valid key id bytes
  // follow.
  bad.push_back(Builder(cipher).header(uint8_t{0}).bytes());
  bad.push_back(Builder(cipher).header(uint8_t{129}).bytes());
  // Cut at 25 bytes, three bytes into the 8-byte key id that starts at offset 22.
  bad.push_back(Bytes(good.begin(), good.begin() + 25));
  for (const auto& b : bad) {
    MemoryStream in(b);
    EXPECT_THROW(Vesk::header(in), Vesk::FormatError);
    // unseal must refuse the same inputs, so it applies the same header checks.
    expectRefused(b);
  }
}

// --- names -------------------------------------------------------------------

TEST(VeskNames, Rules) {
  struct Case {
    std::string name;
    bool ok;
  };
  const Case cases[] = {
      {"report.pdf", true},
      {"a.", false},
      {"a ", false},
      {"x<y", false},
      {"a\tb", false},
      {std::string(255, 'n'), true},
      {std::string(256, 'n'), false},
      {"", false},
      {"CON", false},
      {"con.txt", false},
      {"Con .tar.gz", false},
      {"lpt9", false},
      {"COM10", true},
      {"CONSOLE", true},
      {"NUL_1", true},
      {"a\x7f", true},
      {"报告.docx", true},
      {"\xe6\x8a\xa5", true},
      {"a:b", false},
      {"a\"b", false},
      {"a/b", false},
      {"a\\b", false},
      {"a|b", false},
      {"a?b", false},
      {"a*b", false},
      {"a>b", false},
      // not UTF-8: overlong forms, surrogates, above U+10FFFF, truncated
      {"\xc0\xaf", false},
      {"\xe0\x80\xaf", false},
      {"\xed\xa0\x80", false},
      {"\xf4\x90\x80\x80", false},
      {"\xe6\x8a", false},
      {"\x80", false},
      {"\xf8\x88\x80\x80\x80", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An accepted name comes back from checkName unchanged.
    if (c.ok)
      EXPECT_EQ(Vesk::checkName(c.name), c.name);
    else
      EXPECT_THROW(Vesk::checkName(c.name), Vesk::FormatError);
  }
  // 85 three-byte characters are 255 bytes, one more is 258.
  std::string cjk;
  for (int i = 0; i < 85; ++i) cjk += "报";
  EXPECT_EQ(Vesk::checkName(cjk), cjk);
  EXPECT_THROW(Vesk::checkName(cjk + "报"), Vesk::FormatError);
}

TEST_F(VeskTest, SealRefusesInvalidNamesAndUnsealChecksTheStoredName) {
  MemoryStream src, dst;
  // A refused name stops seal before it writes anything, so the destination stays empty.
  EXPECT_THROW(Vesk::seal(src, dst, "\xed\xa0\x80.txt", kKeyId, kFileId, cipher.encryptor()), Vesk::FormatError);
  EXPECT_TRUE(dst.bytes().empty());
  // These containers carry valid MACs, so the refusal comes from unseal checking the decrypted
  // name by the same rules.
  expectRefused(Builder(cipher).header().named("CON").end().bytes());
  expectRefused(Builder(cipher).header().named("\xc0\xaf").end().bytes());
}

// --- integrity -----------------------------------------------------------------

TEST_F(VeskTest, EveryFlippedBitIsDetectedAndNothingAfterItIsWritten) {
  Bytes plain = randomData(300);
  Bytes sealed = sealBytes(plain, cipher, "n.txt");
  // A small container keeps the loop short, since it runs one unseal per byte.
  ASSERT_LT(sealed.size(), 2048u);
  auto rs = records(sealed);
  ASSERT_EQ(tags(rs), "NDE");
  for (size_t off = 0; off < sealed.size(); ++off) {
    Bytes bad = sealed;
    // The flipped bit cycles through all eight positions as the offset grows.
    bad[off] ^= static_cast<uint8_t>(1u << (off % 8));
    MemoryStream src(bad), dst;
    bool failed = false;
    try {
      Vesk::unseal(src, dst, cipher.decryptor());
    } catch (const Vesk::FormatError&) {
      failed = true;
    } catch (const std::runtime_error&) {
      failed = true;  // the cipher's own error (bad padding)
    }
    ASSERT_TRUE(failed) << "offset " << off;
    // Only the data record, and only when it ends before the damage.
    Bytes expected = off >= rs[1].end ? plain : Bytes{};
    ASSERT_EQ(dst.bytes(), expected) << "offset " << off;
  }
}

TEST_F(VeskTest, RecordOrderAndTrailingBytes) {
  Bytes d = randomData(10);
  struct Case {
    const char* what;
    Bytes container;
  };
  // A single byte after a complete end record must be refused.
  Bytes trailing = Builder(cipher).header().named().end().bytes();
  trailing.push_back(0);
  // The 47-, 49- and 32-byte key plaintexts still encrypt to well-formed frames, so these are
  // refused for the decrypted size, not the 48 expected; an empty data payload is refused in the
  // same way.
  const Case cases[] = {
      {"byte after the end record", trailing},
      {"second name record", Builder(cipher).header().named().named().end().bytes()},
      {"data before the name", Builder(cipher).header().record(0x44, d).named().end().bytes()},
      {"end before the name", Builder(cipher).header().end().bytes()},
      {"unknown tag", Builder(cipher).header().named().record(0x46, d).end().bytes()},
      {"missing end record", Builder(cipher).header().named().record(0x44, d).bytes()},
      {"empty data payload", Builder(cipher).header().named().record(0x44, {}).end().bytes()},
      {"key frame of 47 bytes", Builder(cipher).header(std::nullopt, 47).named().end().bytes()},
      {"key frame of 49 bytes", Builder(cipher).header(std::nullopt, 49).named().end().bytes()},
      {"key frame of 32 bytes", Builder(cipher).header(std::nullopt, 32).named().end().bytes()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expectRefused(c.container);
  }
}

TEST_F(VeskTest, FrameLengthsAreCheckedBeforeTheBodyIsRead) {
  struct Case {
    uint8_t tag;  // 0 for the key frame
    uint32_t length;
  };
  // With a 48-byte key plaintext the key frame is 64 bytes, so 0, 8, 17 and 80 are wrong. A name
  // of at most 255 bytes gives at most 16 + 255 = 271 → 272, so 304 is too long. A data frame
  // holds at most 32800, so 32816 and 0x7FFFFFF0 exceed it, and 0, 8 and 17 are not multiples of
  // 16 of at least one block.
  const Case cases[] = {{0, 0},     {0, 8},      {0, 17},   {0, 80},    {0x4E, 0},     {0x4E, 8},
                        {0x4E, 17}, {0x4E, 304}, {0x44, 0}, {0x44, 17}, {0x44, 32816}, {0x44, 0x7FFFFFF0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.tag) << " " << c.length);
    Bytes prefix;
    if (c.tag == 0) {
      Bytes full = Builder(cipher).header().bytes();
      // For the key frame the prefix ends right after the key id, at 22 + 8 = 30 bytes.
      prefix.assign(full.begin(), full.begin() + 22 + std::string(kKeyId).size());
    } else {
      Builder b(cipher);
      b.header();
      // A data record is only reached after a valid name record.
      if (c.tag == 0x44) b.named();
      prefix = b.bytes();
      prefix.push_back(c.tag);
    }
    const uint8_t len[] = {uint8_t(c.length >> 24), uint8_t(c.length >> 16), uint8_t(c.length >> 8), uint8_t(c.length)};
    prefix.insert(prefix.end(), len, len + 4);
    size_t bodyAt = prefix.size();
    // The filler bytes give the body something to read if the reader tried.
    prefix.resize(prefix.size() + 64, 0x5A);
    MemoryStream src(prefix), dst;
    // The tripwire sits at the body's first byte; the case passes only if FormatError comes out,
    // which shows the length was judged from its 4 bytes alone.
    src.tripwire = bodyAt;
    EXPECT_THROW(Vesk::unseal(src, dst, cipher.decryptor()), Vesk::FormatError);
  }
}

// --- the handed-in cipher --------------------------------------------------------

struct CipherFailure : std::exception {};

TEST_F(VeskTest, CipherErrorsPassThroughAndBadCipherLengthsAreRefused) {
  MemoryStream src(randomData(10)), dst;
  Vesk::Cipher failing = [](std::span<const uint8_t>) -> Bytes { throw CipherFailure(); };
  // The cipher's own exception type reaches the caller unchanged rather than being turned into a
  // FormatError.
  EXPECT_THROW(Vesk::seal(src, dst, "a", kKeyId, kFileId, failing), CipherFailure);

  Bytes sealed = sealBytes(randomData(10), cipher);
  MemoryStream in(sealed), out;
  // Unsealing passes the same exception through.
  EXPECT_THROW(Vesk::unseal(in, out, failing), CipherFailure);

  // Lengths that cannot be a cipher of 16 + n bytes are refused.
  for (size_t extra : {size_t{0}, size_t{15}, size_t{64 + 48}}) {
    SCOPED_TRACE(extra);
    // seal refuses an empty cipher text, and ones 15 or 112 bytes longer than their input.
    Vesk::Cipher odd = [&](std::span<const uint8_t> p) { return extra == 0 ? Bytes{} : Bytes(p.size() + extra, 0); };
    MemoryStream s(randomData(3)), d;
    EXPECT_THROW(Vesk::seal(s, d, "a", kKeyId, kFileId, odd), Vesk::FormatError);
  }
}

TEST_F(VeskTest, PlaintextsHandedToTheCipherStartWithFreshRandomBytes) {
  std::vector<Bytes> prefixes;
  Vesk::Cipher recording = [&](std::span<const uint8_t> p) {
    // Keeps each plaintext's first 16 bytes, the random prefix, then hands it to the real cipher.
    prefixes.emplace_back(p.begin(), p.begin() + 16);
    return cipher.encrypt(p);
  };
  // 40000 bytes are one full 32768-byte chunk and a 7232-byte tail.
  MemoryStream src(randomData(40000)), dst;
  Vesk::seal(src, dst, "a", kKeyId, kFileId, recording);
  ASSERT_EQ(prefixes.size(), 4u);  // key, name, two chunks
  for (size_t i = 0; i < prefixes.size(); ++i)
    for (size_t j = i + 1; j < prefixes.size(); ++j) EXPECT_NE(prefixes[i], prefixes[j]);
}

// The buffer that carries plaintexts to the cipher is reused from record to
// record; a shorter record must not find the previous chunk's bytes after its
// own, which shows the buffer was wiped after each encryption.
TEST_F(VeskTest, PlaintextOfOneRecordIsWipedBeforeTheNext) {
  const uint8_t* previous = nullptr;
  size_t previousSize = 0;
  bool checked = false;
  size_t leftovers = 0;
  Vesk::Cipher inspecting = [&](std::span<const uint8_t> p) {
    // Bytes past the end are compared with zero only when the next plaintext starts at the same
    // address and is shorter; checked records that this case came up at least once.
    if (previous == p.data() && previousSize > p.size()) {
      for (size_t i = p.size(); i < previousSize; ++i) leftovers += previous[i] != 0;
      checked = true;
    }
    previous = p.data();
    previousSize = p.size();
    return cipher.encrypt(p);
  };
  // The 0xC3 fill makes any leftover byte nonzero, and the size gives a full chunk followed by a
  // 100-byte one.
  Bytes plain(32768 + 100, 0xC3);
  MemoryStream src(plain), dst;
  Vesk::seal(src, dst, "a", kKeyId, kFileId, inspecting);
  EXPECT_TRUE(checked);
  EXPECT_EQ(leftovers, 0u);
}

// --- files: isPackage and sha256Hex -------------------------------------------

class VeskFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own directory, named by process id and test name, so concurrent runs
    // share no files.
    dir = std::filesystem::temp_directory_path() / ("vesk-test-" + std::to_string(::getpid()) + "-" +
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string file(const std::string& name, const std::string& content) {
    auto p = dir / name;
    // The temporary ofstream flushes and closes at the end of the statement, before the path is
    // returned.
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  std::filesystem::path dir;
};

TEST_F(VeskFiles, IsPackage) {
  // The .vesk extension counts in any letter case, even for a missing file.
  EXPECT_TRUE(Vesk::isPackage((dir / "notes.VESK").string()));  // no such file
  // With the extension, content without the magic still counts.
  EXPECT_TRUE(Vesk::isPackage(file("plain.vesk", "hello")));
  // Without the extension, the file must start with 'VESK' and version 1; 4 bytes or version 2 are
  // not enough.
  EXPECT_TRUE(Vesk::isPackage(file("sealed.txt", std::string("VESK\x01rest", 9))));
  EXPECT_TRUE(Vesk::isPackage(file("noext", std::string("VESK\x01", 5))));
  EXPECT_FALSE(Vesk::isPackage(file("short.txt", "VESK")));
  EXPECT_FALSE(Vesk::isPackage(file("v2.txt", std::string("VESK\x02", 5))));
  EXPECT_FALSE(Vesk::isPackage((dir / "missing.txt").string()));
  EXPECT_FALSE(Vesk::isPackage(dir.string()));  // a directory cannot be read
  // A path below a missing "a.vesk" directory has no extension of its own and cannot be opened.
  EXPECT_FALSE(Vesk::isPackage((dir / "a.vesk" / "b").string()));
}

TEST_F(VeskFiles, Sha256Hex) {
  // The SHA-256 digests of "abc" and of empty input are the standard test vectors.
  EXPECT_EQ(Vesk::sha256Hex(file("abc", "abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Vesk::sha256Hex(file("empty", "")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // A 200000-byte file is checked against OpenSSL's one-shot digest of the same bytes.
  Bytes big = randomData(200000);
  unsigned char d[32];
  SHA256(big.data(), big.size(), d);
  char hex[65];
  // Lower-case hex, two digits per byte; a size of 3 leaves room for the terminator that the next
  // digits overwrite.
  for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
  EXPECT_EQ(Vesk::sha256Hex(file("big", std::string(big.begin(), big.end()))), hex);
  EXPECT_THROW(Vesk::sha256Hex((dir / "missing").string()), StreamError);
}

TEST_F(VeskFiles, SealsAndOpensThroughFileStreams) {
  Bytes plain = randomData(100000);
  std::string src = file("in.bin", std::string(plain.begin(), plain.end()));
  Sm4TestCipher cipher;
  {
    FileStream in = FileStream::openRead(src);
    FileStream out = FileStream::createNew((dir / "c.vesk").string());
    Vesk::seal(in, out, "in.bin", kKeyId, kFileId, cipher.encryptor());
    // The container is closed before it is read back.
    out.close();
  }
  // createNew refuses an existing path rather than overwriting it.
  EXPECT_THROW(FileStream::createNew((dir / "c.vesk").string()), StreamError);
  FileStream in = FileStream::openRead((dir / "c.vesk").string());
  FileStream out = FileStream::createNew((dir / "out.bin").string());
  EXPECT_EQ(Vesk::unseal(in, out, cipher.decryptor()), "in.bin");
  out.close();
  // Comparing digests checks the opened file against the source byte for byte.
  EXPECT_EQ(Vesk::sha256Hex((dir / "out.bin").string()), Vesk::sha256Hex(src));
}

}  // namespace
}  // namespace orbelin
