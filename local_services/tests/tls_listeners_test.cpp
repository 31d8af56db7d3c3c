// The certificates: the services verify under ca.pem for 127.0.0.1 and
// localhost; the two TLS-fault listeners fail a verifying client and serve
// the same services once their fault is taken away.
#include <gtest/gtest.h>

#include "https_client.h"
#include "kelvo_test/local_services_environment.h"

namespace kelvo_test {
namespace {

class TlsListenersTest : public LocalServicesTest {};

TEST_F(TlsListenersTest, VerifyingClientsSeeEachListenersCertificate) {
  const std::string stateDir = services().stateDir();
  struct Case {
    const char* listener;
    const char* host;  // the name the client asks for, resolved to 127.0.0.1
    std::string caFile;
    CURLcode result;
  };
  const Case cases[] = {
      {"qdns", "127.0.0.1", stateDir + "/ca.pem", CURLE_OK},
      {"qdns", "localhost", stateDir + "/ca.pem", CURLE_OK},
      {"otherca", "127.0.0.1", stateDir + "/ca.pem", CURLE_PEER_FAILED_VERIFICATION},
      {"otherca", "127.0.0.1", stateDir + "/otherca.pem", CURLE_OK},
      {"wronghost", "127.0.0.1", stateDir + "/ca.pem", CURLE_PEER_FAILED_VERIFICATION},
      {"wronghost", "localhost", stateDir + "/ca.pem", CURLE_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.listener) + " as " + c.host + " under " + c.caFile);
    const std::string port = std::to_string(services().port(c.listener));
    HttpRequest request;
    request.url = std::string("https://") + c.host + ":" + port + kKeyAddressPath;
    if (std::string_view(c.host) == "localhost") request.resolve = {std::string("localhost:") + port + ":127.0.0.1"};
    request.caFile = c.caFile;
    request.body = R"({"spmId":"HW-0001"})";
    request.headers = Https_clientHeaders();
    HttpReply reply = Https_send(request);
    EXPECT_EQ(reply.result, c.result);
    if (c.result == CURLE_OK) {
      EXPECT_EQ(reply.status, 200);
    }
  }
}

}  // namespace
}  // namespace kelvo_test
