// The GoogleTest environment and fixture: what a test is given, and the
// attach mode of child processes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <vector>
#include <sys/wait.h>

#include "https_client.h"
#include "kelvo_test/local_services_environment.h"

extern char** environ;

namespace kelvo_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

std::string _env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

class EnvironmentTest : public LocalServicesTest {};

TEST_F(EnvironmentTest, GivesTheTrustFileAFreshHomeAndTheStateDirectory) {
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
TEST_F(EnvironmentTest, DISABLED_ChildAttachesToItsParentsInstance) {
  ASSERT_TRUE(LocalServicesEnvironment::attached());
  EXPECT_FALSE(services().owned());
  EXPECT_EQ(services().url("kms"), _env("KELVO_TEST_PARENT_KMS"));
  EXPECT_NE(_env("HOME"), _env("KELVO_TEST_PARENT_HOME"));
  // The parent's rule is still there: attaching reset nothing.
  EXPECT_EQ(services().control("GET", "fault")["rules"].size(), 1u);
  services().config({{"dataSource", "2"}});  // seen by the parent afterwards
}

TEST_F(EnvironmentTest, AChildProcessAttachesAndLeavesTheInstanceRunning) {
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

TEST(LocalServicesAttach, RefusesADirectoryWithoutARunningInstance) {
  TempDir empty;
  EXPECT_THROW(LocalServices::attach(empty.path()), std::runtime_error);
}

// Without an instance no test of a program can run: the program fails,
// rather than reporting its tests skipped (which CTest counts as passed).
TEST(LocalServicesEnvironmentSetUp, NoInstanceFailsTheProgram) {
  TempDir empty;
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string(*e).rfind("KELVO_LOCAL_SERVICES=", 0) != 0) env.emplace_back(*e);
  }
  env.push_back("KELVO_LOCAL_SERVICES=" + empty.path());
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const std::string output = empty.path() + "/output.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::string self = fs::read_symlink("/proc/self/exe");
  std::string filter = "--gtest_filter=EnvironmentTest.GivesTheTrustFileAFreshHomeAndTheStateDirectory";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t child = 0;
  int spawned = posix_spawn(&child, self.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(spawned, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Shown in lower case: CTest would take the child's own "[  SKIPPED ]"
  // in this test's output for a skip of this test.
  std::string text = readFile(output);
  const bool skipped = text.find("SKIPPED") != std::string::npos;
  for (size_t at = text.find("SKIPPED"); at != std::string::npos; at = text.find("SKIPPED", at))
    text.replace(at, 7, "skipped");
  ASSERT_TRUE(WIFEXITED(status)) << text;
  EXPECT_NE(WEXITSTATUS(status), 0) << text;
  EXPECT_FALSE(skipped) << text;
  EXPECT_NE(text.find("no running instance"), std::string::npos) << text;
}

}  // namespace
}  // namespace kelvo_test
