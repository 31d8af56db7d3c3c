// Log files: rollover by size and by date (with an injected clock),
// retention by count, total size and filter, and a restart on an existing
// log file, where no record may be lost and no file may pass its limit.
#include "mox/common/util/log_file_writer.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "kelvo_test/temp_dir.h"
#include "prefix_filter.h"

namespace fs = std::filesystem;

namespace {

using kelvo_test::readFile;
using kelvo_test::TempDir;
using kelvo_test::writeFile;

constexpr uint32_t kOff = 0xFFFFFFFFu;
constexpr int64_t kMiB = 1 << 20;

std::atomic<int64_t> g_now{0};
int64_t fakeClock() { return g_now.load(); }

// Milliseconds of a local date and time (the tests run in UTC).
int64_t at(int year, int month, int day, int hour, int minute, int second) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return static_cast<int64_t>(timegm(&t)) * 1000;
}

class LogFileTest : public testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    g_now = at(2026, 12, 15, 10, 0, 0);
    Log_setClock(fakeClock);
  }
  void TearDown() override {
    LogConfig off = {nullptr, nullptr, nullptr, 0, kOff};
    Log_config(&off, nullptr);
    Log_setClock(nullptr);
  }

  // A record made now by the injected clock, for file names.
  LogRecord record() const {
    LogRecord r{};
    time_t seconds = static_cast<time_t>(g_now.load() / 1000);
    localtime_r(&seconds, &r.time);
    r.path = "a/b.c";
    r.tag = "t";
    return r;
  }

  struct WriterDeleter {
    void operator()(LogFileWriter *w) const { LogFileWriter_free(w); }
  };
  struct ManagerDeleter {
    void operator()(LogManager *m) const { LogManager_free(m); }
  };
  using Writer = std::unique_ptr<LogFileWriter, WriterDeleter>;
  using Manager = std::unique_ptr<LogManager, ManagerDeleter>;

  Writer writer(const std::string &name, LogManager *m) {
    Writer w(LogFileWriter_new());
    EXPECT_TRUE(LogFileWriter_init(w.get(), (tmp / name).c_str(), m));
    return w;
  }

  bool put(LogFileWriter *w, const std::string &bytes) {
    LogRecord r = record();
    return LogFileWriter_write(w, bytes.data(), bytes.size(), &r);
  }

  // Names and sizes of the files of the directory.
  std::map<std::string, uintmax_t> files() const {
    std::map<std::string, uintmax_t> out;
    for (const auto &e : fs::directory_iterator(tmp.path())) {
      out[e.path().filename()] = e.is_regular_file() ? e.file_size() : 0;
    }
    return out;
  }

  TempDir tmp;
};

TEST_F(LogFileTest, SizeRolloverNamesSlicesAndKeepsTheFinishedCount) {
  LogManagerConfig mc = {1000, 2, -1, -1, nullptr, nullptr};
  Manager m(LogManager_new(&mc));
  Writer w = writer("kelvo_saf_sdk.log", m.get());
  std::string rec(100, 'r');
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(put(w.get(), rec));
  // Two full files so far, the second still open.
  EXPECT_EQ(files(),
            (std::map<std::string, uintmax_t>{{"kelvo_saf_sdk.log", 1000}, {"kelvo_saf_sdk.[slice1].log", 1000}}));
  // Opening the third deletes the oldest: two finished files are kept.
  ASSERT_TRUE(put(w.get(), rec));
  EXPECT_EQ(files(), (std::map<std::string, uintmax_t>{{"kelvo_saf_sdk.[slice1].log", 1000},
                                                       {"kelvo_saf_sdk.[slice2].log", 100}}));
  EXPECT_STREQ(LogFileWriter_currentName(w.get()), "kelvo_saf_sdk.[slice2].log");
}

