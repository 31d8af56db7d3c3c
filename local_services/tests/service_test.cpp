/*
 * Registers test devices through the key service or the control endpoints and reads each device's
 * fill back as bytes. It runs both login steps and sends post and get requests to the kms listener
 * through one shared sender. That sender adds the client headers and an optional token, then
 * parses the reply as JSON. Failures are recorded as gtest expectations and never thrown, so a
 * helper still returns (possibly a discarded JSON value) and the test carries on.
 */
#include "service_test.h"

#include <saf_settings.h>

namespace kelvo_test {

using Json = nlohmann::json;

namespace {

Json _send(HttpRequest request, const std::string& token) {
  // The request's headers are replaced outright, not appended to; the token is added verbatim,
  // with no scheme in front.
  request.headers = Https_clientHeaders();
  if (!token.empty()) request.headers.push_back("Authorization: " + token);
  HttpReply reply = Https_send(request);
  EXPECT_EQ(reply.result, CURLE_OK);
  // With allow_exceptions false, a body that is not JSON yields a discarded value rather than an
  // exception, and the next check prints the raw body.
  Json parsed = Json::parse(reply.body, nullptr, false);
  EXPECT_FALSE(parsed.is_discarded()) << reply.body;
  return parsed;
}

}  // namespace

ServiceTest::Device ServiceTest::softDevice(const std::string& account, std::uint64_t keyLength) {
  FillClient client;
  Json reply = post("/kms-server/murn/v1/fillKey/scmAdd",
                    client.request(services().info()["authCode"], kAppId, account, keyLength, 2));
  // A code other than 200 is reported with at most the first 200 characters of the reply.
  EXPECT_EQ(reply["code"], 200) << reply.dump().substr(0, 200);
  Device device{reply["data"]["spmId"], account, {}};
  // The fill is not in the scmAdd reply; it is read as hex from the control account record of the
  // new spmId.
  device.fill = oracle::fromHex(services().control("GET", "account?spmId=" + device.spmId)["fill"].get<std::string>());
  return device;
}

ServiceTest::Device ServiceTest::hardwareDevice(const std::string& serial, const std::string& account) {
  services().control(
      "POST", "hwtoken",
      {{"serial", serial}, {"account", account}, {"appId", kAppId}, {"appName", "KelvoApp"}, {"pin", "1234"}});
  // For a hardware token the serial is also the spmId under which its account record is found.
  Json record = services().control("GET", "account?spmId=" + serial);
  return {serial, account, oracle::fromHex(record["fill"].get<std::string>())};
}

Bytes ServiceTest::calMacIv() { return oracle::fromHex(KELVO_CALMAC_IV_HEX); }

std::string ServiceTest::login(const Device& device) {
  Login result = Login_run(services().url("kms"), device.spmId, device.account, kAppId, device.fill, calMacIv());
  EXPECT_FALSE(result.token.empty()) << result.first.dump() << " " << result.second.dump();
  return result.token;
}

Json ServiceTest::post(const std::string& path, const Json& body, const std::string& token) {
  HttpRequest request;
  request.url = services().url("kms") + path;
  request.body = body.dump();
  return _send(std::move(request), token);
}

Json ServiceTest::get(const std::string& path, const std::string& token) {
  HttpRequest request;
  request.method = "GET";
  request.url = services().url("kms") + path;
  return _send(std::move(request), token);
}

long ServiceTest::controlStatus(const std::string& method, const std::string& path, const Json& body) {
  HttpRequest request;
  request.method = method;
  request.url = services().url("kms") + "/__ctl/" + path;
  // The default null body goes out as an empty body.
  request.body = body.is_null() ? "" : body.dump();
  // Without a type curl sends a form, which the server would parse.
  request.headers = {"Content-Type: application/json"};
  // Only the status is returned and the body is ignored, so a refused call is judged by its status
  // alone.
  return Https_send(request).status;
}

}  // namespace kelvo_test
