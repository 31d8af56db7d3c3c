/*
 * Converts between byte buffers and their hex and base64 texts, and joins buffers. Base64 goes
 * through OpenSSL's block routines; the decoder's input is checked here first, because that
 * routine alone accepts more than well-formed text.
 */
#include "bytes.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <stdexcept>

namespace kelvo::local_services {

// OPENSSL_cleanse is used rather than memset so that the wipe CleansingAllocator does on each
// freed buffer is not dropped by the optimiser.
void Bytes_cleanse(void* p, std::size_t n) noexcept { OPENSSL_cleanse(p, n); }

Bytes Bytes_join(std::initializer_list<ByteView> pieces) {
  std::size_t total = 0;
  for (ByteView piece : pieces) total += piece.size();
  Bytes out;
  // Reserving the summed size gives one allocation, so no partly filled buffer is freed and
  // cleansed while the pieces are appended.
  out.reserve(total);
  for (ByteView piece : pieces) out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

void Bytes_appendLe32(Bytes& out, std::uint32_t value) {
  // Lowest byte first: 0x01020304 appends 04 03 02 01.
  for (int i = 0; i < 4; i++) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::string Hex_encode(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

namespace {

int _hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool _isBase64Letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

std::optional<Bytes> Hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); i++) {
    // Each pair gives one byte, high digit first: "a5" and "A5" both give 0xa5, and any non-hex
    // character rejects the whole text.
    int high = _hexValue(text[2 * i]), low = _hexValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return out;
}

std::string Base64_encode(ByteView bytes) {
  // The limit keeps the input length, and the encoded length of about four thirds of it, within
  // the int that EVP_EncodeBlock takes and returns.
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX / 2)) throw std::length_error("base64 of more than 1 GiB");
  std::string text(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(), static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(n));
  return text;
}

std::optional<Bytes> Base64_decode(std::string_view text) {
  // EVP_DecodeBlock skips white space and keeps the padding as zero bytes;
  // the text is therefore checked here first and the padding cut after.
  if (text.size() % 4 != 0 || text.size() > static_cast<std::size_t>(INT32_MAX / 2)) return std::nullopt;
  // At most two trailing '=' are counted and skipped by the alphabet check, so an '=' anywhere
  // else fails it: "QQ==" has padding 2, while "====" counts two and then fails on its first
  // character.
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') padding++;
  for (std::size_t i = 0; i + padding < text.size(); i++)
    if (!_isBase64Letter(text[i])) return std::nullopt;
  Bytes out(text.size() / 4 * 3);
  int n =
      EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  // Each 4 characters decode to 3 bytes, padding included, so "QQ==" gives 3 here and the resize
  // below cuts the 2 padding zeros, leaving 1.
  if (n < 0 || static_cast<std::size_t>(n) != out.size()) return std::nullopt;
  out.resize(out.size() - padding);
  return out;
}

}  // namespace kelvo::local_services
