// The logger: record templates parsed back, the channels and their levels,
// the record length limit, assertions, re-configuration without rebuilding,
// and records of several threads that never interleave.
#include "mox/common/util/log_manager.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kelvo_test/temp_dir.h"
#include "mox/common/lang/thread.h"
#include "prefix_filter.h"

namespace fs = std::filesystem;

namespace {

using kelvo_test::readFile;
using kelvo_test::TempDir;
using kelvo_test::writeFile;

// A level above every real level. Given as the file or console level it turns that channel off, as
// TearDown does for the file channel.
constexpr uint32_t kOff = 0xFFFFFFFFu;

// Every test leaves the file channel off and the console at level 0.
class LoggerTest : public testing::Test {
 protected:
  // Runs after each test so that no test inherits another's configuration. Passing no manager
  // configuration returns the logger to bare console output at level 0.
  void TearDown() override {
    LogConfig off = {nullptr, nullptr, nullptr, 0, kOff};
    Log_config(&off, nullptr);
  }
  // A fresh temporary directory for each test holds that test's log files.
  TempDir tmp;
};

// Splits text at each newline. getline drops the terminator and yields no empty element after a
// trailing newline, so "a\nb\n" gives two lines.
std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Fills every field a template can name with a fixed value, so each variable has a known
// expansion. args may be null when format has no conversions.
LogRecord makeRecord(const char *path, const char *format, va_list *args) {
  LogRecord r{};
  r.path = path;
  r.function = "fn";
  r.line = 42;
  r.format = format;
  r.args = args;
  r.level = LOG_WARNING;
  r.tag = "tagx";
  // tm_year counts from 1900 and tm_mon from zero, so month 11 expands as "12". millis 12 appears
  // as ".012" in ${datetime}.
  r.time.tm_year = 2026 - 1900;
  r.time.tm_mon = 11;
  r.time.tm_mday = 5;
  r.time.tm_hour = 7;
  r.time.tm_min = 8;
  r.time.tm_sec = 9;
  r.millis = 12;
  r.pid = 77;
  r.tid = 88;
  return r;
}

// Expands tmpl into a buffer of size bytes and returns the text up to its first NUL. count
// receives Log_format's return value, which the cut test compares with size.
std::string expand(const char *tmpl, const LogRecord &r, size_t size = 512, size_t *count = nullptr) {
  std::vector<char> buffer(size);
  size_t n = Log_format(tmpl, &r, buffer.data(), size);
  if (count) *count = n;
  return std::string(buffer.data());
}

// Each variable alone, then malformed references that must come out unchanged.
TEST(LogFormat, EveryVariable) {
  LogRecord r = makeRecord("src/dir/file.cpp", "plain", nullptr);
  struct Case {
    const char *tmpl, *expected;
  } cases[] = {
      {"${path}", "src/dir/file.cpp"},
      {"${level}", "warning"},
      {"${pid}/${tid}", "77/88"},
      {"${function}:${line}", "fn:42"},
      {"${filename}", "file.cpp"},
      {"${tag}", "tagx"},
      {"${year}-${month}-${day} ${hour}:${minute}:${second}", "2026-12-05 07:08:09"},
      {"${datetime}", "2026-12-05 07:08:09.012"},
      {"[${message}]", "[plain]"},
      {"${nope} ${x}", "${nope} ${x}"},  // unknown names stay literally
      {"a ${level b", "a ${level b"},    // no closing brace: the rest is literal
      {"${${level}", "${${level}"},      // "${level" is not a name
      {"$level {level}", "$level {level}"},
  };
  // Streaming the template into the failure message names the failing case.
  for (const Case &c : cases) EXPECT_EQ(expand(c.tmpl, r), c.expected) << c.tmpl;

  // ${filename} takes what follows the '/' in the path. With no '/' it expands as "null", not the
  // whole path.
  LogRecord bare = makeRecord("file.cpp", "m", nullptr);
  EXPECT_EQ(expand("${filename}", bare), "null");  // no "/" in the source path
}

// "<${message}>" expands to 12 characters in full.
TEST(LogFormat, CountsTheFullExpansionWhenCut) {
  LogRecord r = makeRecord("a/b.cpp", "0123456789", nullptr);
  size_t count = 0;
  // The walk stops once the count reaches the size: a count of at least
  // the size tells the caller the text was cut.
  EXPECT_EQ(expand("<${message}>", r, 6, &count), "<0123");
  // With size 6 only five characters fit before the NUL, so "<0123" is kept.
  EXPECT_GE(count, 6u);
  // Size 12 leaves room for 11 characters, so '>' is dropped and the count equals the size,
  // signalling the cut. Size 13 fits everything and the count stays 12.
  EXPECT_EQ(expand("<${message}>", r, 12, &count), "<0123456789");
  EXPECT_EQ(count, 12u);
  EXPECT_EQ(expand("<${message}>", r, 13, &count), "<0123456789>");
  EXPECT_EQ(count, 12u);
}

// Both ${message} references format from the same va_list. The first expansion must not consume
// args, or the second would read past 5 and "x".
TEST(LogFormat, MessageArgumentsCanBeExpandedTwice) {
  auto run = [](const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    LogRecord r = makeRecord("a/b.cpp", fmt, &args);
    std::string s = expand("${message}|${message}", r);
    va_end(args);
    return s;
  };
  EXPECT_EQ(run("%d-%s", 5, "x"), "5-x|5-x");
}

// The default template, parsed back.
TEST_F(LoggerTest, DefaultTemplateRecordParsesBack) {
  // TempDir joined with a name yields the path of a file inside this test's own directory, which
  // TearDown's configuration no longer writes to.
  std::string path = tmp / "a.log";
  // A null template selects the default one, whose layout the sscanf pattern below mirrors. File
  // level LOG_DEBUG lets the LOG_INFO record through.
  LogConfig cfg = {"saf", nullptr, path.c_str(), 0, LOG_DEBUG};
  ASSERT_TRUE(Log_config(&cfg, nullptr));
  Log_log(LOG_INFO, "dir/source.cpp", 321, "doWork", "hello %d", 7);
  auto got = lines(readFile(path));
  ASSERT_EQ(got.size(), 1u);
  int y, mo, d, h, mi, s, ms, used = 0;
  unsigned long pid, tid;
  // %n stores how many characters the prefix consumed and is not counted in sscanf's return, hence
  // 9.
  ASSERT_EQ(sscanf(got[0].c_str(), "%d-%d-%d %d:%d:%d.%d [saf] [info] [%lu] [%lu] %n", &y, &mo, &d, &h, &mi, &s, &ms,
                   &pid, &tid, &used),
            9)
      << got[0];
  // After the prefix: the file name without directories, the line, the function, then the
  // formatted message.
  EXPECT_EQ(got[0].substr(static_cast<size_t>(used)), "source.cpp:321 doWork hello 7");
  // The date and time fields have their fixed widths.
  char stamp[32];
  // Reprinting the parsed numbers with zero padding and matching them against the line's start
  // proves each field is padded, e.g. millis 5 as "005".
  snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d", y, mo, d, h, mi, s, ms);
  EXPECT_EQ(got[0].compare(0, strlen(stamp), stamp), 0) << got[0];
  EXPECT_TRUE(mo >= 1 && mo <= 12 && d >= 1 && d <= 31 && ms >= 0 && ms <= 999);
  // Both ids belong to the calling process and thread.
  EXPECT_EQ(pid, Process_currentId());
  EXPECT_EQ(tid, Thread_currentId());
}

TEST_F(LoggerTest, ChannelsAndLevels) {
  std::string path = tmp / "levels.log";
  // Console level LOG_ERROR, file level LOG_INFO. The template reduces each record to its level
  // name and message.
  LogConfig cfg = {"t", "${level} ${message}", path.c_str(), LOG_ERROR, LOG_INFO};
  ASSERT_TRUE(Log_config(&cfg, nullptr));
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // Log_log feeds the file channel and Log_print the console. A record passes when its level is at
  // least that channel's level.
  Log_log(LOG_WARNING, "f/x.c", 1, "f", "to file");
  Log_log(LOG_DEBUG, "f/x.c", 1, "f", "below file level");
  Log_print(LOG_ERROR, "f/x.c", 1, "f", "to stderr");
  Log_print(LOG_WARNING, "f/x.c", 1, "f", "below console level");
  // The expectations below show LOG_FATAL and level 6 records written on neither channel.
  Log_log(LOG_FATAL, "f/x.c", 1, "f", "fatal file");
  Log_print(LOG_FATAL, "f/x.c", 1, "f", "fatal console");
  Log_log(6, "f/x.c", 1, "f", "beyond");
  Log_print(6, "f/x.c", 1, "f", "beyond");
  // A holding assertion returns true and writes nothing. A failing one returns false and writes
  // its formatted message at error level: Log_assert to the file, Log_assert_p to the console.
  EXPECT_TRUE(Log_assert(true, "f/x.c", 1, "f", "holds"));
  EXPECT_FALSE(Log_assert(false, "f/x.c", 1, "f", "assert %s", "file"));
  EXPECT_FALSE(Log_assert_p(false, "f/x.c", 1, "f", "assert console"));
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(readFile(path), "warning to file\nerror assert file\n");
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "error to stderr\nerror assert console\n");

