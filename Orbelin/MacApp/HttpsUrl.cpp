/*
 * Checks a text as an https URL in two stages: cheap tests on the raw string first, then a libcurl
 * parse whose handle is returned only when a non-empty host is present and the rules hold. Every
 * string libcurl hands back is freed through CurlText.
 */
#include "HttpsUrl.h"

#include <algorithm>
#include <string_view>

namespace orbelin {
namespace {

struct CurlTextFree {
  void operator()(char* text) const noexcept { curl_free(text); }
};
using CurlText = std::unique_ptr<char, CurlTextFree>;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether libcurl has the part, not empty.
bool hasPart(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  const bool got = curl_url_get(url, part, &value, 0) == CURLUE_OK;
  CurlText held(value);
  return got && value != nullptr && *value != '\0';
}

}  // namespace

CurlUrl parseHttpsUrl(const std::string& text, HttpsUrlRules rules) {
  static constexpr std::string_view prefix = "https://";
  if (text.size() <= prefix.size() || text[prefix.size()] == '/' || text.find('\0') != std::string::npos)
    return nullptr;
  const bool schemeFits = rules.anyCaseScheme ? std::equal(prefix.begin(), prefix.end(), text.begin(),
                                                           [](char p, char t) { return p == lower(t); })
                                              : text.starts_with(prefix);
  if (!schemeFits) return nullptr;
  if (!rules.fragment && text.find('#') != std::string::npos) return nullptr;
  if (!rules.userPart) {
    // An "@" in the authority is a user part, even an empty one.
    const size_t end = text.find_first_of("/?#", prefix.size());
    const std::string_view authority = std::string_view(text).substr(
        prefix.size(), end == std::string::npos ? std::string::npos : end - prefix.size());
    if (authority.find('@') != std::string_view::npos) return nullptr;
  }

  CurlUrl url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return nullptr;
  if (!hasPart(url.get(), CURLUPART_HOST)) return nullptr;
  if (!rules.userPart) {
    char* user = nullptr;
    // libcurl returns CURLUE_OK for the user part only when the parsed URL holds one, so any user
    // part it found fails the check.
    const bool hasUser = curl_url_get(url.get(), CURLUPART_USER, &user, 0) == CURLUE_OK;
    CurlText held(user);
    if (hasUser) return nullptr;
  }
  return url;
}

}  // namespace orbelin
