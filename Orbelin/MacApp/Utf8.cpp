#include "Utf8.h"

#include <cstdint>

namespace orbelin {
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD

// The length of the well-formed sequence that starts text (not empty), or 0
// with subpart set to the length of its maximal ill-formed subpart (at
// least 1): the bytes that could still have begun a well-formed sequence.
size_t wellFormed(std::string_view text, size_t& subpart) noexcept {
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return 1;
  size_t length;
  unsigned low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead == 0xE0) {
    length = 3, low = 0xA0;  // no overlong form
  } else if (lead == 0xED) {
    length = 3, high = 0x9F;  // no surrogate
  } else if (lead >= 0xE1 && lead <= 0xEF) {
    length = 3;
  } else if (lead == 0xF0) {
    length = 4, low = 0x90;
  } else if (lead == 0xF4) {
    length = 4, high = 0x8F;  // nothing above U+10FFFF
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    length = 4;
  } else {
    subpart = 1;
    return 0;
  }
  size_t taken = 1;
  for (; taken < length && taken < text.size(); ++taken) {
    const auto next = static_cast<unsigned char>(text[taken]);
    if (next < (taken == 1 ? low : 0x80) || next > (taken == 1 ? high : 0xBF)) break;
  }
  if (taken == length) return length;
  subpart = taken;
  return 0;
}

uint32_t decode(std::string_view sequence) noexcept {
  const auto lead = static_cast<unsigned char>(sequence[0]);
  if (sequence.size() == 1) return lead;
  uint32_t value = lead & (0x7F >> sequence.size());
  for (size_t i = 1; i < sequence.size(); ++i) {
    value = value << 6 | (static_cast<unsigned char>(sequence[i]) & 0x3F);
  }
  return value;
}

bool isWhiteSpace(uint32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Whether text is exactly one well-formed sequence, of a white-space
// character.
bool whiteSequence(std::string_view text) noexcept {
  size_t subpart = 0;
  return !text.empty() && wellFormed(text, subpart) == text.size() && isWhiteSpace(decode(text));
}

}  // namespace

bool Utf8::valid(std::string_view bytes) noexcept {
  size_t subpart = 0;
  for (size_t at = 0; at < bytes.size();) {
    size_t length = wellFormed(bytes.substr(at), subpart);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

std::string Utf8::lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  size_t subpart = 0;
  for (size_t at = 0; at < bytes.size();) {
    if (size_t length = wellFormed(bytes.substr(at), subpart)) {
      text.append(bytes.substr(at, length));
      at += length;
    } else {
      text.append(replacement);
      at += subpart;
    }
  }
  return text;
}

std::string_view Utf8::trim(std::string_view text) noexcept {
  size_t subpart = 0;
  while (!text.empty()) {
    size_t length = wellFormed(text, subpart);
    if (length == 0 || !isWhiteSpace(decode(text.substr(0, length)))) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    // The last sequence starts at most 3 bytes before the end, at a byte
    // that is not a continuation byte.
    size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    if (!whiteSequence(text.substr(start))) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

}  // namespace orbelin
