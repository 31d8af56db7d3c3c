/* The key-service transport: Net_post, Net_get and their reply handling. */
#include "network/net.h"

#include <openssl/crypto.h>

#include <cstring>

#include "core/saf_error.h"
#include "mox/common/util/json.h"
#include "mox/common/util/log_manager.h"
#include "network/curl_request.h"
#include "network/reply_mask.h"
#include "tool/config.h"
#include "tool/json_text.h"

namespace {

/* Set by SAF_SetProxyServer before requests are made; read without a lock.
 * Its secret is the "user:password" text. */
ProxySetting net_proxy;

// Only the first five characters are compared; the result decides how setProxy authenticates,
// while Curl_allowUrl separately enforces the scheme.
bool isHttps(const char *url) { return std::strncmp(url, "https", 5) == 0; }

CURLcode setProxy(CURL *handle, bool https) {
  // With no configured proxy, Curl_setCommon's empty proxy stays in place, so the environment's
  // proxy variables still go unused.
  if (net_proxy.url[0] == '\0') return CURLE_OK;
  CURLcode rc = curl_easy_setopt(handle, CURLOPT_PROXY, net_proxy.url);
  if (rc == CURLE_OK) rc = curl_easy_setopt(handle, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
  // For https the proxy is tunnelled with CONNECT and the user and credentials are always set; for
  // plain http, credentials are sent only when a secret was given.
  if (https) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(handle, CURLOPT_PROXYUSERNAME, net_proxy.user);
    if (rc == CURLE_OK) rc = curl_easy_setopt(handle, CURLOPT_HTTPPROXYTUNNEL, 1L);
    if (rc == CURLE_OK) rc = curl_easy_setopt(handle, CURLOPT_PROXYUSERPWD, net_proxy.secret);
  } else if (net_proxy.secret[0] != '\0') {
    if (rc == CURLE_OK) rc = curl_easy_setopt(handle, CURLOPT_PROXYUSERPWD, net_proxy.secret);
  }
  return rc;
}

/* One request: POST with the printed body, or GET. The log records carry
 * the function names of the request's kind. */
json_t *request(const char *url, const json_t *body, const NetHeader *headers, uint32_t count, bool post) {
  bool https = isHttps(url);
  const char *function = post ? (https ? "Https_post" : "Http_post") : (https ? "Https_get" : "Http_get");
  /* A longer URL, cut to its buffer, would reach another endpoint. */
  if (std::strlen(url) > kNetUrlMax) {
    Log_log(LOG_ERROR, __FILE__, __LINE__, function, "url longer than %zu characters refused", kNetUrlMax);
    Saf_fail(SAF_ERR_NETWORK);
    return nullptr;
  }
  // Checked after the length test, so an overlong URL is refused for its length whatever its
  // scheme.
  if (!Curl_allowUrl(url, function)) return nullptr;

  // libcurl does not copy CURLOPT_POSTFIELDS, so printed must stay alive until curl_easy_perform
  // returns.
  JsonText printed = post ? Saf_printJson(body) : nullptr;
  if (post && !printed) {
    Saf_fail(SAF_ERR_MEMORY);
    return nullptr;
  }
  // Zero-filled and never filled past capacity - 1, so it is always a terminated string for
  // Net_parseResp.
  char buffer[kNetReplyCapacity] = {};
  NetReply reply = {buffer, 0, kNetReplyCapacity};

  // If the handle or header list cannot be made, rc stays CURLE_FAILED_INIT and Net_parseResp
  // reports a network error.
  CURLcode rc = CURLE_FAILED_INIT;
  CurlEasy handle(curl_easy_init());
  CurlList list = handle ? Curl_headers(headers, count) : nullptr;
  if (handle && list) {
    CURL *h = handle.get();
    rc = Curl_setCommon(h, url, list.get(), static_cast<long>(saf_cfg.connect_timeout),
                        static_cast<long>(saf_cfg.timeout));
    // Must follow Curl_setCommon, which turns the proxy off.
    if (rc == CURLE_OK) rc = setProxy(h, https);
    if (rc == CURLE_OK && post) rc = curl_easy_setopt(h, CURLOPT_POSTFIELDS, printed.get());
    if (rc == CURLE_OK && !post) rc = curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Net_callback);
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
    if (post) {
      Log_log(LOG_DEBUG, __FILE__, __LINE__, function, "post url: %s", url);
      Log_log(LOG_DEBUG, __FILE__, __LINE__, function, "post data: %s", printed.get());
    } else {
      Log_log(LOG_DEBUG, __FILE__, __LINE__, function, "get url: %s", url);
    }
    if (rc == CURLE_OK) rc = curl_easy_perform(h);
  }
  // The handle is freed before the header list it refers to; the list's deleter clears its lines
  // first.
  handle.reset();
  list.reset();
  json_t *parsed = Net_parseResp(buffer, rc);
  /* The reply may hold an access token. */
  OPENSSL_cleanse(buffer, sizeof buffer);
  return parsed;
}

}  // namespace

bool Net_setProxy(const char *proxyUrl, const char *user, const char *userAndPassword) {
  return ProxySetting_set(&net_proxy, proxyUrl, user, userAndPassword);
}

json_t *Net_post(const char *url, const json_t *body, const NetHeader *headers, uint32_t count) {
  return request(url, body, headers, count, true);
}

// The body argument is ignored, so a GET always sends none.
json_t *Net_get(const char *url, const json_t *, const NetHeader *headers, uint32_t count) {
  return request(url, nullptr, headers, count, false);
}

size_t Net_callback(char *data, size_t size, size_t count, void *reply) {
  NetReply *r = static_cast<NetReply *>(reply);
  size_t n = size * count;
  /* Keeps room for the terminator: a reply holds at most capacity - 1
   * bytes. Any result other than n aborts the transfer. */
  if (n >= r->capacity - r->used) return 0;
  // With capacity 8 and 5 bytes used, a 2-byte chunk is stored (used becomes 7, leaving one zero
  // byte), while a 3-byte chunk returns 0, which libcurl reports as CURLE_WRITE_ERROR and
  // Net_parseResp maps to SAF_ERR_NETWORK.
  std::memcpy(r->buffer + r->used, data, n);
  r->used += static_cast<uint32_t>(n);
  return n;
}

json_t *Net_parseResp(const char *text, CURLcode result) {
  if (result != CURLE_OK) {
    LOG_LOG(LOG_ERROR, "curl error -> %d", static_cast<int>(result));
    // Only a timeout gets its own code; every other curl failure, a refused write included, is
    // SAF_ERR_NETWORK.
    Saf_fail(result == CURLE_OPERATION_TIMEDOUT ? SAF_ERR_NETWORK_TIMEOUT : SAF_ERR_NETWORK);
    return nullptr;
  }
  if (text[0] == '\0') {
    LOG_LOG(LOG_ERROR, "empty response");
    Saf_fail(SAF_ERR_REPLY_UNPARSABLE);
    return nullptr;
  }
  // The masked copy is only for the logs; the original text is what gets parsed.
  std::string masked = Net_maskReply(text);
  LOG_LOG(LOG_DEBUG, "recv response %s", masked.c_str());
  json_t *parsed = Json_parse(text, std::strlen(text));
  if (parsed == nullptr) {
    LOG_LOG(LOG_ERROR, "parse json response failed! %s", masked.c_str());
    Saf_fail(SAF_ERR_REPLY_UNPARSABLE);
  }
  return parsed;
}