// Permission bits of a file, -1 when it does not exist.
int modeOf(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

TEST_F(LogFileTest, LogFilesAndTheirSlicesAreReadableByTheOwnerOnly) {
  // A permissive umask: the mode comes from the writer, not from the caller.
  mode_t previous = umask(0);
  writeFile(tmp / "wide.log", "from an earlier build\n");
  chmod((tmp / "wide.log").c_str(), 0644);
  LogManagerConfig mc = {1000, 5, -1, -1, nullptr, nullptr};
  Manager m(LogManager_new(&mc));
  Writer w = writer("kelvo_saf_sdk.log", m.get());
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(put(w.get(), std::string(100, 'r')));
  Writer appended = writer("wide.log", nullptr);
  ASSERT_TRUE(put(appended.get(), "appended\n"));
  umask(previous);
  std::map<std::string, int> modes;
  for (const auto &[name, size] : files()) modes[name] = modeOf(tmp / name);
  EXPECT_EQ(modes, (std::map<std::string, int>{{"kelvo_saf_sdk.log", 0600},
                                               {"kelvo_saf_sdk.[slice1].log", 0600},
                                               {"kelvo_saf_sdk.[slice2].log", 0600},
                                               {"wide.log", 0600}}));
}

TEST_F(LogFileTest, ARecordThatDoesNotFitContinuesInTheNextFile) {
  LogManagerConfig mc = {1000, 5, -1, -1, nullptr, nullptr};
  Manager m(LogManager_new(&mc));
  Writer w = writer("s.log", m.get());
  ASSERT_TRUE(put(w.get(), std::string(700, 'a')));
  ASSERT_TRUE(put(w.get(), std::string(700, 'b')));
  EXPECT_EQ(readFile(tmp / "s.log"), std::string(700, 'a') + std::string(300, 'b'));
  EXPECT_EQ(readFile(tmp / "s.[slice1].log"), std::string(400, 'b'));
}

TEST_F(LogFileTest, UsersSettingsLimitTheNextFileByTheRoomLeft) {
  // 2 files of 2000 bytes and 4010 in total, as the libraries configure
  // 2 MiB, 2 files and 4 MiB + 1 KiB, scaled down.
  LogManagerConfig mc = {2000, 2, 4010, -1, nullptr, nullptr};
  Manager m(LogManager_new(&mc));
  Writer w = writer("u.log", m.get());
  EXPECT_EQ(LogFileWriter_writeLimit(w.get()), 2000);
  ASSERT_TRUE(put(w.get(), std::string(2000, 'a')));
  ASSERT_TRUE(put(w.get(), std::string(2000, 'b')));  // u.log finished, slice1 full
  EXPECT_EQ(LogManager_window(m.get()), 1);
  EXPECT_EQ(LogManager_currWriteLimit(m.get()), 2000);  // 4010 - 2000 left
  ASSERT_TRUE(put(w.get(), std::string(10, 'c')));      // slice1 finished, u.log deleted
  EXPECT_EQ(files(), (std::map<std::string, uintmax_t>{{"u.[slice1].log", 2000}, {"u.[slice2].log", 10}}));
  EXPECT_EQ(LogManager_window(m.get()), 1);
  EXPECT_EQ(LogFileWriter_writeLimit(w.get()), 2000 - 10);
}

TEST_F(LogFileTest, ANameWithAnotherDotCannotRollOverBySize) {
  LogManagerConfig mc = {100, 5, -1, -1, nullptr, nullptr};
  Manager m(LogManager_new(&mc));
  Writer w = writer("app.v2.log", m.get());
  ASSERT_TRUE(put(w.get(), std::string(100, 'a')));
  EXPECT_FALSE(put(w.get(), std::string(10, 'b')));  // lost
  EXPECT_EQ(files(), (std::map<std::string, uintmax_t>{{"app.v2.log", 100}}));
}

TEST_F(LogFileTest, DateChangeGivesTheDatedName) {
  Writer w = writer("app_${year}${month}${day}.log", nullptr);
  g_now = at(2026, 12, 15, 23, 59, 59);
  ASSERT_TRUE(put(w.get(), "before midnight\n"));
  g_now = at(2026, 12, 16, 0, 0, 1);
  ASSERT_TRUE(put(w.get(), "after midnight\n"));
  EXPECT_EQ(readFile(tmp / "app_20261215.log"), "before midnight\n");
  EXPECT_EQ(readFile(tmp / "app_20261216.log"), "after midnight\n");
}

TEST_F(LogFileTest, DateChangeReturnsFromASliceToTheUnslicedName) {
  LogManagerConfig mc = {100, 10, -1, -1, nullptr, nullptr};
  Manager m(LogManager_new(&mc));
  Writer w = writer("plain.log", m.get());
  ASSERT_TRUE(put(w.get(), std::string(100, 'a')));
  ASSERT_TRUE(put(w.get(), std::string(10, 'b')));
  EXPECT_STREQ(LogFileWriter_currentName(w.get()), "plain.[slice1].log");
  // Without date variables the date change goes back to the plain name;
  // that file is full, so the record continues in the next free slice.
  g_now = at(2026, 12, 16, 0, 0, 1);
  ASSERT_TRUE(put(w.get(), std::string(10, 'c')));
  auto got = files();
  EXPECT_EQ(got["plain.log"], 100u);
  for (const auto &[name, size] : got) EXPECT_LE(size, 100u) << name;
  uintmax_t total = 0;
  for (const auto &[name, size] : got) total += size;
  EXPECT_EQ(total, 120u);
}

TEST_F(LogFileTest, DateChangeWithoutDateVariablesKeepsTheFile) {
  Writer w = writer("keep.log", nullptr);
  ASSERT_TRUE(put(w.get(), "one\n"));
  g_now = at(2026, 12, 16, 0, 0, 1);
  ASSERT_TRUE(put(w.get(), "two\n"));
  EXPECT_EQ(files(), (std::map<std::string, uintmax_t>{{"keep.log", 8}}));
}

TEST_F(LogFileTest, AnyZeroLimitDeletesAcceptedLogsAtSetUp) {
  writeFile(tmp / "old1.log", "x");
  writeFile(tmp / "old2.log", "y");
  writeFile(tmp / "notes.txt", "z");
  fs::create_directory(tmp / "dir.log");
  LogManagerConfig mc = {1000, 0, -1, -1, nullptr, nullptr};
  Manager m(LogManager_new(&mc));
  testing::internal::CaptureStderr();
  Writer w = writer("new.log", m.get());
  EXPECT_NE(testing::internal::GetCapturedStderr().find("no log file allowed"), std::string::npos);
  EXPECT_EQ(files(), (std::map<std::string, uintmax_t>{{"notes.txt", 1}, {"dir.log", 0}}));
}

TEST_F(LogFileTest, AFileLargerThanOneFileMayBeIsDeletedOnRegistration) {
  writeFile(tmp / "huge.log", std::string(1001, 'h'));
  writeFile(tmp / "fits.log", std::string(1000, 'f'));
  LogManagerConfig mc = {1000, 5, -1, -1, nullptr, nullptr};
  Manager m(LogManager_new(&mc));
  Writer w = writer("x.log", m.get());
  EXPECT_EQ(files(), (std::map<std::string, uintmax_t>{{"fits.log", 1000}}));
  EXPECT_EQ(LogManager_window(m.get()), 1);
}

TEST_F(LogFileTest, TotalLimitDeletesOldestUntilItFits) {
  LogManagerConfig mc = {1000, 10, 2500, -1, nullptr, nullptr};
  Manager m(LogManager_new(&mc));
  for (const char *name : {"a.log", "b.log", "c.log"}) {
    writeFile(tmp / name, std::string(1000, 'x'));
    testing::internal::CaptureStderr();
    EXPECT_TRUE(LogManager_add(m.get(), (tmp / name).c_str(), g_now.load()));
    testing::internal::GetCapturedStderr();
    g_now += 1000;
  }
  // The third does not fit beside the first two: the oldest goes.
  EXPECT_EQ(files(), (std::map<std::string, uintmax_t>{{"b.log", 1000}, {"c.log", 1000}}));
  EXPECT_EQ(LogManager_window(m.get()), 2);
  EXPECT_EQ(LogManager_currWriteLimit(m.get()), 500);
}

TEST_F(LogFileTest, ExpiredFilesAreDeleted) {
  writeFile(tmp / "aged.log", "old");
  LogManagerConfig mc = {1000, 10, -1, 3600, nullptr, nullptr};
  Manager m(LogManager_new(&mc));
  struct stat st;
  ASSERT_EQ(stat((tmp / "aged.log").c_str(), &st), 0);
  // The file is two hours old by the injected clock.
  g_now = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000 + 2 * 3600 * 1000;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(LogManager_add(m.get(), (tmp / "aged.log").c_str(), -1));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("expire"), std::string::npos);
  EXPECT_FALSE(fs::exists(tmp / "aged.log"));
}