  // The console at level 0: 0-2 on standard output, 3-4 on standard error.
  LogConfig all = {"t", "${level} ${message}", path.c_str(), LOG_VERBOSE, kOff};
  // The file channel is off, with the same path kept, and the console passes every level.
  ASSERT_TRUE(Log_config(&all, nullptr));
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // Level 5 prints nothing: 0-2 go to stdout and 3-4 to stderr.
  for (uint32_t level = 0; level <= 5; ++level) Log_print(level, "f/x.c", 1, "f", "%u", level);
  Log_log(LOG_ERROR, "f/x.c", 1, "f", "file channel is off");
  out = testing::internal::GetCapturedStdout();
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "verbose 0\ndebug 1\ninfo 2\n");
  EXPECT_EQ(err, "warning 3\nerror 4\n");
  // The file keeps its earlier content: reconfiguring did not truncate it and the off channel
  // added nothing.
  EXPECT_EQ(readFile(path), "warning to file\nerror assert file\n");
}

TEST_F(LoggerTest, RecordLengthLimitAndOneLineEnd) {
  std::string path = tmp / "long.log";
  LogConfig cfg = {"t", "${message}", path.c_str(), 0, LOG_VERBOSE};
  ASSERT_TRUE(Log_config(&cfg, nullptr));
  // The short record last: nothing of the long ones before it remains.
  const size_t sizes[] = {LOG_RECORD_MAX - 1, LOG_RECORD_MAX, LOG_RECORD_MAX + 1, 60000, 3};
  // Messages just below, at and above LOG_RECORD_MAX, with only ${message} in the template.
  for (size_t n : sizes) {
    std::string message(n, 'm');
    Log_log(LOG_INFO, "a/b.c", 1, "f", "%s", message.c_str());
  }
  auto got = lines(readFile(path));
  ASSERT_EQ(got.size(), 5u);
  // Longer text is cut to exactly LOG_RECORD_MAX characters, and one newline still follows it.
  EXPECT_EQ(got[0].size(), LOG_RECORD_MAX - 1);
  EXPECT_EQ(got[1].size(), static_cast<size_t>(LOG_RECORD_MAX));
  EXPECT_EQ(got[2].size(), static_cast<size_t>(LOG_RECORD_MAX));
  EXPECT_EQ(got[3].size(), static_cast<size_t>(LOG_RECORD_MAX));
  EXPECT_EQ(got[4], "mmm");
  // One record of LOG_RECORD_MAX - 1, three of LOG_RECORD_MAX and "mmm", plus one newline for each
  // of the five. Any leftover or doubled newline would change the size.
  EXPECT_EQ(fs::file_size(path), (LOG_RECORD_MAX - 1) + 3 * LOG_RECORD_MAX + 3 + 5);
}

