// A failing statement is logged by what it does, never by its text. On a
// data prefix that is full, creating a device fails in its transaction; the
// log names the statement by its purpose, and neither the tables'
// definitions nor the default PIN that the application table's definition
// holds reach a log. Only the data
// prefix is full: a tmpfs mounted over it in a private mount namespace of a
// child process, while the logs go to the real disk. The program runs in a
// user namespace of its own (unshare -Ur), where it is root.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "child_process.h"
#include "prepared_device.h"

namespace {

using namespace skftest;
using kelvo_test::readFile;

constexpr ULONG kNoNamespace = 0xFFFFFFF0u;
constexpr ULONG kNotFilled = 0xFFFFFFF1u;
constexpr const char *kDefaultPin = "40962753";

/* Writes until the file system refuses: true when it is full. */
bool fill(const std::string &path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  char block[4096] = {};
  for (size_t n = sizeof block; n > 0; n /= 2)
    while (write(fd, block, n) == static_cast<ssize_t>(n)) {
    }
  bool full = errno == ENOSPC;
  close(fd);
  return full;
}

TEST(SkfStatementLog, FullDataPrefixLogsTheStepNeverTheStatement) {
  ASSERT_EQ(geteuid(), 0u) << "a tmpfs in a private mount namespace needs root: run under unshare -Ur";
  TempDir logs, data;
  std::optional<ULONG> rc = inChild([&]() -> ULONG {
    int console = open((logs / "console.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (console < 0 || dup2(console, STDOUT_FILENO) < 0 || dup2(console, STDERR_FILENO) < 0) return kNoNamespace;
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", data.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0700") != 0)
      return kNoNamespace;
    if (!fill(data / "filler")) return kNotFilled;
    uint32_t verbose = 0;
    if (SKF(Config)(SKF_CONFIG_LOG_LEVEL, &verbose, sizeof verbose) != SAR_OK ||
        configure(SKF_CONFIG_LOG_DIR, logs.path()) != SAR_OK ||
        configure(SKF_CONFIG_DATA_PREFIX, data.path()) != SAR_OK)
      return kNotFilled;
    return SKF(CreateDev)(const_cast<LPSTR>("Full1"));
  });
  ASSERT_TRUE(rc.has_value());
  ASSERT_NE(*rc, kNoNamespace) << "no private mount namespace with a tmpfs here: " << readFile(logs / "console.log");
  ASSERT_NE(*rc, kNotFilled) << "the tmpfs could not be filled";
  EXPECT_EQ(*rc, SAR_DB_ERR);

  std::string log = readFile(logs / "kelvo_skf_sdk.log");
  // The creation is one transaction: whichever of its statements meets the
  // full disk is named by what it does.
  const size_t failed = log.find(" failed: database or disk is full");
  ASSERT_NE(failed, std::string::npos) << log;
  const size_t exec = log.rfind(" exec ", failed);
  EXPECT_TRUE(exec != std::string::npos && log.find('\n', exec) > failed) << log;
  EXPECT_EQ(log.find("CREATE TABLE"), std::string::npos) << log;
  size_t files = 0;
  for (const auto &entry : std::filesystem::directory_iterator(logs.path())) {
    ++files;
    EXPECT_EQ(readFile(entry.path()).find(kDefaultPin), std::string::npos) << entry.path();
  }
  EXPECT_GE(files, 2u);
}

}  // namespace
