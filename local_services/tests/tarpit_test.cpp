// The tarpit: connections are accepted and never answered.
#include <gtest/gtest.h>

#include "https_client.h"
#include "kelvo_test/local_services_environment.h"
#include "tcp_client.h"

namespace kelvo_test {
namespace {

class TarpitTest : public LocalServicesTest {};

TEST_F(TarpitTest, AnHttpsClientWaitsUntilItsTimeOut) {
  HttpRequest request;
  request.url = services().url("tarpit") + kKeyAddressPath;
  request.body = R"({"spmId":"HW-0001"})";
  request.headers = Https_clientHeaders();
  // 300 ms bounds the wait, so the test ends on curl's own timeout.
  request.timeoutMs = 300;
  EXPECT_EQ(Https_send(request).result, CURLE_OPERATION_TIMEDOUT);
}

TEST_F(TarpitTest, SendsNothingAndKeepsTheConnectionOpen) {
  TcpConnection connection(services().port("tarpit"));
  ASSERT_TRUE(connection.connected());
  ASSERT_TRUE(connection.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  // closed starts true, so reading false afterwards shows that receive cleared it and saw no
  // close.
  bool closed = true;
  // No bytes within 300 ms and no close: the connection stays open and silent.
  EXPECT_EQ(connection.receive(300, closed), "");
  EXPECT_FALSE(closed);
}

}  // namespace
}  // namespace kelvo_test