TEST_F(LoggerTest, ConfigDefaultsAndRefusals) {
  std::string path = tmp / "d.log";
  // An empty tag and template count as absent: the tag prints as "null" and the default template
  // applies.
  LogConfig cfg = {"", "", path.c_str(), 0, LOG_VERBOSE};
  ASSERT_TRUE(Log_config(&cfg, nullptr));
  Log_log(LOG_INFO, "a/b.c", 9, "f", "x");
  EXPECT_NE(readFile(path).find(" [null] [info] "), std::string::npos) << readFile(path);

  // A 40-character tag is kept to its first 31.
  LogConfig longTag = {"0123456789012345678901234567890123456789", "${tag}", path.c_str(), 0, LOG_VERBOSE};
  ASSERT_TRUE(Log_config(&longTag, nullptr));
  Log_log(LOG_INFO, "a/b.c", 9, "f", "x");
  EXPECT_EQ(lines(readFile(path)).back(), "0123456789012345678901234567890");  // 31 characters

  // With the file level enabled, an empty or null path is refused, as is the name x.txt.
  LogConfig noPath = {"t", nullptr, "", 0, LOG_ERROR};
  EXPECT_FALSE(Log_config(&noPath, nullptr));
  LogConfig nullPath = {"t", nullptr, nullptr, 0, LOG_ERROR};
  EXPECT_FALSE(Log_config(&nullPath, nullptr));
  std::string txt = tmp / "x.txt";
  LogConfig notLog = {"t", nullptr, txt.c_str(), 0, LOG_ERROR};
  EXPECT_FALSE(Log_config(&notLog, nullptr));
  std::string inMissing = tmp / "none/x.log";
  LogConfig missingDir = {"t", nullptr, inMissing.c_str(), 0, LOG_ERROR};
  LogManagerConfig keep = {1 << 20, 2, -1, -1, nullptr, nullptr};
  EXPECT_FALSE(Log_config(&missingDir, &keep));  // the scan cannot list the directory
  // A total limit below the single-file limit is refused, and the message on stderr names both
  // numbers.
  LogManagerConfig badTotal = {1000, 2, 999, -1, nullptr, nullptr};
  LogConfig messages = {"t", "${message}", path.c_str(), 0, LOG_VERBOSE};
  ASSERT_TRUE(Log_config(&messages, nullptr));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(Log_config(&messages, &badTotal));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("total log limit 999 < single log limit 1000"),
            std::string::npos);
}

