#include "Utils.h"

#include <cstdio>
#include <cstring>

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isLabelChar(char c) { return isDigit(c) || isLetter(c) || c == '-'; }

// Four octets "a.b.c.d" (1 to 3 digits, at most 255, no leading zero)
// starting at p. True when all four were read; *stop is then the character
// after the fourth. False for anything else, which the caller then tries as
// a host name.
bool scanDottedQuad(const char *p, const char **stop) {
  for (int octets = 1;; octets++) {
    const char *start = p;
    int value = 0;
    while (isDigit(*p) && p - start < 3) value = value * 10 + (*p++ - '0');
    const long digits = p - start;
    if (digits == 0 || isDigit(*p) || value > 255 || (digits > 1 && *start == '0')) return false;
    if (octets == 4) {
      *stop = p;
      return true;
    }
    if (*p != '.') return false;
    p++;
  }
}

// Labels of letters, digits and "-" separated by "." starting at p: each
// 1 to 63 characters, none beginning or ending with "-", the last not all
// digits, at most 253 characters in all. True when such a name ends at a
// ":", with *colon pointing at it.
bool scanHostName(const char *p, const char **colon) {
  const char *host = p;
  for (;;) {
    const char *label = p;
    bool allDigits = true;
    for (; isLabelChar(*p); p++)
      if (!isDigit(*p)) allDigits = false;
    const long n = p - label;
    if (n == 0 || n > 63 || label[0] == '-' || p[-1] == '-') return false;
    if (*p == '.') {
      p++;
      continue;
    }
    if (allDigits || p - host > 253 || *p != ':') return false;
    *colon = p;
    return true;
  }
}

// One or more digits to the end of the text, 1..65535 (leading zeros
// allowed).
bool checkPort(const char *p) {
  if (*p == '\0') return false;
  long value = 0;
  for (; *p != '\0'; p++) {
    if (!isDigit(*p)) return false;
    value = value * 10 + (*p - '0');
    if (value >= 65536) return false;
  }
  return value >= 1;
}

int hexValue(char c) {
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return c < ':' ? c - '0' : c - 'A' + 10;
}

}  // namespace

bool CheckIpAddress(const char *url) {
  if (url == nullptr) return false;
  const char *host;
  if (std::strncmp(url, "http://", 7) == 0) {
    host = url + 7;
  } else if (std::strncmp(url, "https://", 8) == 0) {
    host = url + 8;
  } else {
    return false;
  }
  const char *stop = nullptr;
  if (scanDottedQuad(host, &stop)) return *stop == ':' && checkPort(stop + 1);
  return scanHostName(host, &stop) && checkPort(stop + 1);
}

int HexStrToByte(const char *hex, u8 *out, int n) {
  if (n <= 0) return 0;
  for (int i = 0; i + 1 < n; i += 2)
    out[i / 2] =
        static_cast<u8>((static_cast<unsigned>(hexValue(hex[i])) << 4) | static_cast<unsigned>(hexValue(hex[i + 1])));
  return n / 2;
}

int memcpy_s(void *dst, u32 dstSize, const void *src, u32 count) {
  if (count > dstSize) return 22;
  if (count > 0) std::memcpy(dst, src, count);
  return 0;
}

int strcpy_s(char *dst, u32 dstSize, const char *src) { return std::snprintf(dst, dstSize, "%s", src); }
