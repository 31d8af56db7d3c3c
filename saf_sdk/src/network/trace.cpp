/* Trace and span ids of the requests to the services. */
#include <openssl/rand.h>

#include <cstdio>

#include "core/saf_error.h"
#include "mox/common/util/bytes.h"
#include "mox/common/util/log_manager.h"
#include "network/net.h"
#include "tool/config.h"

namespace {

constexpr int kIdBytes = 8;

/* 16 lowercase hex digits of 8 fresh random bytes, NUL-terminated. */
bool randomHex(char out[2 * kIdBytes + 1]) {
  unsigned char bytes[kIdBytes];
  if (RAND_bytes(bytes, kIdBytes) != 1) return false;
  byte2hex(bytes, kIdBytes, out);
  out[2 * kIdBytes] = '\0';
  return true;
}

}  // namespace

bool getTraceID(char out[64]) {
  char hex[2 * kIdBytes + 1];
  if (!randomHex(hex)) return false;
  std::snprintf(out, 64, "%d-%s", static_cast<int>(saf_cfg.trace_prefix), hex);
  return true;
}

bool genUid(char out[17]) { return randomHex(out); }

bool Net_newTrace(NetTrace *trace) {
  if (getTraceID(trace->traceId) && genUid(trace->spanId)) return true;
  LOG_LOG(LOG_ERROR, "get traceid or spanid failed");
  return Saf_fail(SAF_ERR_FAIL);
}
