/*
 * Reads and writes the sealed container: magic bytes, the 16-byte file id, a length byte and the
 * key id, then a frame with a random file key wrapped by the caller's cipher, then tagged records.
 * Each record body is the caller's cipher over a fresh random prefix plus payload, followed by an
 * HMAC-SHA256 under the file key that is chained over the previous MAC, and the first MAC covers
 * the header. seal writes the name, data and end records in that order; unseal demands that order
 * and checks each MAC before it decrypts.
 */
#include "Vesk.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "kelvo/ossl.h"
#include "kelvo/secret.h"

namespace orbelin {
namespace {

// Record tags: one name record, then any number of data records, then one end record that carries
// only its MAC.
constexpr uint8_t tagName = 0x4E;
constexpr uint8_t tagData = 0x44;
constexpr uint8_t tagEnd = 0x45;

// The HMAC implementation is fetched once; fetching is a provider look-up
// that would otherwise run for every record.
EVP_MAC* hmacAlgorithm() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

void putBigEndian32(uint8_t* out, uint32_t v) {
  out[0] = static_cast<uint8_t>(v >> 24);
  out[1] = static_cast<uint8_t>(v >> 16);
  out[2] = static_cast<uint8_t>(v >> 8);
  out[3] = static_cast<uint8_t>(v);
}

uint32_t getBigEndian32(const uint8_t* in) {
  return (uint32_t{in[0]} << 24) | (uint32_t{in[1]} << 16) | (uint32_t{in[2]} << 8) | in[3];
}

// Two lower-case digits a byte.
std::string hexText(std::span<const uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * bytes.size());
  for (uint8_t b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 0x0F];
  }
  return text;
}

// A hexadecimal digit of either case, or -1.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The UUID's 32 hexadecimal digits in groups of 8-4-4-4-12, separated by "-".
constexpr size_t uuidDashes[] = {8, 13, 18, 23};

// Needs exactly 36 characters, with dashes at 8, 13, 18 and 23 and hexadecimal digits of either
// case everywhere else; the 32 digits become 16 bytes, high digit first.
std::array<uint8_t, 16> parseUuid(std::string_view text) {
  if (text.size() != 36) throw Vesk::FormatError();
  std::string digits;
  for (size_t i = 0; i < text.size(); ++i) {
    bool dash = std::find(std::begin(uuidDashes), std::end(uuidDashes), i) != std::end(uuidDashes);
    if (dash != (text[i] == '-')) throw Vesk::FormatError();
    if (!dash) digits.push_back(text[i]);
  }
  std::array<uint8_t, 16> out{};
  for (size_t i = 0; i < out.size(); ++i) {
    int high = hexValue(digits[2 * i]), low = hexValue(digits[2 * i + 1]);
    if (high < 0 || low < 0) throw Vesk::FormatError();
    out[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return out;
}

// Inserting in ascending order puts each dash at its final index: after the dash at 8, index 13
// lies past 8 digits, that dash and 4 more digits. The output is always lower case.
std::string formatUuid(const std::array<uint8_t, 16>& id) {
  std::string out = hexText(id);
  for (size_t dash : uuidDashes) out.insert(dash, 1, '-');
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Names

// Accepts only well-formed UTF-8: no overlong forms, no surrogates, nothing
// above U+10FFFF. Control characters are left to checkName's own rule.
void Vesk::checkUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    unsigned c = *p;
    size_t n;
    uint32_t cp, min;
    if (c < 0x80) {
      ++p;
      continue;
    }
    // The lead byte fixes n continuation bytes, its own payload bits and the smallest code point
    // this length may carry; a stray continuation byte or a lead of 0xF8 and above reaches the
    // else.
    if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
      min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
      min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
      min = 0x10000;
    } else
      throw FormatError();
    // p still points at the lead byte, so n continuation bytes need end - p of at least n + 1.
    if (static_cast<size_t>(end - p) <= n) throw FormatError();
    for (size_t k = 1; k <= n; ++k) {
      if ((p[k] & 0xC0) != 0x80) throw FormatError();
      cp = cp << 6 | (p[k] & 0x3F);
    }
    // C0 80 decodes to 0, below min (overlong); ED A0 80 decodes to 0xD800, a surrogate; F4 90 80
    // 80 decodes to 0x110000; each throws.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) throw FormatError();
    p += n + 1;
  }
}

