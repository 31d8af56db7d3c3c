/*
 * Turns 16 random bytes into a version 4 UUID and writes it as hexadecimal text, dashed 8-4-4-4-12
 * or as 32 plain digits, in the case the form asks for.
 */
#include "Uuid.h"

#include <openssl/rand.h>

#include <cstdint>

namespace orbelin {

std::optional<std::string> newUuidText(UuidForm form) {
  uint8_t bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return std::nullopt;
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // the RFC 4122 variant
  const char* digits = form.upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (size_t i = 0; i < sizeof bytes; ++i) {
    // Dashes go before bytes 4, 6, 8 and 10.
    if (form.dashes && (i == 4 || i == 6 || i == 8 || i == 10)) text += '-';
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 0x0F];
  }
  return text;
}

}  // namespace orbelin
