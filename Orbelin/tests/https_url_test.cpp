// One table of address texts against the three rules the program uses:
// the back end's base (scheme in any case), the key service's address (no
// user part, no fragment) and a page for the browser (as written).
#include "HttpsUrl.h"

#include <gtest/gtest.h>

#include <string>

namespace orbelin {
namespace {

using namespace std::string_literals;

constexpr HttpsUrlRules kBase{.anyCaseScheme = true};
constexpr HttpsUrlRules kKeyService{.userPart = false, .fragment = false};
constexpr HttpsUrlRules kBrowser{};

struct UrlCase {
  std::string text;
  bool base, keyService, browser;
};

TEST(HttpsUrl, EachRuleTakesItsAddresses) {
  const UrlCase cases[] = {
      {"https://orbelin.example/", true, true, true},
      {"https://127.0.0.1:8443", true, true, true},
      {"https://h/biz/production/?a=b", true, true, true},
      {"https://[::1]:8443/x", true, true, true},
      // The scheme in capitals: only the base, whose settings may write it so.
      {"HTTPS://orbelin.example/", true, false, false},
      {"Https://orbelin.example/", true, false, false},
      // A user part, empty or not, and a fragment: not in the key service's.
      {"https://user:pw@orbelin.example/", true, false, true},
      {"https://@orbelin.example/", true, false, true},
      {"https://orbelin.example/a?b=c#d", true, false, true},
      {"https://orbelin.example/path@x", true, true, true},  // "@" after the authority is path
      // No host, or none at once after "//": libcurl alone would find one.
      {"https://", false, false, false},
      {"https:///path", false, false, false},
      {"https:///", false, false, false},
      {"https://:8443/", false, false, false},
      // Not https, or not an address at all.
      {"http://orbelin.example/", false, false, false},
      {"ftp://orbelin.example/", false, false, false},
      {"javascript:alert(1)", false, false, false},
      {"https:/orbelin.example/", false, false, false},
      {" https://orbelin.example/", false, false, false},
      {"", false, false, false},
      {"https://a b/", false, false, false},
      {"https://a\x01/", false, false, false},
      // A NUL would end the text libcurl sees before the text does.
      {"https://orbelin.example/\0@evil.example"s, false, false, false},
  };
  for (const UrlCase& c : cases) {
    EXPECT_EQ(isHttpsUrl(c.text, kBase), c.base) << "base: " << c.text;
    EXPECT_EQ(isHttpsUrl(c.text, kKeyService), c.keyService) << "key service: " << c.text;
    EXPECT_EQ(isHttpsUrl(c.text, kBrowser), c.browser) << "browser: " << c.text;
  }
}

TEST(HttpsUrl, TheParsedAddressIsTheText) {
  CurlUrl url = parseHttpsUrl("HTTPS://Orbelin.example:8443/biz/production/", kBase);
  ASSERT_TRUE(url);
  char* host = nullptr;
  ASSERT_EQ(curl_url_get(url.get(), CURLUPART_HOST, &host, 0), CURLUE_OK);
  EXPECT_STREQ(host, "Orbelin.example");
  curl_free(host);
  char* path = nullptr;
  ASSERT_EQ(curl_url_get(url.get(), CURLUPART_PATH, &path, 0), CURLUE_OK);
  EXPECT_STREQ(path, "/biz/production/");
  curl_free(path);
}

}  // namespace
}  // namespace orbelin
