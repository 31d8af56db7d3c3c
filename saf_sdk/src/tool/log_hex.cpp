/* Debug records of bytes in hexadecimal. */
#include "tool/log_hex.h"

#include "mox/common/util/bytes.h"
#include "mox/common/util/log_manager.h"

void Saf_logHex(const char *function, const char *format, const uint8_t *bytes, size_t n) {
  // Cutting n keeps the hex, two digits per byte plus a terminator, within the 513-byte buffer.
  if (n > kLogHexMax) n = kLogHexMax;
  char hex[2 * kLogHexMax + 1];
  byte2hex(bytes, n, hex);
  hex[2 * n] = '\0';
  Log_log(LOG_DEBUG, __FILE__, __LINE__, function, format, hex);
}
