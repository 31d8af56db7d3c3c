/*
 * Sends one HTTP(S) request with libcurl exactly as an HttpRequest describes it, and returns the
 * curl result, the status and the body. Https_send owns each curl handle and header list through
 * unique_ptr, so they are freed on every return path, and it gathers the body through a write
 * callback into reply.body. Https_post and Https_get fill in the method, the URL and
 * Https_clientHeaders, whose trace and span ids are drawn from RAND_bytes on every call.
 */
#include "https_client.h"

#include <cstdlib>
#include <memory>

#include <openssl/rand.h>

namespace kelvo_test {

namespace {

// The curl write callback appends size * count bytes to the string passed as WRITEDATA and returns
// that count; curl ends the transfer if it gets back any other number.
size_t _append(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// Turns 8 random bytes into 16 lowercase hex digits, high nibble first; a byte 0xa7, for example,
// becomes "a7".
std::string _randomHex8() {
  unsigned char bytes[8];
  RAND_bytes(bytes, sizeof bytes);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : bytes) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex;
}

// One deleter serves both curl types, with overloading choosing the right free function.
struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

HttpReply Https_send(const HttpRequest& request) {
  HttpReply reply;
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  std::unique_ptr<curl_slist, CurlFree> headers, resolve;
  // release hands the current list head to curl_slist_append, and reset takes over the head it
  // returns.
  for (const std::string& line : request.headers) headers.reset(curl_slist_append(headers.release(), line.c_str()));
  for (const std::string& entry : request.resolve) resolve.reset(curl_slist_append(resolve.release(), entry.c_str()));

  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  // NOSIGNAL keeps curl from using signals for its timeouts, which libcurl requires in
  // multithreaded programs.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, request.timeoutMs);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_RESOLVE, resolve.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, _append);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  const char* envCa = std::getenv("SSL_CERT_FILE");
  // The CA file is chosen in order: the request's own file, then SSL_CERT_FILE, then curl's
  // built-in default.
  std::string ca = !request.caFile.empty() ? request.caFile : envCa ? envCa : "";
  if (!ca.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
  // Neither the proxy nor the exceptions come from the environment.
  curl_easy_setopt(c, CURLOPT_PROXY, request.proxy.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, "");
  if (!request.proxy.empty()) {
    // Through a proxy the HTTPS connection is tunnelled with CONNECT rather than sent to the proxy
    // as a plain request.
    curl_easy_setopt(c, CURLOPT_HTTPPROXYTUNNEL, 1L);
    if (!request.proxyUserPassword.empty())
      curl_easy_setopt(c, CURLOPT_PROXYUSERPWD, request.proxyUserPassword.c_str());
  }
  if (request.method == "POST") {
    // The size is given explicitly, so curl sends the body exactly as its byte length says instead
    // of measuring it as a C string.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
  } else if (request.method != "GET") {
    // Methods other than POST and GET are only named in the request line; no body is set for them.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  reply.result = curl_easy_perform(c);
  // status stays 0 when no response arrived.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

std::vector<std::string> Https_clientHeaders() {
  return {
      "traceId: 16-" + _randomHex8(), "spanId: " + _randomHex8(),      "Content-Type: application/json;charset=UTF-8",
      "Cache-Control: no-cache",      "User-Agent: libcurl-agent/1.0",
  };
}

HttpReply Https_post(const std::string& url, const std::string& body) {
  HttpRequest request;
  request.url = url;
  request.body = body;
  request.headers = Https_clientHeaders();
  return Https_send(request);
}

HttpReply Https_get(const std::string& url) {
  HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.headers = Https_clientHeaders();
  return Https_send(request);
}

std::string Https_escape(const std::string& text) {
  // A null handle is accepted by curl_easy_escape; an empty string is returned if escaping fails.
  std::unique_ptr<char, decltype(&curl_free)> escaped(
      curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size())), curl_free);
  return escaped ? escaped.get() : "";
}

}  // namespace kelvo_test
