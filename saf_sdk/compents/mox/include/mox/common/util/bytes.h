/* Small byte utilities: base64 (whole and streaming), hexadecimal text,
 * single bits, byte order of numbers, integer rounding. */
#ifndef MOX_COMMON_UTIL_BYTES_H
#define MOX_COMMON_UTIL_BYTES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes 4 * ceil(n / 3) characters and a terminator; returns the length. */
uint64_t base64_encode(const uint8_t *data, uint64_t n, char *out);
/* n must be a multiple of 4; at most two '=' at the end are padding. 0 for
 * any character outside the alphabet and for an '=' anywhere else (data after
 * the padding is refused, never silently dropped). `out` needs 3 * n / 4
 * bytes. Returns the byte count. */
uint64_t base64_decode(const char *text, uint64_t n, uint8_t *out);

/* Streaming forms: output goes through a 4096-byte buffer to
 * sink(context, buffer, count), at every full buffer and once at the end. A
 * sink result of 0 stops the conversion with 0; otherwise the result is the
 * last sink result. */
typedef uint64_t (*Base64Sink)(void *context, const uint8_t *buffer, uint64_t count);
uint64_t base64_encode2(const uint8_t *data, uint64_t n, Base64Sink sink, void *context);
uint64_t base64_decode2(const char *text, uint64_t n, Base64Sink sink, void *context);

/* Two lowercase digits per byte, no terminator. */
void byte2hex(const uint8_t *data, uint64_t n, char *out);
/* n / 2 bytes from digits of either case; 0 for n < 2, an odd n or any
 * character that is not a hexadecimal digit (nothing is then trusted in out). */
uint64_t hex2byte(const char *text, uint64_t n, uint8_t *out);

uint8_t Bit8_set(uint8_t value, uint32_t bit, int on);
uint16_t Bit16_set(uint16_t value, uint32_t bit, int on);
uint32_t Bit32_set(uint32_t value, uint32_t bit, int on);
uint64_t Bit64_set(uint64_t value, uint32_t bit, int on);
int Bit8_isSet(uint8_t value, uint32_t bit);
int Bit16_isSet(uint16_t value, uint32_t bit);
int Bit32_isSet(uint32_t value, uint32_t bit);
int Bit64_isSet(uint64_t value, uint32_t bit);

/* Little-endian, big-endian when `big` is not 0. */
void int2byte(uint32_t value, uint8_t *out, int big);
uint32_t byte2int(const uint8_t *bytes, int big);
void short2byte(uint16_t value, uint8_t *out, int big);
int16_t byte2short(const uint8_t *bytes, int big);
void long2byte(uint64_t value, uint8_t *out, int big);
uint64_t byte2long(const uint8_t *bytes, int big);
void float2byte(float value, uint8_t *out, int big);
float byte2float(const uint8_t *bytes, int big);
void double2byte(double value, uint8_t *out, int big);
double byte2double(const uint8_t *bytes, int big);

/* b = 0 gives 0. */
uint64_t roundUp(uint64_t a, uint64_t b);
uint64_t roundDown(uint64_t a, uint64_t b);
uint64_t gcd(uint64_t a, uint64_t b);
uint64_t lcm(uint64_t a, uint64_t b);

#ifdef __cplusplus
}
#endif

#endif