TEST_F(LoggerTest, RepeatedConfigurationRebuildsNothing) {
  // Static storage keeps both filters alive while the logger may hold their addresses. They have
  // equal content but different addresses.
  static PrefixFilter filter = {{&kPrefixVt}, "kelvo_saf_sdk"};
  static PrefixFilter other = {{&kPrefixVt}, "kelvo_saf_sdk"};
  std::string path = tmp / "kelvo_saf_sdk.log";
  LogConfig cfg = {"saf", "${message}", path.c_str(), 0, LOG_INFO};
  // 1000 bytes is the single-file limit and 4000 the total, matching the order in the refusal
  // message above.
  LogManagerConfig mc = {1000, 2, 4000, -1, &filter.base, nullptr};
  ASSERT_TRUE(Log_config(&cfg, &mc));
  Log_log(LOG_INFO, "a/b.c", 1, "f", "first");

  // A file that a scan would delete (larger than one file may be).
  std::string big = tmp / "kelvo_saf_sdk.old.log";
  // 2000 bytes exceeds the 1000-byte single-file limit, so any scan deletes this file.
  writeFile(big, std::string(2000, 'b'));
  for (int session = 0; session < 3; ++session) {
    // A configuration equal to the current one, with the same filter pointer, keeps the existing
    // manager. There is no rescan, and the open file keeps appending.
    LogManagerConfig again = mc;  // an equal copy, the same filter object
    ASSERT_TRUE(Log_config(&cfg, &again));
    Log_log(LOG_INFO, "a/b.c", 1, "f", "session %d", session);
  }
  EXPECT_TRUE(fs::exists(big));
  EXPECT_EQ(readFile(path), "first\nsession 0\nsession 1\nsession 2\n");

  // Another file name in the same directory: switches without a rescan.
  std::string renamed = tmp / "kelvo_saf_sdk_2.log";
  LogConfig cfg2 = {"saf", "${message}", renamed.c_str(), 0, LOG_INFO};
  // Only the file name changes. big still existing afterwards shows no scan ran.
  ASSERT_TRUE(Log_config(&cfg2, &mc));
  Log_log(LOG_INFO, "a/b.c", 1, "f", "renamed");
  EXPECT_EQ(readFile(renamed), "renamed\n");
  EXPECT_TRUE(fs::exists(big));

  // Another filter object is another configuration: rebuilt and rescanned.
  LogManagerConfig changed = mc;
  // Equal content at a different address counts as a new configuration. The rebuild scans,
  // removing big while the small log stays.
  changed.filter = &other.base;
  ASSERT_TRUE(Log_config(&cfg2, &changed));
  EXPECT_FALSE(fs::exists(big));
  EXPECT_TRUE(fs::exists(path));
}

