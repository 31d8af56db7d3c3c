/* base64, hexadecimal text, single bits, byte order and integer rounding. */
#include "mox/common/util/bytes.h"

#include <cstring>

namespace {

// Index v gives the character for sextet v; encode only indexes it with values 0 to 63.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

/* Value of a base64 character, -1 outside the alphabet. */
int sextet(char c) {
  // The inverse of kAlphabet: for example 'T' gives 19, 'a' gives 26 and '/' gives 63.
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Either letter case is accepted.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/* The 4096-byte staging buffer of the streaming conversions. */
class SinkBuffer {
 public:
  SinkBuffer(Base64Sink sink, void *context) : sink_(sink), context_(context) {}

  /* False once the sink asked to stop. */
  bool put(uint8_t byte) {
    // Once 4096 bytes are held they are sent and the count is reset; a sink result of 0 stops the
    // conversion.
    buffer_[count_++] = byte;
    if (count_ < sizeof buffer_) return true;
    last_ = sink_(context_, buffer_, count_);
    count_ = 0;
    return last_ != 0;
  }

  // Sends whatever remains, possibly zero bytes, and returns the sink's result as the conversion's
  // result.
  uint64_t finish() { return sink_(context_, buffer_, count_); }

 private:
  Base64Sink sink_;
  void *context_;
  uint8_t buffer_[4096];
  uint64_t count_ = 0;
  // Result of the last full-buffer send, read only by put.
  uint64_t last_ = 0;
};

/* Decodes `text` into bytes passed to `emit` (a byte as the second, third and
 * fourth character of a group complete it). False for a bad length, a
 * character outside the alphabet, a '=' that is not one of at most two at
 * the end, or when emit refuses. */
template <typename Emit>
bool decode(const char *text, uint64_t n, Emit emit) {
  // Empty text passes with nothing emitted.
  if (n % 4 != 0) return false;
  /* Up to two trailing '=' are padding; any other '=' is refused below. */
  uint64_t data = n;
  while (data > 0 && n - data < 2 && text[data - 1] == '=') data--;
  // acc keeps the bits of the current character not yet emitted. Tracing "TWE=": data is 3; T=19;
  // W=22 emits (19<<2)|(22>>4)=77; E=4 emits ((22&15)<<4)|(4>>2)=97.
  uint32_t acc = 0;
  for (uint64_t i = 0; i < data; i++) {
    int v = sextet(text[i]);
    if (v < 0) return false;
    switch (i % 4) {
      case 0: acc = static_cast<uint32_t>(v); break;
      case 1:
        if (!emit(static_cast<uint8_t>((acc << 2) | (v >> 4)))) return false;
        acc = v & 0x0F;
        break;
      case 2:
        if (!emit(static_cast<uint8_t>((acc << 4) | (v >> 2)))) return false;
        acc = v & 0x03;
        break;
      default:
        if (!emit(static_cast<uint8_t>((acc << 6) | v))) return false;
        break;
    }
  }
  return true;
}

/* Encodes into characters passed to `emit`, with '=' padding. */
template <typename Emit>
bool encode(const uint8_t *data, uint64_t n, Emit emit) {
  uint64_t i = 0;
  // Each full 3-byte group becomes four characters. For example, bytes 77, 97, 0 make v=0x4D6100,
  // which splits into sextets 19, 22, 4, 0.
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    if (!emit(kAlphabet[v >> 18]) || !emit(kAlphabet[(v >> 12) & 63]) || !emit(kAlphabet[(v >> 6) & 63]) ||
        !emit(kAlphabet[v & 63]))
      return false;
  }
  // One byte left gives two characters and two '='; two bytes left give three characters and one
  // '='. So 77, 97 becomes "TWE=".
  if (n - i == 1) {
    uint32_t v = uint32_t{data[i]} << 16;
    return emit(kAlphabet[v >> 18]) && emit(kAlphabet[(v >> 12) & 63]) && emit('=') && emit('=');
  }
  if (n - i == 2) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
    return emit(kAlphabet[v >> 18]) && emit(kAlphabet[(v >> 12) & 63]) && emit(kAlphabet[(v >> 6) & 63]) && emit('=');
  }
  return true;
}

