/*
 * The two IVs of the settings (saf_settings.h) as the bytes the ciphers
 * take, converted at compile time: a setting that is not 32 hex digits
 * does not build.
 */
#ifndef KELVO_SAF_TOOL_IV_SETTINGS_H
#define KELVO_SAF_TOOL_IV_SETTINGS_H

#include <array>
#include <cstddef>
#include <cstdint>

#include "saf_settings.h"

using SafIv = std::array<uint8_t, 16>;

namespace saf_detail {

consteval uint8_t hexDigit(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  throw "an IV setting holds a character that is not a hex digit";
}

consteval SafIv ivFromHex(const char (&hex)[33]) {
  SafIv iv{};
  for (size_t i = 0; i < iv.size(); i++)
    iv[i] = static_cast<uint8_t>(hexDigit(hex[2 * i]) << 4 | hexDigit(hex[2 * i + 1]));
  return iv;
}

}  // namespace saf_detail

/* The IV of every SM4-CBC or counter-mode operation given no IV, or an IV
 * whose first byte is 0. */
inline constexpr SafIv kSafFixedIv = saf_detail::ivFromHex(KELVO_SAF_FIXED_IV_HEX);

/* The IV of the login MAC and of the MAC records. */
inline constexpr SafIv kSafCalMacIv = saf_detail::ivFromHex(KELVO_CALMAC_IV_HEX);

#endif