// Counts deletions instead of deleting.
struct CountingRemover {
  PathHandler base;
  std::vector<std::string> removed;
};
bool countProcess(PathHandler *self, const char *path) {
  auto *r = reinterpret_cast<CountingRemover *>(self);
  r->removed.emplace_back(path);
  return unlink(path) == 0;
}
const PathHandlerVt kCountVt = {countProcess};

TEST_F(LogFileTest, RetentionKeepsTheCountAndSparesLogsTheFilterRejects) {
  static PrefixFilter filter = {{&kPrefixVt}, "kelvo_saf_sdk"};
  // The other libraries' logs of the shared folder, older and larger.
  writeFile(tmp / "kelvo_skf_sdk.log", std::string(5000, 's'));
  writeFile(tmp / "kelvo_xj_sdk.log", std::string(5000, 'x'));
  writeFile(tmp / "kelvo_saf_sdk.[slice9].log", std::string(5000, 'o'));  // ours, too big
  CountingRemover remover = {{&kCountVt}, {}};
  LogManagerConfig mc = {1000, 2, 2100, -1, &filter.base, &remover.base};
  Manager m(LogManager_new(&mc));
  Writer w = writer("kelvo_saf_sdk.log", m.get());
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(put(w.get(), std::string(100, 'r')));
  auto got = files();
  EXPECT_EQ(got["kelvo_skf_sdk.log"], 5000u);
  EXPECT_EQ(got["kelvo_xj_sdk.log"], 5000u);
  int ours = 0;
  for (const auto &[name, size] : got) {
    if (name.rfind("kelvo_saf_sdk", 0) == 0) {
      ++ours;
      EXPECT_LE(size, 1000u) << name;
    }
  }
  EXPECT_EQ(ours, 2);  // one finished and the open one
  for (const std::string &p : remover.removed) {
    EXPECT_EQ(fs::path(p).filename().string().rfind("kelvo_saf_sdk", 0), 0u) << p;
  }
  EXPECT_FALSE(remover.removed.empty());
}