template <typename T>
void toBytes(T value, uint8_t *out, int big) {
  for (size_t i = 0; i < sizeof(T); i++) {
    // A nonzero big puts the most significant byte first: 0x01020304 becomes 01 02 03 04, and with
    // big 0 it becomes 04 03 02 01.
    size_t shift = 8 * (big ? sizeof(T) - 1 - i : i);
    out[i] = static_cast<uint8_t>(value >> shift);
  }
}

template <typename T>
T fromBytes(const uint8_t *bytes, int big) {
  T value = 0;
  for (size_t i = 0; i < sizeof(T); i++) {
    size_t shift = 8 * (big ? sizeof(T) - 1 - i : i);
    // Each byte is cast to T before shifting, so shifts of up to 56 bits act on a 64-bit value.
    value |= static_cast<T>(static_cast<T>(bytes[i]) << shift);
  }
  return value;
}

// Also true for 0, so both callers test b == 0 first.
bool isPowerOfTwo(uint64_t b) { return (b & (b - 1)) == 0; }

}  // namespace

// out needs 4 * ceil(n / 3) + 1 bytes, the last for the terminator; the returned length excludes
// the terminator.
uint64_t base64_encode(const uint8_t *data, uint64_t n, char *out) {
  uint64_t length = 0;
  encode(data, n, [&](char c) {
    out[length++] = c;
    return true;
  });
  out[length] = '\0';
  return length;
}

// Returns 0 both for failure and for empty text. Bytes decoded before a failure stay written in
// out.
uint64_t base64_decode(const char *text, uint64_t n, uint8_t *out) {
  uint64_t length = 0;
  bool ok = decode(text, n, [&](uint8_t b) {
    out[length++] = b;
    return true;
  });
  return ok ? length : 0;
}

uint64_t base64_encode2(const uint8_t *data, uint64_t n, Base64Sink sink, void *context) {
  SinkBuffer buffer(sink, context);
  // Returns 0 when the sink stops the stream midway; otherwise returns the final flush's result.
  if (!encode(data, n, [&](char c) { return buffer.put(static_cast<uint8_t>(c)); })) return 0;
  return buffer.finish();
}

uint64_t base64_decode2(const char *text, uint64_t n, Base64Sink sink, void *context) {
  SinkBuffer buffer(sink, context);
  if (!decode(text, n, [&](uint8_t b) { return buffer.put(b); })) return 0;
  return buffer.finish();
}

// Writes exactly 2n lowercase digits and no terminator.
void byte2hex(const uint8_t *data, uint64_t n, char *out) {
  static const char kDigits[] = "0123456789abcdef";
  for (uint64_t i = 0; i < n; i++) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0F];
  }
}

uint64_t hex2byte(const char *text, uint64_t n, uint8_t *out) {
  // Odd or too-short text, or any non-hex digit, gives 0. Bytes before a bad pair are already
  // written.
  if (n < 2 || n % 2 != 0) return 0;
  for (uint64_t i = 0; i < n; i += 2) {
    int hi = hexDigit(text[i]);
    int lo = hexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return 0;
    out[i / 2] = static_cast<uint8_t>((hi << 4) | lo);
  }
  return n / 2;
}

