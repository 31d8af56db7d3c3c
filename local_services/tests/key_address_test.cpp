// The key-address service: which bodies it answers, what it answers, and
// where it is served.
#include <gtest/gtest.h>

#include "https_client.h"
#include "kelvo_test/local_services_environment.h"

namespace kelvo_test {
namespace {

using Json = nlohmann::json;

// Fixture over the shared local services. lastEntry reads the final journal entry, so each check
// of it must come right after the request it concerns.
class KeyAddressTest : public LocalServicesTest {
 protected:
  // Takes the last element of the journal's entries array, which the tests read as the record of
  // the request just sent.
  static Json lastEntry() { return services().journal()["entries"].back(); }
};

// Three body forms are accepted: a KS-style spmId with type 2, an account plus appId with type 2,
// and a bare spmId. Each must get the key-service listener's URL as kmsUrl, and dataSource as the
// text "1", not a number.
TEST_F(KeyAddressTest, AnswersEachBodyFormWithTheKeyServiceBase) {
  const std::string kms = services().url("kms");
  for (const char* body : {R"({"spmId":"KS12345678901234","type":2})",
                           R"({"account":"alice","appId":"DaxKmsApp","type":2})", R"({"spmId":"HW-0001"})"}) {
    SCOPED_TRACE(body);
    // The request goes to the qdns listener, while the reply must name the kms listener's URL.
    HttpReply reply = Https_post(services().url("qdns") + kKeyAddressPath, body);
    ASSERT_EQ(reply.result, CURLE_OK);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(Json::parse(reply.body),
              (Json{{"code", 200}, {"msg", "success"}, {"data", {{"kmsUrl", kms}, {"dataSource", "1"}}}}));
    // A null violation means the journal recorded nothing wrong with this exchange.
    EXPECT_TRUE(lastEntry()["violation"].is_null());
  }
}

// Configured values come back as given, so dataSource is the number 1 here rather than the default
// text "1". After reset() both members return to their defaults.
TEST_F(KeyAddressTest, AnswersTheConfiguredAddressAndSourceUntilReset) {
  const std::string url = services().url("qdns") + kKeyAddressPath;
  const std::string body = R"({"spmId":"HW-0001"})";
  services().config({{"kmsUrl", "https://kms.test:9443/"}, {"dataSource", 1}});
  EXPECT_EQ(Json::parse(Https_post(url, body).body)["data"],
            (Json{{"kmsUrl", "https://kms.test:9443/"}, {"dataSource", 1}}));

  services().reset();
  EXPECT_EQ(Json::parse(Https_post(url, body).body)["data"],
            (Json{{"kmsUrl", services().url("kms")}, {"dataSource", "1"}}));
}

// A JSON object in none of the known forms gets HTTP 200 with code 3024; a body that is not a JSON
// object gets HTTP 400 with code 9400. Every refusal leaves a violation string in the journal.
TEST_F(KeyAddressTest, RefusesBodiesOfNoKnownForm) {
  struct Case {
    const char* body;
    long status;
    int code;
  };
  // Examples: type 3 or the text "2", a numeric or empty spmId, an account without an appId or
  // with an empty one, members of both forms mixed, and an empty object.
  const Case cases[] = {
      {R"({"spmId":"KS1","type":3})", 200, 3024},
      {R"({"spmId":"KS1","type":"2"})", 200, 3024},
      {R"({"spmId":12})", 200, 3024},
      {R"({"spmId":""})", 200, 3024},
      {R"({"account":"alice","type":2})", 200, 3024},
      {R"({"account":"alice","appId":"","type":2})", 200, 3024},
      {R"({"account":"alice","appId":"app","type":2,"spmId":"KS1"})", 200, 3024},
      {R"({"spmId":"KS1","account":"alice"})", 200, 3024},
      {R"({})", 200, 3024},
      {R"(["spmId"])", 400, 9400},
      {R"(spmId=KS1)", 400, 9400},
      {"", 400, 9400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    HttpReply reply = Https_post(services().url("qdns") + kKeyAddressPath, c.body);
    ASSERT_EQ(reply.result, CURLE_OK);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(Json::parse(reply.body)["code"], c.code);
    EXPECT_TRUE(lastEntry()["violation"].is_string());
  }
}

// Only POST to kKeyAddressPath on the qdns listener is served. The kms listener or another path
// gives 404, and GET on the right path gives 405.
TEST_F(KeyAddressTest, IsServedOnlyByPostOnTheKeyAddressListener) {
  struct Case {
    const char* listener;
    const char* method;
    const char* path;
    long status;
  };
  const Case cases[] = {
      {"kms", "POST", kKeyAddressPath, 404},  // a client given the key-service base by mistake
      {"qdns", "GET", kKeyAddressPath, 405},
      {"qdns", "POST", "/kms/api/v1/dolv/qdns/applyKeyAddress", 404},
      {"qdns", "GET", "/__ctl/info", 404},  // control belongs to the key-service listener
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.listener) + " " + c.method + " " + c.path);
    HttpRequest request;
    request.method = c.method;
    // The same body and client headers are sent in every case, so only the listener, method and
    // path differ.
    request.url = services().url(c.listener) + c.path;
    request.body = R"({"spmId":"HW-0001"})";
    request.headers = Https_clientHeaders();
    HttpReply reply = Https_send(request);
    ASSERT_EQ(reply.result, CURLE_OK);
    EXPECT_EQ(reply.status, c.status);
  }
}

}  // namespace
}  // namespace kelvo_test