// Numbered records of `size` bytes each, "<number> xxx...\n".
std::string numbered(int i, size_t size) {
  std::string head = std::to_string(i) + " ";
  return head + std::string(size - head.size() - 1, 'x') + "\n";
}

// A restart on an existing log, configured as the libraries configure it
// (2 MiB per file, 2 finished files, 4 MiB + 1 KiB in all, their prefix
// filter), with the log path spelled the ways callers spell it: the SAF SDK
// joins a prefix that ends in "/" with "/" + the name. Each row writes as
// much as fits into the existing file and one slice, so retention has no
// reason to delete anything: no record may be lost and no file may pass
// its limit.
struct RestartCase {
  const char *label;
  size_t earlier;  // bytes the last run left in the log
  std::string (*spell)(const std::string &dir, const std::string &name);
};

void PrintTo(const RestartCase &c, std::ostream *os) { *os << c.label << " on " << c.earlier << " bytes"; }

std::string plainSpelling(const std::string &dir, const std::string &name) { return dir + "/" + name; }
std::string doubledSlash(const std::string &dir, const std::string &name) { return dir + "//" + name; }
std::string dotSegment(const std::string &dir, const std::string &name) { return dir + "/./" + name; }
std::string prefixWithSlash(const std::string &dir, const std::string &name) {
  std::string prefix = dir + "/";  // a log prefix ending in "/"
  return prefix + "/" + name;
}

