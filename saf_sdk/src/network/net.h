/*
 * The key-service transport: HTTPS requests with JSON bodies to the key
 * management and key-address services, one libcurl easy handle per request,
 * replies read into a fixed 1024-byte buffer (at most 1023 bytes). Every
 * function that fails leaves the reason in the per-thread error code:
 * 0x0A00005A network error (a refused, cut or oversized reply, a refused
 * URL), 0x0A00005B time-out, 0x0A000059 an empty or non-JSON reply. The
 * reply envelope ("code", "msg", "data") is the caller's business.
 */
#ifndef KELVO_SAF_NETWORK_NET_H
#define KELVO_SAF_NETWORK_NET_H

#include <cstddef>
#include <cstdint>

#include <curl/curl.h>
#include <jansson.h>

#include "network/curl_request.h"

/* The reply buffer of one request. */
struct NetReply {
  char *buffer; /* zero-filled before the request: always NUL-terminated */
  uint32_t used;
  uint32_t capacity; /* kNetReplyCapacity */
};
constexpr uint32_t kNetReplyCapacity = 1024;

/* Longest URL a request is made to; a longer one is refused, not cut. */
constexpr size_t kNetUrlMax = 255;

/* The proxy for the key-service requests (not the filling requests): URL up
 * to 255 characters, user and "user:password" up to 63. All three are
 * checked before anything is stored: false, the old setting kept, when one
 * does not fit. A NULL text leaves its field as it is. */
bool Net_setProxy(const char *proxyUrl, const char *user, const char *userAndPassword);

/* POST of `body` printed as JSON; GET sends no body (`body` is ignored).
 * The parsed reply (the caller frees it with json_decref), or null. */
json_t *Net_post(const char *url, const json_t *body, const NetHeader *headers, uint32_t count);
json_t *Net_get(const char *url, const json_t *body, const NetHeader *headers, uint32_t count);

/* The reply text after libcurl's result: parsed JSON or null. */
json_t *Net_parseResp(const char *text, CURLcode result);

/* libcurl's write callback into a NetReply: a reply that would reach the
 * capacity aborts the transfer (libcurl's write error). */
size_t Net_callback(char *data, size_t size, size_t count, void *reply);

/* The ids every request to the services carries: the trace id "%d-%s" of
 * trace_prefix and 16 lowercase hex digits, the span id 16 lowercase hex
 * digits, each of 8 fresh random bytes. */
bool getTraceID(char out[64]);
bool genUid(char out[17]);

/* Both ids of one request; false with 0x0A000001 and the log "get traceid
 * or spanid failed" when no random bytes could be had. */
struct NetTrace {
  char traceId[64];
  char spanId[17];
};
bool Net_newTrace(NetTrace *trace);

#endif
