/*
 * The filling transport: the two requests to the soft-module filling
 * service, over libcurl with one handle per request, replies of any size up
 * to a bound, the reply envelope checked here: only a reply whose "code" is
 * the JSON number 200 is returned. These requests never use the proxy of
 * SAF_SetProxyServer.
 */
#ifndef KELVO_SAF_NETWORK_SCM_FILL_TRANSPORT_H
#define KELVO_SAF_NETWORK_SCM_FILL_TRANSPORT_H

#include <cstddef>
#include <cstdint>

#include <jansson.h>

enum ScmFillMethod { kScmFillGet = 0, kScmFillPost = 1 };

/* What a request takes from the filling that makes it. */
struct ScmFillLink {
  uint32_t timeout;    /* seconds, both time-outs of a GET */
  uint32_t fillLength; /* bytes of fill key asked for: the POST reply's bound */
  /* Told the bytes received so far at each piece of a POST reply, with
   * fillLength; null: nobody is told. */
  void (*fetch)(uint64_t received, uint32_t fillLength);
};

/* Both time-outs of the download POST, in seconds; a GET uses the link's
 * time-out for both. */
constexpr long kScmFillPostTimeout = 50;

/* Largest reply taken: a GET reply (the device id) is small; the download's
 * reply is about 1.8 x the fill length. */
constexpr uint64_t kScmFillGetReplyMax = 64 * 1024;
constexpr uint64_t scmFillPostReplyMax(uint32_t fillLength) { return 4ull * fillLength + (1ull << 20); }

/* The time-outs a request of `method` is made with. */
void ScmFill_timeouts(const ScmFillLink *link, int method, long *connectTimeout, long *timeout);

class JsonDivert;

/* method 0 GET, 1 POST of `body` (printed as JSON). The reply (the caller
 * frees it with json_decref), or null with the per-thread error code set:
 * 0x0A00005A network error or a reply past its bound, 0x0A00005B time-out,
 * 0x0A000059 no JSON or no "code", a service code mapped through the key
 * service's code table, 0x0A000001 no trace ids. With `divert` the reply
 * passes through it as it arrives (tool/json_divert.h): the parsed reply
 * holds "" for the diverted value, which the diversion keeps; a value it
 * cannot take makes the reply unparsable. */
json_t *ScmFill_sendPack(const ScmFillLink *link, int method, const char *url, const json_t *body,
                         JsonDivert *divert = nullptr);

/* libcurl's write callback: appends to the reply text (aborting past the
 * bound or when memory runs out); for the POST it then reports the received
 * size to the link's fetch handler. */
size_t ScmFill_onRecvResp(char *data, size_t size, size_t count, void *reply);

/* The transport's own proxy setting (URL 255, user 63, password 63
 * characters). No request reads it and no operation calls this; kept for
 * the interface. False, nothing stored, when a text does not fit. */
bool ScmFill_setProxy(const char *proxyUrl, const char *user, const char *password);

#endif
