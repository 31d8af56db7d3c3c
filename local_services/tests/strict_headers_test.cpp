// Strict mode: the header rules of the key-address and key-service paths.
#include <gtest/gtest.h>

#include <algorithm>

#include "https_client.h"
#include "kelvo_test/local_services_environment.h"

namespace kelvo_test {
namespace {

using Json = nlohmann::json;

constexpr const char* kBody = R"({"spmId":"HW-0001"})";

// The client's headers with the one called `name` replaced by `line`
// (removed when line is empty).
std::vector<std::string> _withHeader(const std::string& name, const std::string& line) {
  std::vector<std::string> headers = Https_clientHeaders();
  auto it =
      std::find_if(headers.begin(), headers.end(), [&](const std::string& h) { return h.starts_with(name + ":"); });
  // The named header must be in the client set, since the iterator is used without a check against
  // end.
  if (line.empty())
    headers.erase(it);
  else
    *it = line;
  return headers;
}

class StrictHeadersTest : public LocalServicesTest {
 protected:
  static HttpReply send(const std::string& url, std::vector<std::string> headers) {
    HttpRequest request;
    request.url = url;
    request.body = kBody;
    request.headers = std::move(headers);
    return Https_send(request);
  }

  // The request was refused as the rules say: 400, code 9400, and the
  // journal names the broken rule.
  static void expectRefused(const HttpReply& reply, const std::string& rule) {
    ASSERT_EQ(reply.result, CURLE_OK);
    EXPECT_EQ(reply.status, 400);
    // Json::parse throws here when the body is not JSON, which fails the test.
    EXPECT_EQ(Json::parse(reply.body)["code"], 9400);
    // The last journal entry is taken to be this request's, so nothing else may reach the services
    // in between.
    Json entry = services().journal()["entries"].back();
    EXPECT_EQ(entry["status"], 400);
    ASSERT_TRUE(entry["violation"].is_string());
    EXPECT_NE(entry["violation"].get<std::string>().find(rule), std::string::npos) << entry["violation"];
  }
};

TEST_F(StrictHeadersTest, RefusesEachBrokenRule) {
  struct Case {
    const char* header;
    std::string line;  // empty: header left out
    const char* rule;  // what the journal names
  };
  // As the cases show, a traceId is "16-" followed by exactly 16 lowercase hex digits and a spanId
  // is 16 lowercase hex digits with no prefix. The listed near misses of Content-Type,
  // Cache-Control and User-Agent are refused.
  const Case cases[] = {
      {"traceId", "", "traceId"},
      {"traceId", "traceId: 15-0123456789abcdef", "traceId"},
      {"traceId", "traceId: 16-0123456789ABCDEF", "traceId"},
      {"traceId", "traceId: 16-0123456789abcde", "traceId"},
      {"traceId", "traceId: 16-0123456789abcdef0", "traceId"},
      {"traceId", "traceId: 0123456789abcdef", "traceId"},
      {"spanId", "", "spanId"},
      {"spanId", "spanId: 0123456789abcde", "spanId"},
      {"spanId", "spanId: 0123456789ABCDEF", "spanId"},
      {"spanId", "spanId: 16-0123456789abcdef", "spanId"},
      {"Content-Type", "", "Content-Type"},
      {"Content-Type", "Content-Type: application/json", "Content-Type"},
      {"Content-Type", "Content-Type: application/json; charset=UTF-8", "Content-Type"},
      {"Cache-Control", "", "Cache-Control"},
      {"Cache-Control", "Cache-Control: no-store", "Cache-Control"},
      {"User-Agent", "User-Agent: curl/7.88.1", "User-Agent"},
  };
  // Ids differ per case (the broken one aside), so only the named rule breaks.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.empty() ? std::string(c.header) + " left out" : c.line);
    expectRefused(send(services().url("qdns") + kKeyAddressPath, _withHeader(c.header, c.line)), c.rule);
  }
}

TEST_F(StrictHeadersTest, RefusesAHeaderSentTwice) {
  std::vector<std::string> headers = Https_clientHeaders();
  // A second Cache-Control line is refused whatever its value.
  headers.push_back("Cache-Control: no-cache");
  expectRefused(send(services().url("qdns") + kKeyAddressPath, headers), "Cache-Control");
}

TEST_F(StrictHeadersTest, RefusesIdsThatWereSentBefore) {
  const std::string url = services().url("qdns") + kKeyAddressPath;
  std::vector<std::string> first = Https_clientHeaders();
  // A first clean send must succeed, so that its ids count as already seen.
  ASSERT_EQ(send(url, first).status, 200);

  std::vector<std::string> sameTrace = Https_clientHeaders();
  // Index 0 holds the traceId line and index 1 the spanId line; each fresh header set carries new
  // ids, so only the copied one repeats.
  sameTrace[0] = first[0];
  expectRefused(send(url, sameTrace), "traceId");

  std::vector<std::string> sameSpan = Https_clientHeaders();
  sameSpan[1] = first[1];
  expectRefused(send(url, sameSpan), "spanId");
}

TEST_F(StrictHeadersTest, AppliesToKeyServicePathsButNotToControl) {
  // Key-service paths are checked, also one that no endpoint serves...
  const std::string kms = services().url("kms");
  // An empty header set is refused on traceId even on an unserved path, which answers 404 only
  // when the headers are valid: the header check runs before routing.
  expectRefused(send(kms + "/iam-auth/auth/firstRequest", {}), "traceId");
  EXPECT_EQ(send(kms + "/iam-auth/auth/firstRequest", Https_clientHeaders()).status, 200);
  expectRefused(send(kms + "/kms-server/murn/v1/nothing", {}), "traceId");
  EXPECT_EQ(send(kms + "/kms-server/murn/v1/nothing", Https_clientHeaders()).status, 404);

  // ...control is not.
  HttpRequest request;
  request.method = "GET";
  request.url = kms + "/__ctl/info";
  // A control request with no headers at all is answered with 200.
  EXPECT_EQ(Https_send(request).status, 200);
}

TEST_F(StrictHeadersTest, OffLetsEveryHeaderSetPass) {
  services().config({{"strict", false}});
  HttpReply reply = send(services().url("qdns") + kKeyAddressPath, {});
  EXPECT_EQ(reply.status, 200);
  EXPECT_TRUE(services().journal()["entries"].back()["violation"].is_null());
}

TEST_F(StrictHeadersTest, ARefusedRequestTakesNoFaultRule) {
  const std::string url = services().url("qdns") + kKeyAddressPath;
  // A fault on every path answering 503: the refused request still gets 400 and 9400, so the
  // header check comes before faults, and the next valid request gets the 503.
  services().addFault({{"path", "*"}, {"kind", "status"}, {"params", {{"status", 503}}}});
  expectRefused(send(url, {}), "traceId");
  EXPECT_EQ(send(url, Https_clientHeaders()).status, 503);
}

}  // namespace
}  // namespace kelvo_test
