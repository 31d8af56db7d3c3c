// The CONNECT proxy: tunnels to the stand-in's own ports only, and records
// what the client told it.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "https_client.h"
#include "kelvo_test/local_services_environment.h"
#include "tcp_client.h"

namespace kelvo_test {
namespace {

using Json = nlohmann::json;

// Base64 as the Proxy-Authorization header carries it: the buffer holds 4 characters per started 3
// bytes plus the NUL EVP_EncodeBlock writes, then is cut to the returned length, so 21 bytes give
// 28 characters.
std::string _base64(const std::string& text) {
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

class ConnectProxyTest : public LocalServicesTest {
 protected:
  // Sends a fixed JSON body to url through the proxy listener with userPassword as proxy
  // credentials; the second test passes an empty one and expects no header.
  static HttpReply throughProxy(const std::string& url, const std::string& userPassword = "",
                                const std::string& method = "POST") {
    HttpRequest request;
    request.method = method;
    request.url = url;
    request.body = R"({"spmId":"HW-0001"})";
    request.headers = Https_clientHeaders();
    request.proxy = services().url("proxy");
    request.proxyUserPassword = userPassword;
    return Https_send(request);
  }
};

TEST_F(ConnectProxyTest, TunnelsToTheServicesAndRecordsProxyAuthorization) {
  HttpReply reply = throughProxy(services().url("qdns") + kKeyAddressPath, "proxyuser:s3cret pass");
  ASSERT_EQ(reply.result, CURLE_OK);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(Json::parse(reply.body)["data"]["kmsUrl"], services().url("kms"));

  // Two entries: the proxy's CONNECT, whose path is the host:port target, then the request that
  // went through the tunnel.
  Json entries = services().journal()["entries"];
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["listener"], "proxy");
  EXPECT_EQ(entries[0]["method"], "CONNECT");
  EXPECT_EQ(entries[0]["path"], "127.0.0.1:" + std::to_string(services().port("qdns")));
  EXPECT_EQ(entries[0]["status"], 200);
  EXPECT_EQ(entries[0]["headers"]["Proxy-Authorization"], "Basic " + _base64("proxyuser:s3cret pass"));
  EXPECT_EQ(entries[1]["listener"], "qdns");  // the tunnelled request itself
  EXPECT_EQ(entries[1]["status"], 200);
}

TEST_F(ConnectProxyTest, WithoutCredentialsSendsNoProxyAuthorization) {
  ASSERT_EQ(throughProxy(services().url("kms") + "/__ctl/info", "", "GET").status, 200);
  Json entry = services().journal()["entries"][0];
  EXPECT_EQ(entry["method"], "CONNECT");
  EXPECT_FALSE(entry["headers"].contains("Proxy-Authorization"));
}

TEST_F(ConnectProxyTest, RefusesTargetsThatAreNotTheStandInsPorts) {
  struct Case {
    std::string target;
    int status;
  };
  // Only a listener's port on the loopback is tunnelled: an unknown port, another host, the
  // proxy's own port, a port with a digit appended and a target with no port are each refused,
  // while localhost to kms is accepted.
  const Case cases[] = {
      {"127.0.0.1:1", 403},
      {"203.0.113.7:" + std::to_string(services().port("qdns")), 403},
      {"127.0.0.1:" + std::to_string(services().port("proxy")), 403},
      {"127.0.0.1:" + std::to_string(services().port("qdns")) + "0", 403},
      {"127.0.0.1", 403},
      {"localhost:" + std::to_string(services().port("kms")), 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // A raw TCP connection writes CONNECT by hand, so targets an HTTP client would not send still
    // reach the proxy; each case's status must also be the last journal entry's.
    TcpConnection connection(services().port("proxy"));
    ASSERT_TRUE(connection.send("CONNECT " + c.target + " HTTP/1.1\r\nHost: " + c.target + "\r\n\r\n"));
    bool closed = false;
    std::string answer = connection.receive(10000, closed);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << answer;
    EXPECT_EQ(services().journal()["entries"].back()["status"], c.status);
  }
}

TEST_F(ConnectProxyTest, ServesNoOtherMethod) {
  const std::string target = services().url("qdns") + kKeyAddressPath;
  // A proxied GET with an absolute URL and an unparseable head; either 405 or 400 counts as the
  // refusal.
  for (const std::string& head :
       {"GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", std::string("nonsense\r\n\r\n")}) {
    SCOPED_TRACE(head);
    TcpConnection connection(services().port("proxy"));
    ASSERT_TRUE(connection.send(head));
    bool closed = false;
    std::string answer = connection.receive(10000, closed);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 405 ") || answer.starts_with("HTTP/1.1 400 ")) << answer;
  }
}

}  // namespace
}  // namespace kelvo_test
