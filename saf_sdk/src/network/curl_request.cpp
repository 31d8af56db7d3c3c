/* Options and rules every libcurl request of the library shares. */
#include "network/curl_request.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/saf_error.h"
#include "mox/common/util/log_manager.h"

namespace {

#ifdef KELVO_ALLOW_PLAIN_HTTP
// Plain http is accepted only in builds that define KELVO_ALLOW_PLAIN_HTTP; both the URL check and
// the protocol lists that libcurl enforces follow this switch.
constexpr bool kPlainHttpAllowed = true;
constexpr char kProtocols[] = "http,https";
#else
constexpr bool kPlainHttpAllowed = false;
// The same list restricts redirects too, so an https request cannot be redirected to http.
constexpr char kProtocols[] = "https";
#endif

bool startsWith(const char *text, const char *prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// A null text counts as fitting, and a text fits only when it leaves room for its terminator, so
// the length must be at most size - 1.
bool fits(const char *text, size_t size) { return text == nullptr || std::strlen(text) < size; }

void storeField(char *field, size_t size, const char *text) {
  if (text == nullptr) return;
  // The whole field is wiped before the copy, so no tail of a longer earlier value stays behind
  // the new terminator.
  OPENSSL_cleanse(field, size);
  std::memcpy(field, text, std::strlen(text) + 1);
}

}  // namespace

void CurlListDeleter::operator()(curl_slist *list) const {
  // Each header line is wiped before the list is freed.
  for (curl_slist *node = list; node != nullptr; node = node->next)
    OPENSSL_cleanse(node->data, std::strlen(node->data));
  curl_slist_free_all(list);
}

bool ProxySetting_set(ProxySetting *setting, const char *url, const char *user, const char *secret) {
  // All three texts are checked before any is written, so a refusal leaves the setting unchanged.
  if (!fits(url, sizeof setting->url) || !fits(user, sizeof setting->user) || !fits(secret, sizeof setting->secret)) {
    return false;
  }
  storeField(setting->url, sizeof setting->url, url);
  storeField(setting->user, sizeof setting->user, user);
  storeField(setting->secret, sizeof setting->secret, secret);
  return true;
}

bool Curl_allowUrl(const char *url, const char *function) {
  // An https URL always passes. A refusal is logged under the caller's function name and leaves
  // SAF_ERR_NETWORK.
  if (startsWith(url, "https://") || (kPlainHttpAllowed && startsWith(url, "http://"))) return true;
  Log_log(LOG_ERROR, __FILE__, __LINE__, function, "plain http refused");
  return Saf_fail(SAF_ERR_NETWORK);
}

CurlList Curl_headers(const NetHeader *headers, uint32_t count) {
  CurlList list;
  auto append = [&list](const std::string &line) {
    // curl_slist_append returns the head of the list. The head is new on the first append and the
    // same node after that, so the old pointer is released rather than freed before the head is
    // taken back.
    curl_slist *grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) return false;
    (void)list.release();
    list.reset(grown);
    return true;
  };
  try {
    for (uint32_t i = 0; i < count; ++i) {
      std::string line = std::string(headers[i].name) + ": " + headers[i].value;
      bool ok = append(line);
      OPENSSL_cleanse(line.data(), line.size());
      // A failed append returns null, and the CurlList frees the lines made so far.
      if (!ok) return nullptr;
    }
    if (!append("Content-Type: application/json;charset=UTF-8") || !append("Cache-Control: no-cache")) return nullptr;
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
  return list;
}

CURLcode Curl_setCommon(CURL *handle, const char *url, curl_slist *headers, long connectTimeout, long timeout) {
  const char *trust = std::getenv("SSL_CERT_FILE");
  CURLcode rc = CURLE_OK;
  auto set = [&rc](CURLcode r) {
    // Only the first failing option's code is kept. Later options are still set, but their results
    // do not replace it.
    if (rc == CURLE_OK) rc = r;
  };
  set(curl_easy_setopt(handle, CURLOPT_URL, url));
  set(curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, kProtocols));
  set(curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, kProtocols));
  set(curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers));
  set(curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L));
  // Without SSL_CERT_FILE, libcurl's default trust store verifies the peer.
  if (trust != nullptr && trust[0] != '\0') set(curl_easy_setopt(handle, CURLOPT_CAINFO, trust));
  set(curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, connectTimeout));
  set(curl_easy_setopt(handle, CURLOPT_TIMEOUT, timeout));
  set(curl_easy_setopt(handle, CURLOPT_USERAGENT, kCurlUserAgent));
  set(curl_easy_setopt(handle, CURLOPT_PROXY, ""));
  /* With a proxy set on the handle, libcurl would still read NO_PROXY. */
  set(curl_easy_setopt(handle, CURLOPT_NOPROXY, ""));
  return rc;
}
