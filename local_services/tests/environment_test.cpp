// The GoogleTest environment and fixture: what a test is given, and the
// attach mode of child processes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>

#include "https_client.h"
#include "kelvo_test/local_services_environment.h"

extern char** environ;

namespace kelvo_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

std::string _env(const char* name)
{
  const char* value = std::getenv(name);
  return value ? value : "";
}

class EnvironmentTest : public LocalServicesTest {};

TEST_F(EnvironmentTest, GivesTheTrustFileAFreshHomeAndTheStateDirectory)
{
  EXPECT_EQ(_env("SSL_CERT_FILE"), services().caFile().string());
  EXPECT_EQ(_env("KELVO_LOCAL_SERVICES"), services().stateDir().string());
  EXPECT_EQ(_env("HOME"), home().string());
  EXPECT_TRUE(fs::is_directory(home()));
  EXPECT_TRUE(fs::is_empty(home()));
  EXPECT_TRUE(services().owned());
  EXPECT_FALSE(LocalServicesEnvironment::attached());

  // A client that trusts SSL_CERT_FILE alone reaches the services.
  HttpRequest request;
  request.method = "GET";
  request.url = services().url("kms") + "/__ctl/info";
  EXPECT_EQ(Https_send(request).result, CURLE_OK);
}

// Run only as the child of the test below, which passes what it expects.
TEST_F(EnvironmentTest, DISABLED_ChildAttachesToItsParentsInstance)
{
  ASSERT_TRUE(LocalServicesEnvironment::attached());
  EXPECT_FALSE(services().owned());
  EXPECT_EQ(services().url("kms"), _env("KELVO_TEST_PARENT_KMS"));
  EXPECT_NE(_env("HOME"), _env("KELVO_TEST_PARENT_HOME"));
  // The parent's rule is still there: attaching reset nothing.
  EXPECT_EQ(services().control("GET", "fault")["rules"].size(), 1u);
  services().config({{"dataSource", "2"}});  // seen by the parent afterwards
}

TEST_F(EnvironmentTest, AChildProcessAttachesAndLeavesTheInstanceRunning)
{
  services().addFault({{"path", "*"}, {"kind", "status"}, {"params", {{"status", 503}}}});
  setenv("KELVO_TEST_PARENT_KMS", services().url("kms").c_str(), 1);
  setenv("KELVO_TEST_PARENT_HOME", home().c_str(), 1);

  std::string self = fs::read_symlink("/proc/self/exe");
  std::string filter = "--gtest_filter=EnvironmentTest.DISABLED_ChildAttachesToItsParentsInstance";
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {self.data(), filter.data(), disabled.data(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, environ), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // Still running, with the rule and the child's setting.
  Json config = services().control("GET", "config");
  EXPECT_EQ(config["dataSource"], "2");
  EXPECT_EQ(services().control("GET", "fault")["rules"].size(), 1u);
}

TEST(LocalServicesAttach, RefusesADirectoryWithoutARunningInstance)
{
  TempDir empty;
  EXPECT_THROW(LocalServices::attach(empty.path()), std::runtime_error);
}

}  // namespace
}  // namespace kelvo_test
