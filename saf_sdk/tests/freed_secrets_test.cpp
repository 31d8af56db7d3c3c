// No access token of ours is left in freed memory: every block freed
// during a login and one request under its token (a new session key), on a
// soft device filled from the stand-in, is searched for the token by the
// sanitizer's free hook (kelvo_test/freed_secrets.h). Only the copies that
// the list of third-party copies names may hold it. The sanitizer build
// only.
#include <dlfcn.h>
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include <curl/curl.h>
#include <jansson.h>

#include "kelvo_test/freed_secrets.h"
#include "service_user.h"

namespace {

using kelvo_test::FreedHit;
using kelvo_test::FreedSecrets;
using kelvo_test::TokenShape;

// The stand-in's access tokens: "t" and 48 hex digits.
const TokenShape kAccessToken{"access token", 't', 48};
// A text of that shape for the copies the test frees itself.
const char kMarker[] = "t0123456789abcdef0123456789abcdef0123456789abcdef";

std::vector<FreedHit> hitsOf(const std::vector<FreedHit> &hits, const std::string &text) {
  std::vector<FreedHit> out;
  for (const FreedHit &hit : hits)
    if (hit.text == text) out.push_back(hit);
  return out;
}

// Keeps the compiler from dropping a copy that nothing reads.
void keep(const void *copy) { asm volatile("" : : "r"(copy) : "memory"); }

// Copies freed unwiped on purpose, one way of freeing each. Each ends
// with keep(), so that the last free is no tail call and the function's
// frame is on its stack.
__attribute__((noinline)) void unwipedString() {
  {
    std::string copy(kMarker);
    keep(copy.data());
  }
  keep(nullptr);
}
__attribute__((noinline)) void unwipedArray() {
  {
    auto copy = std::make_unique<char[]>(sizeof kMarker);
    std::memcpy(copy.get(), kMarker, sizeof kMarker);
    keep(copy.get());
  }
  keep(nullptr);
}
__attribute__((noinline)) void unwipedMalloc() {
  void *copy = std::malloc(sizeof kMarker);
  std::memcpy(copy, kMarker, sizeof kMarker);
  keep(copy);
  std::free(copy);
  keep(nullptr);
}
__attribute__((noinline)) void unwipedRealloc() {
  char *copy = static_cast<char *>(std::malloc(sizeof kMarker));
  std::memcpy(copy, kMarker, sizeof kMarker);
  keep(copy);
  // The old block is freed by the move; the new one is wiped.
  char *moved = static_cast<char *>(std::realloc(copy, 4096));
  OPENSSL_cleanse(moved, sizeof kMarker);
  std::free(moved);
  keep(nullptr);
}
__attribute__((noinline)) void unwipedJansson() {
  json_decref(json_string(kMarker));
  keep(nullptr);
}
__attribute__((noinline)) void unwipedOpenSsl() {
  OPENSSL_free(OPENSSL_strdup(kMarker));
  keep(nullptr);
}
__attribute__((noinline)) void unwipedCurl() {
  curl_free(curl_easy_escape(nullptr, kMarker, 0));
  keep(nullptr);
}

TEST(FreedSecrets, TheHookSeesEveryWayOfFreeingAsACopyOfOurs) {
  struct Case {
    const char *name;
    void (*free)();
  } cases[] = {
      {"unwipedString", unwipedString},   {"unwipedArray", unwipedArray},     {"unwipedMalloc", unwipedMalloc},
      {"unwipedRealloc", unwipedRealloc}, {"unwipedJansson", unwipedJansson}, {"unwipedOpenSsl", unwipedOpenSsl},
      {"unwipedCurl", unwipedCurl},
  };
  for (const Case &c : cases) {
    FreedSecrets watch({}, {kAccessToken});
    c.free();
    std::vector<FreedHit> hits = watch.stop();
    ASSERT_EQ(hits.size(), 1u) << c.name << "\n" << kelvo_test::describeAll(hits);
    EXPECT_EQ(hits[0].text, kMarker) << c.name;
    EXPECT_TRUE(hits[0].ours()) << hits[0].describe();
    EXPECT_TRUE(hits[0].calledFrom(c.name)) << hits[0].describe();
  }
  EXPECT_EQ(FreedSecrets::lost(), 0u);
}

// A frame inside libcurl, in the function at `function` (as the unwinder
// would find it), named `name` by the symbolizer.
kelvo_test::FreedFrame curlFrame(const void *function, const char *name) {
  Dl_info info{};
  EXPECT_NE(dladdr(function, &info), 0);
  kelvo_test::FreedFrame frame;
  frame.object = info.dli_fname != nullptr ? info.dli_fname : "";
  frame.symbol = info.dli_saddr;
  frame.calls = {{name, "", 0}};
  return frame;
}

kelvo_test::FreedFrame ourFrame(const char *function, const char *file) {
  kelvo_test::FreedFrame frame;
  frame.object = "/build/saf_freed_secrets_test";
  frame.calls = {{function, file, 10}};
  frame.ours = true;
  return frame;
}

// Stacks as a free inside libcurl leaves them: a third-party copy only
// under the function of libcurl that the entry names, found by address,
// and called from a caller on the list.
TEST(FreedSecrets, ThirdPartyCopiesAreToldByTheLibrarysFunctionUnderOurFrame) {
  const void *perform = reinterpret_cast<const void *>(&curl_easy_perform);
  const void *cleanup = reinterpret_cast<const void *>(&curl_easy_cleanup);
  const void *freeList = reinterpret_cast<const void *>(&curl_slist_free_all);
  const void *escape = reinterpret_cast<const void *>(&curl_easy_escape);
  const kelvo_test::FreedFrame inner = curlFrame(escape, "");
  const kelvo_test::FreedFrame request = ourFrame("request", "/src/saf_sdk/src/network/net.cpp");
  const kelvo_test::FreedFrame post =
      ourFrame("orbelin::BusinessClient::post", "/src/Orbelin/MacApp/BusinessClient.cpp");
  struct Case {
    const char *name;
    std::vector<kelvo_test::FreedFrame> frames;
    bool ours;
  } cases[] = {
      {"inside curl_easy_perform from request", {inner, curlFrame(perform, "curl_easy_perform"), request}, false},
      {"inside curl_easy_cleanup from post", {inner, curlFrame(cleanup, "curl_easy_cleanup"), post}, false},
      {"our header list freed by curl_slist_free_all from request",
       {curlFrame(freeList, "curl_slist_free_all"), request},
       true},
      {"curl_slist_free_all under curl_easy_perform's name",
       {inner, curlFrame(freeList, "curl_easy_perform"), request},
       true},
      {"curl_easy_perform from a caller not on the list",
       {inner, curlFrame(perform, "curl_easy_perform"), ourFrame("post", "/src/saf_sdk/src/network/kms.cpp")},
       true},
      {"curl_easy_perform with no function of ours on the stack",
       {inner, curlFrame(perform, "curl_easy_perform")},
       true},
      {"freed by our frame itself", {request}, true},
  };
  for (const Case &c : cases) {
    FreedHit hit;
    hit.frames = c.frames;
    kelvo_test::classify(hit);
    EXPECT_EQ(hit.ours(), c.ours) << c.name << "\n" << hit.describe();
  }
}

class FreedTokens : public saftest::ServiceUserTest {};

TEST_F(FreedTokens, ALoginAndARequestUnderItsTokenLeaveItOnlyInThirdPartyCopies) {
  ASSERT_NO_FATAL_FAILURE(startUser("freed"));
  JwAppInfo app = saftest::appInfo(account_);
  JwAppInfo peer = saftest::appInfo("peer");
  JwAuthInfo auth = {};
  auth.type = 1;
  char text[1024] = {};
  uint32_t length = sizeof text - 1;
  int32_t validity = 0;
  LoginToken *token = nullptr;
  char keyId[128] = {};
  KEYHANDLE key = nullptr;

  FreedSecrets watch({}, {kAccessToken});
  uint32_t login = SAF_JwLogin(nullptr, &app, &auth, &token, &validity, text, &length);
  uint32_t create = login == SAF_OK ? SAF_JwCreateSessionKey(token, &peer, 0, keyId, sizeof keyId, &key) : 0;
  unwipedString();
  std::vector<FreedHit> hits = watch.stop();

  if (token != nullptr) tokens_.push_back(token);
  if (key != nullptr) keys_.push_back(key);
  ASSERT_EQ(login, SAF_OK);
  ASSERT_EQ(create, SAF_OK);
  ASSERT_EQ(std::string(text, length).size(), 49u);
  std::vector<FreedHit> copies = hitsOf(hits, std::string(text, length));
  OPENSSL_cleanse(text, sizeof text);
  std::cout << "Copies of the access token freed:\n" << kelvo_test::describeAll(copies);
  EXPECT_TRUE(kelvo_test::oursOnly(copies).empty()) << kelvo_test::describeAll(kelvo_test::oursOnly(copies));

  // The deliberate copy was seen among them.
  std::vector<FreedHit> marker = hitsOf(hits, kMarker);
  ASSERT_EQ(marker.size(), 1u);
  EXPECT_TRUE(marker[0].ours() && marker[0].calledFrom("unwipedString")) << marker[0].describe();
  EXPECT_EQ(FreedSecrets::lost(), 0u);
}

}  // namespace