class LogRestartTest : public LogFileTest, public testing::WithParamInterface<RestartCase> {};

TEST_P(LogRestartTest, LosesNothingAndKeepsTheLimit) {
  const RestartCase &c = GetParam();
  const std::string name = "kelvo_saf_sdk.log";
  std::string earlier(c.earlier, 'e');
  earlier.back() = '\n';
  writeFile(tmp / name, earlier);

  static PrefixFilter filter = {{&kPrefixVt}, "kelvo_saf_sdk"};
  std::string path = c.spell(tmp.path(), name);
  LogConfig cfg = {"saf", "${message}", path.c_str(), 0, LOG_INFO};
  LogManagerConfig mc = {2 * kMiB, 2, 4 * kMiB + 1024, -1, &filter.base, nullptr};
  ASSERT_TRUE(Log_config(&cfg, &mc));
  constexpr size_t kRecord = 1000;
  const int records = static_cast<int>((4 * kMiB - c.earlier) / kRecord) - 10;
  for (int i = 0; i < records; ++i) {
    std::string r = numbered(i, kRecord);
    r.pop_back();  // the logger adds the line end
    Log_log(LOG_INFO, "a/b.c", 1, "f", "%s", r.c_str());
  }
  auto got = files();
  for (const auto &[file, size] : got) EXPECT_LE(size, static_cast<uintmax_t>(2 * kMiB)) << file;
  EXPECT_EQ(got[name], static_cast<uintmax_t>(2 * kMiB));

  // The files in order hold the earlier content and then every record once.
  std::string all = readFile(tmp / name);
  for (int slice = 1; fs::exists(tmp / ("kelvo_saf_sdk.[slice" + std::to_string(slice) + "].log")); ++slice) {
    all += readFile(tmp / ("kelvo_saf_sdk.[slice" + std::to_string(slice) + "].log"));
  }
  ASSERT_EQ(all.size(), earlier.size() + records * kRecord);
  EXPECT_EQ(all.compare(0, earlier.size(), earlier), 0);
  for (int i = 0; i < records; ++i) {
    ASSERT_EQ(all.compare(earlier.size() + i * kRecord, kRecord, numbered(i, kRecord)), 0) << "record " << i;
  }
}

std::vector<RestartCase> restartCases() {
  std::vector<RestartCase> cases;
  const std::pair<const char *, std::string (*)(const std::string &, const std::string &)> spellings[] = {
      {"Plain", plainSpelling},
      {"DoubledSlash", doubledSlash},
      {"DotSegment", dotSegment},
      {"PrefixEndingInSlash", prefixWithSlash},
  };
  for (const auto &[label, spell] : spellings) {
    cases.push_back({label, 11, spell});
    cases.push_back({label, static_cast<size_t>(3 * kMiB / 2), spell});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Spellings, LogRestartTest, testing::ValuesIn(restartCases()),
                         [](const testing::TestParamInfo<RestartCase> &info) {
                           return std::string(info.param.label) +
                                  (info.param.earlier > 1000 ? "OnALargeLog" : "OnASmallLog");
                         });

// The writer that stops in its window between the look at the file's size
// and the write: it says so on one pipe and waits for a byte on another.
// Armed for one write.
int g_stopSays = -1;
int g_stopWaits = -1;
void stopInTheWindow(const char *) {
  const int says = std::exchange(g_stopSays, -1);
  if (says < 0) return;
  char c = 'w';
  if (write(says, &c, 1) != 1 || read(g_stopWaits, &c, 1) != 1) _exit(4);
}

// Whether process `pid` waits for a file lock: a blocked request is a "->"
// line of /proc/locks ("1: -> FLOCK  ADVISORY  WRITE <pid> ...").
bool waitsForALock(pid_t pid) {
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream words(line);
    std::string number, arrow, kind, advice, mode, owner;
    words >> number >> arrow >> kind >> advice >> mode >> owner;
    if (arrow == "->" && owner == std::to_string(pid)) return true;
  }
  return false;
}

