// A plain libcurl client for the stand-in's own tests: it sends exactly what
// a test asks, so that the tests also see what the stand-in makes of
// requests the SDK would never send.
#ifndef KELVO_LOCAL_SERVICES_TESTS_HTTPS_CLIENT_H
#define KELVO_LOCAL_SERVICES_TESTS_HTTPS_CLIENT_H

#include <curl/curl.h>
#include <string>
#include <vector>

namespace kelvo_test {

// The key-address request's path, as clients send it.
inline constexpr const char* kKeyAddressPath = "/kms/api/v1/dolv/qdns/applyKeyAddressV2";

struct HttpRequest {
  std::string method = "POST";
  std::string url;
  std::string body;
  std::vector<std::string> headers;  // "Name: value" lines, sent in this order
  std::string caFile;                // empty: SSL_CERT_FILE
  long timeoutMs = 10000;
  std::string proxy;                 // "http://127.0.0.1:<port>" to tunnel through it
  std::string proxyUserPassword;     // "user:password"
  std::vector<std::string> resolve;  // CURLOPT_RESOLVE entries
};

struct HttpReply {
  CURLcode result = CURLE_OK;
  long status = 0;
  std::string body;
};

HttpReply Https_send(const HttpRequest& request);

// The headers the SDK's key-service transport sends, with a new trace id
// and span id on every call.
std::vector<std::string> Https_clientHeaders();

// POST of `body` to `url` with Https_clientHeaders().
HttpReply Https_post(const std::string& url, const std::string& body);

// GET of `url` with Https_clientHeaders().
HttpReply Https_get(const std::string& url);

// `text` percent-encoded as a URL query value.
std::string Https_escape(const std::string& text);

}  // namespace kelvo_test

#endif
