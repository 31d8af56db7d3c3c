// The stand-in services for GoogleTest programs.
//
// Linking this and using LocalServicesTest (or LocalServicesEnvironment::
// services()) gives the test process one instance of kelvo-local-services,
// started before the first test and stopped after the last; ctest runs each
// discovered test as its own process, so each gets its own instance.
// SSL_CERT_FILE is set to the instance's ca.pem and KELVO_LOCAL_SERVICES to
// its state directory, so that child processes the test starts attach to it.
// NO_PROXY is left alone: libcurl reads it even for a proxy set on the
// handle, which would let a proxied request bypass the proxy listener.
//
// When KELVO_LOCAL_SERVICES already names the state directory of a running
// instance, the process attaches to that one instead, and neither resets nor
// stops it (a test's second user runs as a child process with its own HOME
// against its parent's services).
#pragma once

#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "kelvo_test/temp_dir.h"
#include "local_services_launcher.h"

namespace kelvo_test {

using kelvo::LocalServices;

class LocalServicesEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;

  // The process's instance; the calling test fails when there is none.
  static LocalServices& services();
  // True when the instance belongs to another process.
  static bool attached();
};

// A test with a fresh temporary HOME, and the instance reset first (unless
// it belongs to another process).
class LocalServicesTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  static LocalServices& services() { return LocalServicesEnvironment::services(); }
  std::filesystem::path home() const { return home_ ? home_->path() : std::string(); }

 private:
  std::optional<TempDir> home_;
  std::optional<std::string> previousHome_;
};

}  // namespace kelvo_test
