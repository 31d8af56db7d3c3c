/*
 * What the two transports share on every libcurl request: the caller's
 * header pairs, owners of the handle and the header list, the scheme rule,
 * and the options that make a request verified and self-contained (TLS peer
 * and host checked, the trust file from SSL_CERT_FILE when set, no signals,
 * no proxy from the environment, only the allowed protocols).
 */
#ifndef KELVO_SAF_NETWORK_CURL_REQUEST_H
#define KELVO_SAF_NETWORK_CURL_REQUEST_H

#include <cstdint>
#include <memory>

#include <curl/curl.h>

/* One request header, sent as name + ": " + value. */
struct NetHeader {
  const char *name;
  const char *value;
};

struct CurlEasyDeleter {
  void operator()(CURL *handle) const { curl_easy_cleanup(handle); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

/* Frees a header list after clearing every line: a line may carry the
 * Authorization token. */
struct CurlListDeleter {
  void operator()(curl_slist *list) const;
};
using CurlList = std::unique_ptr<curl_slist, CurlListDeleter>;

constexpr char kCurlUserAgent[] = "libcurl-agent/1.0";

/* A proxy setting: URL up to 255 characters, user and password (or
 * "user:password") up to 63. */
struct ProxySetting {
  char url[256];
  char user[64];
  char secret[64]; /* never logged */
};

/* Checks all three texts before storing any: false, the old setting kept,
 * when one does not fit. A NULL text leaves its field as it is. */
bool ProxySetting_set(ProxySetting *setting, const char *url, const char *user, const char *secret);

/* Whether a request may go to `url`: "https://" only, unless the build
 * allows plain http (KELVO_ALLOW_PLAIN_HTTP). Else false with 0x0A00005A and
 * the log "plain http refused" under `function`. */
bool Curl_allowUrl(const char *url, const char *function);

/* The caller's pairs in order, then the JSON content type and no-cache.
 * Null when memory runs out. */
CurlList Curl_headers(const NetHeader *headers, uint32_t count);

/* The common options; the first failing option's result, else CURLE_OK.
 * The proxy is off ("") and the no-proxy list empty, so the environment's
 * proxy variables are never read; the key-service transport sets its own
 * proxy afterwards. */
CURLcode Curl_setCommon(CURL *handle, const char *url, curl_slist *headers, long connectTimeout, long timeout);

#endif
