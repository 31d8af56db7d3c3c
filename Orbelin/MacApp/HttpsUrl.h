// "An https address with a host": the one check behind every address the
// program takes (the back end's base, the key service's address, a page
// the browser opens). Each caller states what else it allows.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

namespace orbelin {

struct CurlUrlFree {
  void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlFree>;

struct HttpsUrlRules {
  bool anyCaseScheme = false;  // "HTTPS://" too; else "https" exactly as written
  bool userPart = true;        // "https://user@host/"
  bool fragment = true;        // "https://host/#part"
};

// The text parsed by libcurl, or null. The text itself must start with the
// scheme and "://" followed at once by something other than "/" (libcurl
// is lenient: it would take "https:///x" as the host "x"), hold no NUL (it
// would end the text libcurl sees), and parse with a host that is not
// empty; the rules decide the rest.
CurlUrl parseHttpsUrl(const std::string& text, HttpsUrlRules rules = {});

inline bool isHttpsUrl(const std::string& text, HttpsUrlRules rules = {}) {
  return parseHttpsUrl(text, rules) != nullptr;
}

}  // namespace orbelin
