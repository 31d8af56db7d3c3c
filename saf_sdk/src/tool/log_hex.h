/*
 * Debug records of bytes in hexadecimal (wrapped keys, digests, MACs: never
 * a key in the clear).
 */
#ifndef KELVO_SAF_TOOL_LOG_HEX_H
#define KELVO_SAF_TOOL_LOG_HEX_H

#include <cstddef>
#include <cstdint>

/* Longest run of bytes a record shows; longer ones are cut. */
inline constexpr size_t kLogHexMax = 256;

/* A level-1 record of `format` with the hex of the n bytes as its one %s,
 * under the caller's function name. */
void Saf_logHex(const char *function, const char *format, const uint8_t *bytes, size_t n);

#define LOG_HEX(format, bytes, n) Saf_logHex(__func__, (format), (bytes), (n))

#endif
