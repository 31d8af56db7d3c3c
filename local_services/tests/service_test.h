// The fixture of the service tests: devices made as clients get them (a
// soft-module fill, a provisioned hardware token), logins, and requests
// with or without a token.
#ifndef KELVO_LOCAL_SERVICES_TESTS_SERVICE_TEST_H
#define KELVO_LOCAL_SERVICES_TESTS_SERVICE_TEST_H

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "client_side.h"
#include "https_client.h"
#include "kelvo_test/local_services_environment.h"

namespace kelvo_test {

class ServiceTest : public LocalServicesTest {
 protected:
  static constexpr const char* kAppId = "DaxKmsApp";

  struct Device {
    std::string spmId;
    std::string account;
    Bytes fill;
  };

  // A soft-module device of `account`, filled through getSpmId and scmAdd.
  static Device softDevice(const std::string& account, std::uint64_t keyLength = 2048);
  // A hardware token of `account` provisioned with `serial`.
  static Device hardwareDevice(const std::string& serial, const std::string& account);

  // The SDK's calMac IV.
  static Bytes calMacIv();
  // Both login steps; the token (the test fails when there is none).
  static std::string login(const Device& device);

  // A request to the key-service listener with the client's headers, and
  // "Authorization: <token>" unless the token is empty; the reply parsed.
  static nlohmann::json post(const std::string& path, const nlohmann::json& body, const std::string& token = "");
  static nlohmann::json get(const std::string& path, const std::string& token = "");

  // The HTTP status of a control call that may be refused.
  static long controlStatus(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr);
  static nlohmann::json lastEntry() { return services().journal()["entries"].back(); }
};

}  // namespace kelvo_test

#endif