// A file channel turned off (file level above 4) and then on again is set
// up afresh: its directory is scanned again, so files that came or went
// meanwhile are under retention, whether it comes back in the same
// directory or in another one.
TEST_F(LoggerTest, FileChannelTurnedOffAndOnAgainIsSetUpAfresh) {
  static PrefixFilter filter = {{&kPrefixVt}, "kelvo_saf_sdk"};
  // Limits and filter match the previous test.
  const LogManagerConfig mc = {1000, 2, 4000, -1, &filter.base, nullptr};
  struct Case {
    const char *label;
    bool sameDirectory;
  };
  // Each case gets fresh directories. big lands either beside the first log or in the other
  // directory.
  for (const Case &c : {Case{"same directory", true}, Case{"another directory", false}}) {
    TempDir first, second;
    std::string path = first / "kelvo_saf_sdk.log";
    LogConfig on = {"saf", "${message}", path.c_str(), 0, LOG_INFO};
    ASSERT_TRUE(Log_config(&on, &mc)) << c.label;
    Log_log(LOG_INFO, "a/b.c", 1, "f", "before");
    LogConfig off = on;
    off.fileLevel = kOff;
    // kOff turns the file channel off, and the record below reaches no file.
    ASSERT_TRUE(Log_config(&off, &mc)) << c.label;
    Log_log(LOG_INFO, "a/b.c", 1, "f", "while off");

    // Meanwhile a file appears that a scan deletes (larger than one file may be).
    const TempDir &dir = c.sameDirectory ? first : second;
    std::string big = dir / "kelvo_saf_sdk.old.log";
    writeFile(big, std::string(2000, 'b'));
    std::string again = dir / "kelvo_saf_sdk.log";
    LogConfig back = on;
    back.path = again.c_str();
    // Turning the channel back on scans the target directory anew. In the same-directory case the
    // path matches, and "before\nafter" shows it is appended to, not truncated.
    ASSERT_TRUE(Log_config(&back, &mc)) << c.label;
    Log_log(LOG_INFO, "a/b.c", 1, "f", "after");

    EXPECT_FALSE(fs::exists(big)) << c.label << ": the directory was not scanned again";
    if (c.sameDirectory) {
      EXPECT_EQ(readFile(path), "before\nafter\n") << c.label;
    } else {
      EXPECT_EQ(readFile(path), "before\n") << c.label;
      EXPECT_EQ(readFile(again), "after\n") << c.label;
    }
  }
}

TEST_F(LoggerTest, AForkedChildLogsItsOwnIds) {
  std::string path = tmp / "fork.log";
  LogConfig cfg = {"t", "${pid} ${tid} ${message}", path.c_str(), 0, LOG_INFO};
  ASSERT_TRUE(Log_config(&cfg, nullptr));
  // After this record the logger has used the parent's ids, so the child must not reuse them.
  Log_log(LOG_INFO, "a/b.c", 1, "f", "parent");  // the parent's ids are now kept
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Log_log(LOG_INFO, "a/b.c", 1, "f", "child");
    // _exit skips atexit handlers and static destructors, so the child never runs the test
    // framework's shutdown in its copy of the process.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  auto got = lines(readFile(path));
  ASSERT_EQ(got.size(), 2u);
  std::string self = std::to_string(Process_currentId());
  EXPECT_EQ(got[0], self + " " + std::to_string(Thread_currentId()) + " parent");
  // The forked child has a single thread, whose id on Linux equals the process id.
  std::string expected = std::to_string(child) + " " + std::to_string(child) + " child";
  EXPECT_EQ(got[1], expected);
}

TEST_F(LoggerTest, FourThreadsNeverInterleave) {
  std::string path = tmp / "threads.log";
  LogConfig cfg = {"t", "${tid} ${message}", path.c_str(), 0, LOG_INFO};
  ASSERT_TRUE(Log_config(&cfg, nullptr));
  constexpr int kThreads = 4;
  constexpr int kRecords = 1500;
  // 300-byte payloads make each record long enough that unserialised writes could overlap.
  std::string payload(300, 'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &payload] {
      for (int i = 0; i < kRecords; ++i) {
        Log_log(LOG_INFO, "a/b.c", 1, "f", "T%d %05d %s end", t, i, payload.c_str());
      }
    });
  }
  for (auto &th : threads) th.join();
  // next[t] is the index expected next from thread t, so each thread's records must appear in the
  // order logged.
  int next[kThreads] = {};
  auto got = lines(readFile(path));
  ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kRecords));
  for (const std::string &line : got) {
    unsigned long tid;
    int t = -1, i = -1, used = 0;
    // Every line must parse and end with the intact payload, so two records mixed into one line
    // fail here or in the line count.
    ASSERT_EQ(sscanf(line.c_str(), "%lu T%d %d %n", &tid, &t, &i, &used), 3) << line.substr(0, 80);
    ASSERT_TRUE(t >= 0 && t < kThreads) << line.substr(0, 80);
    EXPECT_EQ(line.substr(static_cast<size_t>(used)), payload + " end");
    EXPECT_EQ(i, next[t]++);
  }
}

}  // namespace