// Two processes log to one file as the libraries configure it, both with
// the file open. Writer A stops between its look at the file's size and its
// write, while writer B writes more than the room A saw: the look and the
// write are one step for the other writer, who waits for it (or, without
// that, B fills the file and A's write takes it past its limit). No file
// passes 2 MiB and no byte is lost.
TEST_F(LogFileTest, TwoProcessesOnOneLogKeepItsLimit) {
  std::string path = tmp / "kelvo_skf_sdk.log";
  LogConfig cfg = {"skf", "${message}", path.c_str(), 0, LOG_INFO};
  LogManagerConfig mc = {2 * kMiB, 2, 4 * kMiB + 1024, -1, nullptr, nullptr};
  constexpr size_t kRecord = 1000;
  constexpr int kRecordsOfB = 2100;  // more than the 2 MiB the file holds
  // Pipes: both writers say they have the file open; each is told to go
  // on; A says it stopped and is told to resume; B's end of `bDone` closes
  // when B is done.
  int ready[2], goA[2], goB[2], stopped[2], resume[2], bDone[2];
  for (int *p : {ready, goA, goB, stopped, resume, bDone}) ASSERT_EQ(pipe(p), 0);
  auto runWriter = [&](int p, int go, int records) {
    if (!Log_config(&cfg, &mc)) _exit(2);
    auto logRecord = [&](int i) {
      std::string r = numbered(p * 10000 + i, kRecord);
      r.pop_back();  // the logger adds the line end
      Log_log(LOG_INFO, "a/b.c", 1, "f", "%s", r.c_str());
    };
    logRecord(0);
    char c = 'r';
    if (write(ready[1], &c, 1) != 1 || read(go, &c, 1) != 1) _exit(3);
    if (p == 0) {
      g_stopSays = stopped[1];
      g_stopWaits = resume[0];
      LogFileWriter_setWriteSeam(stopInTheWindow);
    }
    for (int i = 1; i <= records; ++i) logRecord(i);
    _exit(0);
  };
  pid_t a = fork();
  ASSERT_GE(a, 0);
  if (a == 0) {
    close(bDone[1]);
    runWriter(0, goA[0], 1);
  }
  pid_t b = fork();
  ASSERT_GE(b, 0);
  if (b == 0) runWriter(1, goB[0], kRecordsOfB);
  close(bDone[1]);
  char c = 0;
  for (int i = 0; i < 2; ++i) ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(write(goA[1], "g", 1), 1);
  ASSERT_EQ(read(stopped[0], &c, 1), 1) << "A stopped in its window";
  ASSERT_EQ(write(goB[1], "g", 1), 1);
  // A resumes once B is done, or waits for A's lock: B has done what it
  // can while A is stopped.
  bool bBlocked = false;
  for (;;) {
    struct pollfd done = {bDone[0], POLLIN, 0};
    if (poll(&done, 1, 1) > 0) break;
    if ((bBlocked = waitsForALock(b))) break;
  }
  ASSERT_EQ(write(resume[1], "r", 1), 1);
  for (pid_t child : {a, b}) {
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  for (int *p : {ready, goA, goB, stopped, resume}) {
    close(p[0]);
    close(p[1]);
  }
  close(bDone[0]);
  uintmax_t total = 0;
  for (const auto &[file, size] : files()) {
    EXPECT_LE(size, static_cast<uintmax_t>(2 * kMiB)) << file << (bBlocked ? "" : ", B wrote while A was stopped");
    total += size;
  }
  EXPECT_EQ(total, (3 + kRecordsOfB) * kRecord);
  EXPECT_EQ(files().size(), 2u);
}

TEST_F(LogFileTest, RestartDoesNotRegisterTheCurrentFileTwice) {
  // With two finished files allowed, the file appended to after a restart
  // must survive while its first slice is written.
  std::string earlier(1500, 'e');
  writeFile(tmp / "r.log", earlier);
  LogManagerConfig mc = {2000, 2, -1, -1, nullptr, nullptr};
  Manager m(LogManager_new(&mc));
  Writer w = writer("r.log", m.get());
  EXPECT_EQ(LogManager_window(m.get()), 1);  // found by the scan
  ASSERT_TRUE(put(w.get(), std::string(1000, 'n')));
  EXPECT_EQ(LogManager_window(m.get()), 1);  // r.log finished once, slice1 open
  EXPECT_EQ(files(), (std::map<std::string, uintmax_t>{{"r.log", 2000}, {"r.[slice1].log", 500}}));
  ASSERT_TRUE(put(w.get(), std::string(1500, 'n')));  // slice1 full, still open
  EXPECT_EQ(files(), (std::map<std::string, uintmax_t>{{"r.log", 2000}, {"r.[slice1].log", 2000}}));
}

TEST_F(LogFileTest, AFullExistingFileRollsOverAtOnce) {
  writeFile(tmp / "f.log", std::string(1000, 'e'));
  LogManagerConfig mc = {1000, 5, -1, -1, nullptr, nullptr};
  Manager m(LogManager_new(&mc));
  Writer w = writer("f.log", m.get());
  ASSERT_TRUE(put(w.get(), "new\n"));
  EXPECT_EQ(files(), (std::map<std::string, uintmax_t>{{"f.log", 1000}, {"f.[slice1].log", 4}}));
}

TEST_F(LogFileTest, SwitchingTheNameFinishesTheFile) {
  LogManagerConfig mc = {1000, 5, -1, -1, nullptr, nullptr};
  Manager m(LogManager_new(&mc));
  Writer w = writer("one.log", m.get());
  ASSERT_TRUE(put(w.get(), "a\n"));
  EXPECT_FALSE(LogFileWriter_changeNameFmt(w.get(), "two.txt"));
  ASSERT_TRUE(LogFileWriter_changeNameFmt(w.get(), "two.log"));
  EXPECT_STREQ(LogFileWriter_currentName(w.get()), "");
  EXPECT_EQ(LogManager_window(m.get()), 1);
  ASSERT_TRUE(put(w.get(), "b\n"));
  EXPECT_EQ(readFile(tmp / "one.log"), "a\n");
  EXPECT_EQ(readFile(tmp / "two.log"), "b\n");
}

TEST_F(LogFileTest, ManagerWithoutCountOrTotalRegistersNothing) {
  LogManagerConfig mc = {1000, -1, -1, -1, nullptr, nullptr};
  Manager m(LogManager_new(&mc));
  EXPECT_EQ(LogManager_window(m.get()), -1);
  EXPECT_EQ(LogManager_currWriteLimit(m.get()), 1000);
  EXPECT_FALSE(LogManager_pop(m.get()));
  Writer w = writer("n.log", m.get());
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(put(w.get(), std::string(100, 'z')));
  EXPECT_EQ(files().size(), 3u);  // nothing is ever deleted
}

TEST_F(LogFileTest, ANameThatWouldNotFitIsRefusedNeverCut) {
  struct Case {
    const char *what;
    std::string name;  // the configured name template
    std::map<std::string, uintmax_t> after;
  };
  const std::string longStem(245, 's');
  const Case cases[] = {
      // 240 + 4 x 4 digits + ".log": 260 characters once expanded.
      {"expanded template", std::string(240, 'n') + "${year}${year}${year}${year}.log", {}},
      // The file fits (249 characters), its first slice would not (258).
      {"next slice", longStem + ".log", {{longStem + ".log", 100}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    LogManagerConfig mc = {100, 2, -1, -1, nullptr, nullptr};
    Manager m(LogManager_new(&mc));
    Writer w(LogFileWriter_new());
    ASSERT_TRUE(LogFileWriter_init(w.get(), (dir / c.name).c_str(), m.get()));
    LogRecord r = record();
    std::string bytes(150, 'x');
    testing::internal::CaptureStderr();
    EXPECT_FALSE(LogFileWriter_write(w.get(), bytes.data(), bytes.size(), &r));
    testing::internal::GetCapturedStderr();
    std::map<std::string, uintmax_t> found;
    for (const auto &e : fs::directory_iterator(dir.path())) found[e.path().filename()] = e.file_size();
    EXPECT_EQ(found, c.after);
  }
}

TEST_F(LogFileTest, AManagerInPlaceIsSetUpFromItsConfigAndZeroedByDestroy) {
  struct Case {
    const char *what;
    LogManagerConfig mc;
    bool ok;
    int64_t window;  // registered files, -1 when nothing is registered
    int64_t limit;   // bytes the next file may take
  };
  const Case cases[] = {
      {"count and single limit", {1000, 2, -1, -1, nullptr, nullptr}, true, 0, 1000},
      {"single limit only", {1000, -1, -1, -1, nullptr, nullptr}, true, -1, 1000},
      {"total limit only", {-1, -1, 4000, -1, nullptr, nullptr}, true, 0, 4000},
      {"nothing limited", {-1, -1, -1, -1, nullptr, nullptr}, true, -1, -1},
      {"total below single", {1000, 2, 500, -1, nullptr, nullptr}, false, -1, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    LogManager m{};
    testing::internal::CaptureStderr();
    EXPECT_EQ(LogManager_init(&m, &c.mc), c.ok);
    std::string err = testing::internal::GetCapturedStderr();
    if (c.ok) {
      EXPECT_EQ(LogManager_window(&m), c.window);
      EXPECT_EQ(LogManager_currWriteLimit(&m), c.limit);
      EXPECT_EQ(err, "");
    } else {
      EXPECT_NE(err.find("total log limit 500 < single log limit 1000"), std::string::npos) << err;
      EXPECT_EQ(m.files, nullptr);
    }
    LogManager_destroy(&m);
    EXPECT_EQ(m.files, nullptr);
    EXPECT_EQ(m.used, 0);
    EXPECT_EQ(m.config.singleLimit, 0);
    EXPECT_EQ(m.config.maxFiles, 0);
  }
}

TEST_F(LogFileTest, AManagerInPlaceKeepsRetentionAndDestroyLeavesTheFiles) {
  LogManagerConfig mc = {1000, 2, -1, -1, nullptr, nullptr};
  LogManager m{};
  ASSERT_TRUE(LogManager_init(&m, &mc));
  {
    Writer w = writer("p.log", &m);
    for (int i = 0; i < 25; ++i) ASSERT_TRUE(put(w.get(), std::string(100, 'p')));
  }
  // Opening the third file deleted the oldest.
  EXPECT_EQ(files(), (std::map<std::string, uintmax_t>{{"p.[slice1].log", 1000}, {"p.[slice2].log", 500}}));
  EXPECT_EQ(LogManager_window(&m), 1);
  LogManager_destroy(&m);
  EXPECT_EQ(files().size(), 2u);  // forgotten, not deleted
  // A destroyed record can be set up again; the scan registers what is there.
  ASSERT_TRUE(LogManager_init(&m, &mc));
  ASSERT_TRUE(LogManager_exec(&m, tmp.path().c_str(), false));
  EXPECT_EQ(LogManager_window(&m), 2);
  EXPECT_EQ(files().size(), 2u);
  LogManager_destroy(&m);
}

}  // namespace