std::string Vesk::checkName(std::string_view name) {
  if (name.empty() || name.size() > 255) throw FormatError();
  checkUtf8(name);
  if (name.back() == '.' || name.back() == ' ') throw FormatError();
  if (name.find_first_of("<>:\"/\\|?*") != std::string_view::npos) throw FormatError();
  // In valid UTF-8 every byte below 0x20 is the scalar itself.
  for (unsigned char c : name)
    if (c < 0x20) throw FormatError();

  // The reserved-name test takes the part before the first dot, with trailing spaces dropped and
  // ASCII letters upper-cased: "con .txt" gives "CON" and is refused, while "COM10" and
  // "console.txt" pass.
  std::string first(name.substr(0, name.find('.')));
  while (!first.empty() && first.back() == ' ') first.pop_back();
  for (char& c : first)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  static constexpr std::string_view reserved[] = {"CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4",
                                                  "COM5", "COM6", "COM7", "COM8", "COM9", "LPT1", "LPT2", "LPT3",
                                                  "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
  if (std::find(std::begin(reserved), std::end(reserved), first) != std::end(reserved)) throw FormatError();
  return std::string(name);
}

void Vesk::checkKeyId(std::string_view keyId) {
  // 1 to 128 bytes of printable ASCII without space, so the length fits the header's single length
  // byte.
  if (keyId.empty() || keyId.size() > 128) throw FormatError();
  for (unsigned char c : keyId)
    if (c < 0x21 || c > 0x7E) throw FormatError();
}

// ---------------------------------------------------------------------------
// Primitives

void Vesk::randomBytes(std::span<uint8_t> into) {
  if (RAND_bytes(into.data(), static_cast<int>(into.size())) != 1) throw FormatError();
}

std::array<uint8_t, Vesk::macSize> Vesk::hmacSHA256(std::span<const uint8_t> key,
                                                    std::initializer_list<std::span<const uint8_t>> data) {
  kelvo::ossl::MacCtx ctx(hmacAlgorithm() ? EVP_MAC_CTX_new(hmacAlgorithm()) : nullptr);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  if (!ctx || EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1)
    throw std::runtime_error("HMAC-SHA256 unavailable");
  // Parts are fed in order, so the result is the MAC of their concatenation, which the record
  // chain relies on.
  for (auto part : data)
    if (EVP_MAC_update(ctx.get(), part.data(), part.size()) != 1) throw std::runtime_error("HMAC-SHA256 failed");
  std::array<uint8_t, macSize> mac{};
  size_t len = 0;
  if (EVP_MAC_final(ctx.get(), mac.data(), &len, mac.size()) != 1 || len != mac.size())
    throw std::runtime_error("HMAC-SHA256 failed");
  return mac;
}

bool Vesk::constantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) noexcept {
  // Unequal sizes return at once; equal-sized inputs are compared in full with no early exit, so
  // timing does not show where they differ.
  if (a.size() != b.size()) return false;
  uint8_t diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

// ---------------------------------------------------------------------------
// Frames and the header

void Vesk::take(ByteStream& source, std::span<uint8_t> into) {
  // A stream may return short reads; a read of zero before the span is full means a truncated
  // container and throws FormatError.
  while (!into.empty()) {
    size_t n = source.read(into);
    if (n == 0) throw FormatError();
    into = into.subspan(n);
  }
}

// Appends the frame's length field and body to record. The length is checked
// before a byte of the body is read, so a corrupt length never allocates.
void Vesk::readFrame(ByteStream& source, size_t maximum, std::vector<uint8_t>& record) {
  uint8_t field[4];
  take(source, field);
  uint32_t n = getBigEndian32(field);
  // A body is whole 16-byte blocks, at least one: a field of 00 00 00 20 gives 32 and passes,
  // while 0, 24 or anything above maximum throws.
  if (n % 16 != 0 || n < 16 || n > maximum) throw FormatError();
  size_t at = record.size();
  // The length field stays in record because the record's MAC covers it as well.
  record.insert(record.end(), field, field + 4);
  record.resize(at + 4 + n);
  take(source, std::span(record).subspan(at + 4));
}

std::vector<uint8_t> Vesk::frame(std::span<const uint8_t> body) {
  std::vector<uint8_t> out(4 + body.size());
  putBigEndian32(out.data(), static_cast<uint32_t>(body.size()));
  std::copy(body.begin(), body.end(), out.begin() + 4);
  return out;
}

std::vector<uint8_t> Vesk::head(const Header& h) {
  // Room for the key frame that follows, so that appending it moves nothing.
  const size_t size = magic.size() + h.fileId.size() + 1 + h.keyId.size();
  std::vector<uint8_t> out;
  out.reserve(size + 4 + keyFrameLimit);
  out.resize(size);
  auto at = std::copy(magic.begin(), magic.end(), out.begin());
  at = std::copy(h.fileId.begin(), h.fileId.end(), at);
  *at++ = static_cast<uint8_t>(h.keyId.size());
  std::copy(h.keyId.begin(), h.keyId.end(), at);
  return out;
}

std::vector<uint8_t> Vesk::head(std::string_view fileId, std::string_view keyId) {
  // A malformed file id text or key id throws here, before seal has written anything.
  checkKeyId(keyId);
  return head(Header{parseUuid(fileId), std::string(keyId)});
}

Vesk::Header Vesk::readHeader(ByteStream& source) {
  std::array<uint8_t, magic.size()> start{};
  take(source, start);
  if (!constantTimeEqual(start, magic)) throw FormatError();
  Header h{};
  take(source, h.fileId);
  uint8_t len = 0;
  take(source, std::span(&len, 1));
  if (len < 1 || len > 128) throw FormatError();
  h.keyId.resize(len);
  take(source, std::span(reinterpret_cast<uint8_t*>(h.keyId.data()), len));
  checkKeyId(h.keyId);
  return h;
}

std::pair<std::string, std::string> Vesk::header(ByteStream& source) {
  Header h = readHeader(source);
  return {formatUuid(h.fileId), std::move(h.keyId)};
}

// Encrypts 16 fresh random bytes followed by the payload, which the caller has
// placed at plain[16..16+payloadSize). The plaintext is zeroed afterwards,
// whether or not the encryption succeeded.
std::vector<uint8_t> Vesk::protect(const Cipher& encrypt, std::span<uint8_t> plain, size_t payloadSize) {
  // Only the first prefixSize + payloadSize bytes are encrypted and wiped, so a short name that
  // follows the key sends just its own length.
  auto used = plain.first(prefixSize + payloadSize);
  kelvo::WipeOnExit wipeUsed(used);
  randomBytes(used.first(prefixSize));
  std::vector<uint8_t> cipher = encrypt(used);
  // The cipher output must be whole 16-byte blocks, at least one and at most 32 bytes over the
  // payload: for 100 payload bytes, a multiple of 16 from 16 to 128, which readFrame then accepts.
  if (cipher.size() < 16 || cipher.size() > payloadSize + 32 || cipher.size() % 16 != 0) throw FormatError();
  return cipher;
}

// ---------------------------------------------------------------------------
// Seal and unseal

void Vesk::seal(ByteStream& source, ByteStream& destination, std::string_view fileName, std::string_view keyId,
                std::string_view fileId, const Cipher& encrypt) {
  std::string name = checkName(fileName);

  // One buffer holds every plaintext handed to encrypt: the random prefix,
  // then the payload. It is zeroed after each use and when sealing ends.
  std::vector<uint8_t> plain(prefixSize + blockSize);
  kelvo::WipeOnExit wipePlain(plain);
  std::array<uint8_t, fileKeySize> key{};
  kelvo::WipeOnExit wipeKey(key);
  // The file key is stored only wrapped by encrypt in the key frame, and it keys only the HMAC
  // chain; record bodies are encrypted by encrypt itself.
  randomBytes(key);

  std::vector<uint8_t> out = head(fileId, keyId);
  std::copy(key.begin(), key.end(), plain.begin() + prefixSize);
  std::vector<uint8_t> keyCipher = protect(encrypt, plain, key.size());
  std::vector<uint8_t> keyFrame = frame(keyCipher);
  out.insert(out.end(), keyFrame.begin(), keyFrame.end());
  // Header and key frame go out in one write, and the chain starts with the HMAC of exactly these
  // bytes, which unseal rebuilds from the parsed header.
  destination.write(out);
  auto mac = hmacSHA256(key, {out});

  // Writes one record (tag, frame of cipher) followed by its chained MAC.
  auto emit = [&](uint8_t tag, std::span<const uint8_t> cipher) {
    // resize reuses the buffer's first five bytes as the record head: the tag, then the cipher's
    // length as the length field.
    out.resize(5);
    out[0] = tag;
    putBigEndian32(out.data() + 1, static_cast<uint32_t>(cipher.size()));
    out.insert(out.end(), cipher.begin(), cipher.end());
    // The MAC covers the previous MAC, then tag, length and body, which binds each record to
    // everything before it.
    mac = hmacSHA256(key, {mac, out});
    out.insert(out.end(), mac.begin(), mac.end());
    destination.write(out);
  };

  std::copy(name.begin(), name.end(), plain.begin() + prefixSize);
  emit(tagName, protect(encrypt, plain, name.size()));

  // Every chunk but the last is full: reads are repeated until the chunk is
  // full or the source ends, so record boundaries never depend on how the
  // source splits its reads.
  for (;;) {
    size_t filled = 0;
    while (filled < blockSize) {
      size_t n = source.read(std::span(plain).subspan(prefixSize + filled, blockSize - filled));
      if (n == 0) break;
      filled += n;
    }
    // An empty source gives no data record; a source of exactly one full chunk gives one record
    // and then stops here on the next pass, so no empty record is written. 2 × blockSize + 5 bytes
    // give three data records.
    if (filled == 0) break;
    emit(tagData, protect(encrypt, plain, filled));
    if (filled < blockSize) break;
  }

  // The end record has no frame; its MAC chains over the tag alone, as unseal computes it.
  mac = hmacSHA256(key, {mac, std::span(&tagEnd, 1)});
  out.assign(1, tagEnd);
  out.insert(out.end(), mac.begin(), mac.end());
  destination.write(out);
}

std::string Vesk::unseal(ByteStream& source, ByteStream& destination, const Cipher& decrypt) {
  Header h = readHeader(source);
  // Rebuilt from the parsed fields, these are the very bytes read, so the first record's MAC
  // authenticates them.
  std::vector<uint8_t> record = head(h);
  const size_t bodyAt = record.size() + 4;
  readFrame(source, keyFrameLimit, record);

  std::array<uint8_t, fileKeySize> key{};
  kelvo::WipeOnExit wipeKey(key);
  {
    std::vector<uint8_t> keyPlain = decrypt(std::span(record).subspan(bodyAt));
    kelvo::WipeOnExit wipeKeyPlain(keyPlain);
    // The wrapped key must decrypt to the prefix plus exactly fileKeySize bytes; the prefix is
    // dropped.
    if (keyPlain.size() != prefixSize + fileKeySize) throw FormatError();
    std::copy(keyPlain.begin() + prefixSize, keyPlain.end(), key.begin());
  }
  // Nothing is verified yet: the header is covered by the first record's MAC.
  auto mac = hmacSHA256(key, {record});

  std::string name;
  bool haveName = false;
  std::array<uint8_t, macSize> stored{};
  for (;;) {
    uint8_t tag = 0;
    take(source, std::span(&tag, 1));
    // The first record must be the name, and after it only data or end, so a missing name or a
    // second name record is refused.
    if (haveName ? (tag != tagData && tag != tagEnd) : tag != tagName) throw FormatError();

    record.assign(1, tag);
    if (tag != tagEnd) readFrame(source, tag == tagName ? nameFrameLimit : dataFrameLimit, record);

    // The MAC is checked before the record's body is decrypted.
    auto expected = hmacSHA256(key, {mac, record});
    take(source, stored);
    if (!constantTimeEqual(stored, expected)) throw FormatError();
    mac = expected;

    if (tag == tagEnd) {
      uint8_t extra = 0;
      size_t n = 0;
      try {
        n = source.read(std::span(&extra, 1));
      } catch (...) {
        n = 0;  // a failing read here counts as the end of the file
      }
      if (n != 0 || !haveName) throw FormatError();
      return name;
    }

    std::vector<uint8_t> plain = decrypt(std::span(record).subspan(5));
    kelvo::WipeOnExit wipePlain(plain);
    // Each decrypted body must hold the prefix plus 1 to blockSize bytes, so empty chunks are
    // refused.
    if (plain.size() < prefixSize + 1 || plain.size() > prefixSize + blockSize) throw FormatError();
    auto payload = std::span(plain).subspan(prefixSize);
    if (tag == tagName) {
      name = checkName({reinterpret_cast<const char*>(payload.data()), payload.size()});
      haveName = true;
    } else {
      // Chunks are written as their records verify, so when a later record fails the earlier ones
      // are already in destination, and the output must be discarded on any throw.
      destination.write(payload);
    }
  }
}

bool Vesk::isPackage(const std::string& path) noexcept {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  // The dot must follow the last slash: "/a.vesk/file" is not matched by name, while "x.VESK" is,
  // since ASCII letters are lower-cased.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    std::string ext = path.substr(dot + 1);
    for (char& c : ext)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (ext == "vesk") return true;
  }
  // Otherwise the first magic.size() bytes decide; a file that cannot be opened, is too short or
  // fails to read gives false.
  try {
    FileStream file = FileStream::openRead(path);
    std::array<uint8_t, magic.size()> start{};
    size_t got = 0;
    try {
      while (got < start.size()) {
        size_t n = file.read(std::span(start).subspan(got));
        if (n == 0) break;
        got += n;
      }
    } catch (...) {
      got = 0;
    }
    try {
      file.close();
    } catch (...) {
    }
    return got == start.size() && std::equal(start.begin(), start.end(), magic.begin());
  } catch (...) {
    return false;
  }
}

std::string Vesk::sha256Hex(const std::string& path) {
  FileStream file = FileStream::openRead(path);  // closed by its destructor on failure
  kelvo::ossl::MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 unavailable");
  std::vector<uint8_t> buffer(65536);
  for (;;) {
    size_t n = file.read(buffer);
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buffer.data(), n) != 1) throw std::runtime_error("SHA-256 failed");
  }
  try {
    file.close();
  } catch (...) {
  }
  unsigned char digest[32];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) throw std::runtime_error("SHA-256 failed");
  return hexText(std::span(digest, len));
}

}  // namespace orbelin
