// The client API's log: where it goes, the record format, the rollover with
// its one older copy, the modes of what it creates, and reconfiguration
// while other threads log.
#include <gtest/gtest.h>
#include <regex.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <iostream>
#include <sstream>
#include <string>
#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "EasyLogMgr.h"
#include "Log.h"
#include "temp_home.h"

namespace {

using kelvo_test::readFile;

// getline splits on newlines, and a trailing newline adds no empty last line, so records.size()
// counts records.
std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

mode_t modeOf(const std::string &path) {
  struct stat st;
  // Masking with 07777 keeps the permission bits plus setuid, setgid and sticky. A failed stat
  // gives 0, so a missing path fails any mode check.
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// What the calls inside wrote to file descriptor 1.
template <class F>
std::string captureStdout(F body) {
  // Buffered output from before is flushed first, so it does not land in the capture.
  fflush(stdout);
  char name[] = "/tmp/wuj_stdout_XXXXXX";
  const int fd = mkstemp(name);
  // Descriptor 1 is saved and pointed at the temp file. After the body, both C stdio and iostreams
  // are flushed before it is restored; otherwise their buffered text could reach the real stdout.
  const int saved = dup(1);
  dup2(fd, 1);
  body();
  fflush(stdout);
  std::cout.flush();
  dup2(saved, 1);
  close(saved);
  close(fd);
  const std::string text = readFile(name);
  unlink(name);
  return text;
}

// date, time with milliseconds, level, source file base name, line, text.
bool isRecord(const std::string &line) {
  // POSIX extended syntax. In "[^]/]" a leading ']' is literal, so the file field may hold neither
  // ']' nor '/', i.e. only a base name. REG_NOSUB is used because only match or no match matters.
  // A pattern that fails to compile counts as no match.
  regex_t re;
  const char *pattern =
      "^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2},[0-9]{3} \\[(INFO|ERROR)\\] \\[[^]/]+\\] [0-9]+ .+$";
  if (regcomp(&re, pattern, REG_EXTENDED | REG_NOSUB) != 0) return false;
  const bool match = regexec(&re, line.c_str(), 0, nullptr, 0) == 0;
  regfree(&re);
  return match;
}

TEST(ClientLog, RecordsGoOnlyToTheApplicationFile) {
  TempHome home;
  std::string out = captureStdout([] {
    CEasyLogMgr::Instance()->setAppId("app1");
    WUJ_LOG_INFO << "初始化成功";
    // std::hex carries through to the number, which the test expects as "d00003".
    WUJ_LOG_ERROR << "初始化鉴权失败，ret:" << std::hex << 0xd00003;
  });
  EXPECT_EQ(out, "") << "nothing reaches standard output once configured";

  const auto records = lines(readFile(home.logs("app1") + "kelvo_xj_sdk.log"));
  ASSERT_EQ(records.size(), 2u);
  for (const std::string &r : records) EXPECT_TRUE(isRecord(r)) << r;
  EXPECT_NE(records[0].find("[INFO] [log_test.cpp] "), std::string::npos) << records[0];
  EXPECT_NE(records[0].find(" 初始化成功"), std::string::npos);
  EXPECT_NE(records[1].find("[ERROR]"), std::string::npos);
  EXPECT_NE(records[1].find("初始化鉴权失败，ret:d00003"), std::string::npos) << "hex, no prefix, no blank";
}

TEST(ClientLog, EmptyOrNullAppIdChangesNothing) {
  TempHome home;
  CEasyLogMgr::Instance()->setAppId("keep");
  // Neither nullptr nor an empty string replaces the current app id.
  CEasyLogMgr::Instance()->setAppId(nullptr);
  CEasyLogMgr::Instance()->setAppId("");
  EXPECT_EQ(CEasyLogMgr::Instance()->appId(), "keep");
  WUJ_LOG_INFO << "still here";
  EXPECT_NE(readFile(home.logs("keep") + "kelvo_xj_sdk.log").find("still here"), std::string::npos);
}

TEST(ClientLog, ModesOfFoldersAndFile) {
  TempHome home;
  // umask 002 would still allow group and other bits, so 0700 and 0600 can hold only if the log
  // code sets the modes itself. The old mask is put back afterwards.
  const mode_t old = umask(002);
  CEasyLogMgr::Instance()->setAppId("modes");
  WUJ_LOG_INFO << "x";
  umask(old);
  for (const std::string &dir : {home.path() + "/Documents", home.path() + "/Documents/kelvo-sdk",
                                 home.path() + "/Documents/kelvo-sdk/modes", home.logs("modes")})
    EXPECT_EQ(modeOf(dir), 0700u) << dir;
  EXPECT_EQ(modeOf(home.logs("modes") + "kelvo_xj_sdk.log"), 0600u);
}

TEST(ClientLog, NewAppIdMovesTheLog) {
  TempHome home;
  CEasyLogMgr::Instance()->setAppId("first");
  WUJ_LOG_INFO << "to the first";
  CEasyLogMgr::Instance()->setAppId("second");
  WUJ_LOG_INFO << "to the second";
  const std::string first = readFile(home.logs("first") + "kelvo_xj_sdk.log");
  const std::string second = readFile(home.logs("second") + "kelvo_xj_sdk.log");
  EXPECT_NE(first.find("to the first"), std::string::npos);
  EXPECT_EQ(first.find("to the second"), std::string::npos);
  EXPECT_NE(second.find("to the second"), std::string::npos);
}

TEST(ClientLog, RecordCrossingTheLimitEndsTheOlderCopy) {
  TempHome home;
  const std::string dir = home.logs("roll");
  std::filesystem::create_directories(dir);
  const std::string path = dir + "kelvo_xj_sdk.log";
  // Just under the limit, so that a few records cross it.
  kelvo_test::writeFile(path, std::string(CEasyLogMgr::kMaxFileSize - 300, 'x') + "\n");
  CEasyLogMgr::Instance()->setAppId("roll");
  for (int i = 0; i < 10; i++) WUJ_LOG_INFO << "record " << i;

  const std::string copy = readFile(path + ".1");
  const std::string current = readFile(path);
  // The copy is at least the limit, so the record that crossed was written to the old file before
  // it was moved.
  ASSERT_GE(copy.size(), CEasyLogMgr::kMaxFileSize);
  const auto copyLines = lines(copy);
  const std::string crossing = copyLines.back();
  // The number after the last blank of the copy's last line is the record that crossed; the new
  // file must start with the one after it.
  const int crossed = std::stoi(crossing.substr(crossing.rfind(' ') + 1));
  const auto currentLines = lines(current);
  ASSERT_FALSE(currentLines.empty());
  EXPECT_NE(currentLines.front().find("record " + std::to_string(crossed + 1)), std::string::npos)
      << "the next record starts the new file";
  EXPECT_NE(currentLines.back().find("record 9"), std::string::npos);
  EXPECT_EQ(modeOf(path), 0600u);
}

TEST(ClientLog, FullFileFoundAtConfigurationMovesToTheCopy) {
  TempHome home;
  const std::string dir = home.logs("big");
  std::filesystem::create_directories(dir);
  const std::string path = dir + "kelvo_xj_sdk.log";
  const std::string old(6 * 1024 * 1024, 'o');
  kelvo_test::writeFile(path, old);
  // The existing .1 must be replaced by the full file, not added to.
  kelvo_test::writeFile(path + ".1", "older");  // an older copy is replaced
  CEasyLogMgr::Instance()->setAppId("big");
  WUJ_LOG_INFO << "after";
  EXPECT_EQ(readFile(path + ".1"), old);
  EXPECT_EQ(lines(readFile(path)).size(), 1u);
}

TEST(ClientLog, FailedFlushKeepsTheFileAsTheCopy) {
  // A log file that cannot take a byte (ENOSPC on every write): the failed
  // flush must not empty what the file held; it becomes the copy, and the
  // log goes on in a new file.
  TempHome home;
  const std::string dir = home.logs("full");
  std::filesystem::create_directories(dir);
  const std::string path = dir + "kelvo_xj_sdk.log";
  // Every write to /dev/full fails with ENOSPC.
  std::filesystem::create_symlink("/dev/full", path);
  CEasyLogMgr::Instance()->setAppId("full");
  WUJ_LOG_INFO << "lost to a full disk";
  WUJ_LOG_INFO << "into the new file";
  // The rename moves the link itself, so .1 is still a link to /dev/full.
  EXPECT_TRUE(std::filesystem::is_symlink(path + ".1")) << "the old file was moved, not emptied";
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  EXPECT_NE(readFile(path).find("into the new file"), std::string::npos);
  EXPECT_EQ(modeOf(path), 0600u);
}

TEST(ClientLog, ReconfigureWhileThreadsLog) {
  TempHome home;
  CEasyLogMgr::Instance()->setAppId("race");
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  auto writer = [&] {
    while (!stop) {
      WUJ_LOG_INFO << "from a thread";
      written++;
    }
  };
  std::thread a(writer), b(writer);
  for (int i = 0; i < 20; i++) {
    // The ids alternate, starting with "race2". The wait below requires at least four more records
    // after each switch, so both files receive records while the threads keep running.
    CEasyLogMgr::Instance()->setAppId(i % 2 ? "race" : "race2");
    // Both threads go on writing under each configuration.
    const int before = written;
    while (written < before + 4) std::this_thread::yield();
  }
  stop = true;
  a.join();
  b.join();
  for (const char *app : {"race", "race2"})
    EXPECT_NE(readFile(home.logs(app) + "kelvo_xj_sdk.log").find("from a thread"), std::string::npos) << app;
}

TEST(ClientLog, ControlCharactersOfOutsideValuesAreEscaped) {
  // Control characters become \x and two lowercase hex digits, so an outside value with a newline
  // stays on one record line. Multibyte UTF-8 text passes through unchanged.
  EXPECT_EQ(wuj::printable("dev\n2026-01-01 [ERROR] forged"), "dev\\x0a2026-01-01 [ERROR] forged");
  EXPECT_EQ(wuj::printable("USB\tKey\x7f"), "USB\\x09Key\\x7f");
  EXPECT_EQ(wuj::printable("设备"), "设备");
}

}  // namespace
