#include "kelvo_test/local_services_environment.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace kelvo_test {

namespace {

std::optional<LocalServices> g_services;

// Registered when a test program links this file's code, before main runs:
// GoogleTest owns the environment and calls SetUp before the first test.
[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new LocalServicesEnvironment);

}  // namespace

void LocalServicesEnvironment::SetUp() {
  try {
    const char* running = std::getenv("KELVO_LOCAL_SERVICES");
    if (running && *running) {
      g_services = LocalServices::attach(running);
    } else {
      g_services = LocalServices::start();
      setenv("KELVO_LOCAL_SERVICES", g_services->stateDir().c_str(), 1);
    }
  } catch (const std::exception& e) {
    // No test of this program can run without the instance. A failure here
    // would have GoogleTest mark every test skipped, which CTest counts as
    // passed: the program ends with a failure instead.
    std::fprintf(stderr, "%s\n", e.what());
    std::fflush(stderr);
    std::_Exit(EXIT_FAILURE);
  }
  setenv("SSL_CERT_FILE", g_services->caFile().c_str(), 1);
}

void LocalServicesEnvironment::TearDown() {
  if (g_services && g_services->owned()) unsetenv("KELVO_LOCAL_SERVICES");
  g_services.reset();  // stops an owned instance, leaves an attached one running
}

LocalServices& LocalServicesEnvironment::services() {
  if (!g_services) throw std::logic_error("the local services did not start (see the environment's failure)");
  return *g_services;
}

bool LocalServicesEnvironment::attached() { return g_services && !g_services->owned(); }

void LocalServicesTest::SetUp() {
  if (const char* home = std::getenv("HOME")) previousHome_ = home;
  home_.emplace();
  setenv("HOME", home_->path().c_str(), 1);
  if (!LocalServicesEnvironment::attached()) services().reset();
}

void LocalServicesTest::TearDown() {
  if (previousHome_)
    setenv("HOME", previousHome_->c_str(), 1);
  else
    unsetenv("HOME");
  home_.reset();
}

}  // namespace kelvo_test