uint8_t Bit8_set(uint8_t value, uint32_t bit, int on) {
  // bit is taken modulo the width: Bit8_set(0, 9, 1) sets bit 1 and returns 2.
  uint8_t mask = static_cast<uint8_t>(1u << (bit % 8));
  return on ? (value | mask) : (value & ~mask);
}
uint16_t Bit16_set(uint16_t value, uint32_t bit, int on) {
  uint16_t mask = static_cast<uint16_t>(1u << (bit % 16));
  return on ? (value | mask) : (value & ~mask);
}
uint32_t Bit32_set(uint32_t value, uint32_t bit, int on) {
  uint32_t mask = UINT32_C(1) << (bit % 32);
  return on ? (value | mask) : (value & ~mask);
}
uint64_t Bit64_set(uint64_t value, uint32_t bit, int on) {
  uint64_t mask = UINT64_C(1) << (bit % 64);
  return on ? (value | mask) : (value & ~mask);
}
// The bit index wraps the same way; the result is 0 or 1.
int Bit8_isSet(uint8_t value, uint32_t bit) { return (value >> (bit % 8)) & 1; }
int Bit16_isSet(uint16_t value, uint32_t bit) { return (value >> (bit % 16)) & 1; }
int Bit32_isSet(uint32_t value, uint32_t bit) { return (value >> (bit % 32)) & 1; }
int Bit64_isSet(uint64_t value, uint32_t bit) { return static_cast<int>((value >> (bit % 64)) & 1); }

void int2byte(uint32_t value, uint8_t *out, int big) { toBytes(value, out, big); }
uint32_t byte2int(const uint8_t *bytes, int big) { return fromBytes<uint32_t>(bytes, big); }
void short2byte(uint16_t value, uint8_t *out, int big) { toBytes(value, out, big); }
// The 16 bits are read unsigned and then viewed as signed, so bytes FF FE read big-endian give -2.
int16_t byte2short(const uint8_t *bytes, int big) { return static_cast<int16_t>(fromBytes<uint16_t>(bytes, big)); }
void long2byte(uint64_t value, uint8_t *out, int big) { toBytes(value, out, big); }
uint64_t byte2long(const uint8_t *bytes, int big) { return fromBytes<uint64_t>(bytes, big); }

void float2byte(float value, uint8_t *out, int big) {
  uint32_t bits;
  // The float's bit pattern is copied rather than its value converted, so byte2float restores it
  // exactly.
  memcpy(&bits, &value, sizeof bits);
  toBytes(bits, out, big);
}
float byte2float(const uint8_t *bytes, int big) {
  uint32_t bits = fromBytes<uint32_t>(bytes, big);
  float value;
  memcpy(&value, &bits, sizeof value);
  return value;
}
void double2byte(double value, uint8_t *out, int big) {
  uint64_t bits;
  memcpy(&bits, &value, sizeof bits);
  toBytes(bits, out, big);
}
double byte2double(const uint8_t *bytes, int big) {
  uint64_t bits = fromBytes<uint64_t>(bytes, big);
  double value;
  memcpy(&value, &bits, sizeof value);
  return value;
}

/* 0 also when the multiple would not fit in 64 bits. */
uint64_t roundUp(uint64_t a, uint64_t b) {
  // A zero b gives 0.
  if (b == 0) return 0;
  uint64_t up;
  // An overflow of a + b - 1 means the multiple exceeds 64 bits. With a=10, b=4 gives 13 & ~3 =
  // 12, and b=6 gives 15 - 3 = 12.
  if (__builtin_add_overflow(a, b - 1, &up)) return 0;
  return isPowerOfTwo(b) ? (up & ~(b - 1)) : up - up % b;
}

uint64_t roundDown(uint64_t a, uint64_t b) {
  if (b == 0) return 0;
  // With a=10, b=6 gives 6 and b=4 gives 8.
  return isPowerOfTwo(b) ? (a & ~(b - 1)) : a - a % b;
}

uint64_t gcd(uint64_t a, uint64_t b) {
  // Euclid's remainder steps. gcd(a, 0) is a, so gcd(0, 0) is 0.
  while (b != 0) {
    uint64_t r = a % b;
    a = b;
    b = r;
  }
  return a;
}

uint64_t lcm(uint64_t a, uint64_t b) {
  // Two zeros would make gcd 0 and the division below divide by it.
  if (a == 0 && b == 0) return 0;
  uint64_t smaller = a < b ? a : b;
  uint64_t larger = a < b ? b : a;
  // Dividing by the gcd before multiplying keeps the intermediate smaller: lcm(4, 6) is 4 / 2 * 6
  // = 12. A single zero gives 0.
  return (smaller / gcd(a, b)) * larger;
}
