// Free helpers of the client API: the URL check of the session start, the
// hex decoder of the fixed IV, and the bounded copies every record is filled
// with.
#pragma once

#include <cstddef>
#include <cstdint>

using u8 = std::uint8_t;
using u32 = std::uint32_t;
using i32 = std::int32_t;
using u64 = std::uint64_t;
using i64 = std::int64_t;

// True for "http://" or "https://", then a dotted quad or a host name, then
// ":" and a port 1..65535, and nothing else. NULL is false.
bool CheckIpAddress(const char *url);

// Decodes n hex characters, two per byte, into out; returns n / 2. Letters
// count in either case and no character is refused (the callers decode a
// fixed, well-formed value). A trailing odd character is not read.
int HexStrToByte(const char *hex, u8 *out, int n);

// Copies count bytes when they fit dstSize and returns 0; else copies
// nothing and returns 22 (EINVAL). No terminator is added.
int memcpy_s(void *dst, u32 dstSize, const void *src, u32 count);

// At most dstSize - 1 characters of src and a terminator (when dstSize > 0);
// returns strlen(src), so a result >= dstSize means the text was cut.
int strcpy_s(char *dst, u32 dstSize, const char *src);
