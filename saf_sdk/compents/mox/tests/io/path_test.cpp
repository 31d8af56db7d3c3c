// Paths: the join rules, last component and directory part, directory
// creation, listing and walk order, copies through a temporary name (with
// copies in other processes held at their temporary), and removal that
// never follows a link out of its tree.
#include "mox/common/io/path.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "kelvo_test/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using kelvo_test::readFile;
using kelvo_test::TempDir;
using kelvo_test::writeFile;

// One row of the join table: one to three parts, the buffer size passed to Path_join (not the real
// buffer's size), and the text expected back.
struct JoinCase {
  std::vector<const char *> parts;
  size_t size;
  const char *expected;  // null: the join fails
};

// Spreads the vector into Path_join's null-terminated argument list, because a variadic call needs
// its count fixed when it is compiled. A row with zero or more than three parts gets null, so such
// a row would look like an expected failure.
char *joinParts(char *buffer, size_t size, const std::vector<const char *> &p) {
  switch (p.size()) {
    case 1: return Path_join(buffer, size, p[0], nullptr);
    case 2: return Path_join(buffer, size, p[0], p[1], nullptr);
    case 3: return Path_join(buffer, size, p[0], p[1], p[2], nullptr);
    default: return nullptr;
  }
}

// The rows expect each part to add one slash and then its text without its outer slashes, even the
// first part and an empty one. So {"/", "tmp"} gives "/" then "/tmp", that is "//tmp", and {"",
// "x"} gives "//x". Inner doubled slashes such as "a//b" pass through unchanged.
TEST(PathJoin, FollowsItsOwnRulesWithoutNormalising) {
  const JoinCase cases[] = {
      {{"/a/", "b/", "c"}, 64, "/a/b/c"},
      {{"/", "tmp"}, 64, "//tmp"},
      {{"", "x"}, 64, "//x"},
      {{"a"}, 64, "/a"},
      {{"relative", "x"}, 64, "/relative/x"},
      {{"a//b", "c"}, 64, "/a//b/c"},
      {{"abc", "defg"}, 10, "/abc/defg"},  // exactly fits with its terminator
      {{"abc", "defg"}, 9, nullptr},
      {{"abc", "defg"}, 8, nullptr},
      {{"a"}, 1, nullptr},
      {{"a"}, 2, nullptr},
      {{"a"}, 3, "/a"},
  };
  for (const JoinCase &c : cases) {
    char buffer[64];
    // The join is limited by c.size, not by sizeof buffer. Every row keeps c.size at or below 64,
    // so the stack buffer always covers what the join may write. In the size rows, "/abc/defg" is
    // 9 characters plus a terminator, so 10 fits and 9 fails.
    char *result = joinParts(buffer, c.size, c.parts);
    if (c.expected == nullptr) {
      // The first part and the size identify which failing row misbehaved.
      EXPECT_EQ(result, nullptr) << c.parts[0] << " into " << c.size;
    } else {
      // ASSERT ends the test at an unexpected null, so the comparison below never reads a missing
      // result.
      ASSERT_NE(result, nullptr) << c.expected;
      EXPECT_STREQ(result, c.expected);
    }
  }
}

TEST(PathCanonical, OneSpellingPerFile) {
  struct Case {
    const char *path;
    size_t size;
    const char *expected;  // null: does not fit
  };
  // The rows collapse repeated slashes and "." components and drop trailing slashes, but keep a
  // lone "/" and ".". An empty path stays empty. In the size rows, "a/b" is 3 characters plus a
  // terminator, so 4 fits, while "a/b/c" needs 6 bytes and 5 fails.
  const Case cases[] = {
      {"/var/logs/x.log", 64, "/var/logs/x.log"},
      {"/var/logs//x.log", 64, "/var/logs/x.log"},
      {"/var/logs/./x.log", 64, "/var/logs/x.log"},
      {"/var//logs///", 64, "/var/logs"},
      {"logs/", 64, "logs"},
      {"./logs/./x.log", 64, "logs/x.log"},
      {"a/../b", 64, "a/../b"},  // ".." may cross a link: kept
      {".hidden/x", 64, ".hidden/x"},
      {"/", 64, "/"},
      {"//", 64, "/"},
      {"/./", 64, "/"},
      {".", 64, "."},
      {"./", 64, "."},
      {"", 64, ""},
      {"a//b", 4, "a/b"},  // the result fits exactly
      {"a/b/c", 5, nullptr},
  };
  for (const Case &c : cases) {
    char out[64];
    char *result = Path_canonical(c.path, out, c.size);
    if (c.expected == nullptr) {
      EXPECT_EQ(result, nullptr) << c.path;
    } else {
      ASSERT_NE(result, nullptr) << c.path;
      EXPECT_STREQ(result, c.expected) << c.path;
    }
  }
  // The input buffer is also the output buffer. The expected "/a/b" shows that canonicalising in
  // place is allowed. sizeof counts the terminator, so the size is 9.
  char inPlace[] = "/a//./b/";
  EXPECT_STREQ(Path_canonical(inPlace, inPlace, sizeof inPlace), "/a/b");
}

TEST(PathAbsolute, RelativePathsFollowTheWorkingDirectory) {
  TempDir dir;
  // The working directory is saved so it can be restored at the end, so that later tests do not
  // run inside a removed temporary directory.
  char before[PATH_BUFFER_SIZE];
  ASSERT_NE(getcwd(before, sizeof before), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  // Expected relative results are built from the working directory as the process reports it after
  // the chdir.
  const std::string cwd = fs::current_path().string();
  struct Case {
    const char *path;
    size_t size;
    std::string expected;  // empty: it fails
  } cases[] = {
      {"/abs/./path", 64, "/abs/./path"},
      {"rel/dir", PATH_BUFFER_SIZE, cwd + "/rel/dir"},
      {"./rel", PATH_BUFFER_SIZE, cwd + "/./rel"},
      {"rel", cwd.size() + 5, cwd + "/rel"},
      {"rel", cwd.size() + 4, ""},
      {"/abs", 4, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    // The vector has exactly c.size bytes, so the size passed is the true length of the buffer.
    std::vector<char> out(c.size);
    char *result = Path_absolute(c.path, out.data(), out.size());
    if (c.expected.empty()) {
      EXPECT_EQ(result, nullptr);
    } else {
      ASSERT_NE(result, nullptr);
      EXPECT_EQ(std::string(result), c.expected);
    }
  }
  ASSERT_EQ(chdir(before), 0);
}

TEST(PathJoin, TooSmallBufferNamesRoomAndNeed) {
  char buffer[8];
  testing::internal::CaptureStderr();
  EXPECT_EQ(Path_join(buffer, sizeof buffer, "abc", "defg", nullptr), nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  // Worked numbers: "/abc" takes 4 of the 8 bytes and one byte stays for the terminator, which
  // leaves room for 3. The next piece "/defg" needs 5, and those are the two numbers the message
  // names.
  EXPECT_NE(err.find("out buffer length 3 too small, need 5"), std::string::npos) << err;
}

TEST(PathJoin, IntoStringFollowsTheSameRules) {
  // Path_joins hands back a String that the caller owns. It is destroyed before s is assigned
  // again, so the first result is not lost.
  String s = Path_joins("/a/", "b/", "c", nullptr);
  EXPECT_STREQ(String_str(&s), "/a/b/c");
  String_destroy(&s);
  s = Path_joins("/", "tmp", nullptr);
  EXPECT_STREQ(String_str(&s), "//tmp");
  String_destroy(&s);
}

TEST(PathText, BasenameAndDirname) {
  struct Case {
    // The rows take the base as the text after the last slash and the directory as the text before
    // it. So "/x/" has an empty base, and "/y.log" has an empty directory rather than "/".
    const char *path, *base, *dir;
  } cases[] = {
      {"/x/y.log", "y.log", "/x"}, {"/x/", "", "/x"},     {"y.log", "y.log", ""},
      {"/y.log", "y.log", ""},     {"a/b/c", "c", "a/b"},
  };
  for (const Case &c : cases) {
    EXPECT_STREQ(Path_basename(c.path), c.base) << c.path;
    EXPECT_STREQ(Path_dirname(c.path), c.dir) << c.path;
  }
  // The directory part of a path that lies in the per-thread buffer.
  const char *in = Path_basename("/q/a/b/c");
  ASSERT_NE(in, nullptr);
  // The inner result becomes the outer call's input: "/q/a/b/c" gives "/q/a/b", which gives
  // "/q/a". So the outer call must read its input correctly even when that input sits in the
  // buffer it writes to.
  EXPECT_STREQ(Path_dirname(Path_dirname("/q/a/b/c")), "/q/a");
}

TEST(PathText, ResultsThatDoNotFitFail) {
  std::string longPath(5000, 'a');
  // Both calls are expected to fail on this 5000-byte name. That includes the directory part,
  // whose text before the last slash would be empty, so the input's length alone is enough to
  // refuse it.
  EXPECT_EQ(Path_basename(longPath.c_str()), nullptr);
  EXPECT_EQ(Path_dirname(longPath.c_str()), nullptr);
  char small[4];
  // small holds 4 bytes: "abcd" needs 5 and fails, and "abc" needs exactly 4 and fits. In the next
  // check, "/abcd" needs 6.
  EXPECT_EQ(Path_basename_r("/x/abcd", small, sizeof small), nullptr);
  EXPECT_STREQ(Path_basename_r("/x/abc", small, sizeof small), "abc");
  EXPECT_EQ(Path_dirname_r("/abcd/x", small, sizeof small), nullptr);
  char child[8];
  // "/abc" + "/" + "def" is 8 characters plus a terminator. The parent's trailing slash is not
  // doubled: "/ab/cde" is 7 characters and fills 8 bytes exactly. A relative parent gets no
  // leading slash, unlike Path_join.
  EXPECT_EQ(Path_child(child, sizeof child, "/abc", "def"), nullptr);  // needs 9 bytes
  EXPECT_STREQ(Path_child(child, sizeof child, "/ab/", "cde"), "/ab/cde");
  EXPECT_STREQ(Path_child(child, sizeof child, "rel", "x"), "rel/x");
}

TEST(PathMkdirs, CreatesParentsAndHonoursTheFlag) {
  TempDir tmp;
  std::string target = tmp / "a/b/c/";
  // The target carries a trailing slash. The missing parents a and a/b are made along with c, and
  // the permission check below shows they get the requested 0700.
  EXPECT_TRUE(Path_mkdirs(false, target.c_str(), 0700));
  EXPECT_TRUE(fs::is_directory(tmp / "a/b/c"));
  EXPECT_EQ(fs::status(tmp / "a/b").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(Path_mkdirs(false, target.c_str(), 0700));
  // With the first argument true, a path that already exists is a failure. The next line expects
  // success when only the last component is new, even with mode 0.
  EXPECT_FALSE(Path_mkdirs(true, target.c_str(), 0700));
  EXPECT_TRUE(Path_mkdirs(true, (tmp / "a/b/d").c_str(), 0));  // existing parents are fine
  EXPECT_FALSE(Path_mkdirs(false, "", 0));
  // A single 4096-byte name is expected to fail.
  EXPECT_FALSE(Path_mkdirs(false, std::string(4096, 'x').c_str(), 0));
}

TEST(PathMkdir, ExistingPathAndFailures) {
  TempDir tmp;
  EXPECT_TRUE(Path_mkdir(false, tmp.path().c_str(), 0));
  // Capture starts before both failing calls, so err holds both messages.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(Path_mkdir(true, tmp.path().c_str(), 0));
  EXPECT_FALSE(Path_mkdir(false, (tmp / "missing/child").c_str(), 0750));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("already exists"), std::string::npos);
  // The message carries the errno, 2 (no such entry, since the parent is missing), and the mode in
  // octal, 0750 printed as "750".
  EXPECT_NE(err.find("mkdir " + (tmp / "missing/child") + " failed:2,750"), std::string::npos) << err;
}

TEST(PathCreate, FileOrDirectory) {
  TempDir tmp;
  // For a directory, the missing parent d is created too. A file is only created where its parent
  // exists, so the "nope" path fails.
  EXPECT_TRUE(Path_create((tmp / "d/e").c_str(), true));
  EXPECT_TRUE(fs::is_directory(tmp / "d/e"));
  EXPECT_TRUE(Path_create((tmp / "d/f.txt").c_str(), false));
  EXPECT_TRUE(fs::is_regular_file(tmp / "d/f.txt"));
  EXPECT_FALSE(Path_create((tmp / "nope/f.txt").c_str(), false));
}

// Records every path a walk or listing hands over.
struct Recorder {
  // base must stay the first member: recordProcess casts the PathHandler pointer back to the
  // Recorder, which only works because base sits at offset zero.
  PathHandler base;
  std::vector<std::string> seen;
  // The number of paths after which the handler returns false. SIZE_MAX means never.
  size_t stopAfter = SIZE_MAX;
};

// Returns true while fewer than stopAfter paths are recorded. With stopAfter 1, the first path
// makes the size 1, 1 < 1 is false, and the caller is told to stop.
bool recordProcess(PathHandler *self, const char *path) {
  auto *r = reinterpret_cast<Recorder *>(self);
  r->seen.emplace_back(path);
  return r->seen.size() < r->stopAfter;
}
// The handler's table has a single slot, the process callback.
const PathHandlerVt kRecorderVt = {recordProcess};

TEST(PathListDir, VisitsEveryEntryAndStopsOnFalse) {
  TempDir tmp;
  writeFile(tmp / "a", "1");
  writeFile(tmp / "b", "2");
  fs::create_directory(tmp / "c");
  Recorder r{{&kRecorderVt}, {}};
  // Listing order is not fixed, so the names are sorted before comparing. Full paths are handed
  // over, and the subdirectory c is reported but not entered.
  EXPECT_TRUE(Path_listDir(tmp.path().c_str(), &r.base));
  std::sort(r.seen.begin(), r.seen.end());
  EXPECT_EQ(r.seen, (std::vector<std::string>{tmp / "a", tmp / "b", tmp / "c"}));

  Recorder stop{{&kRecorderVt}, {}, 1};
  // A false from the handler makes Path_listDir return false after that one entry.
  EXPECT_FALSE(Path_listDir(tmp.path().c_str(), &stop.base));
  EXPECT_EQ(stop.seen.size(), 1u);

  Recorder none{{&kRecorderVt}, {}};
  // A missing directory gives false without any call to the handler.
  EXPECT_FALSE(Path_listDir((tmp / "missing").c_str(), &none.base));
  EXPECT_TRUE(none.seen.empty());
}

TEST(PathIter, SkipsDotEntries) {
  TempDir tmp;
  writeFile(tmp / "only", "");
  PathIter *it = Path_iter(tmp.path().c_str());
  ASSERT_NE(it, nullptr);
  // The iterator keeps the directory as given. Its entries are bare names, not full paths, and "."
  // and ".." never appear.
  EXPECT_STREQ(PathIter_dir(it), tmp.path().c_str());
  EXPECT_STREQ(PathIter_next(it), "only");
  EXPECT_EQ(PathIter_next(it), nullptr);
  PathIter_close(it);
  // Closing a null iterator is expected to do nothing.
  PathIter_close(nullptr);
  EXPECT_EQ(Path_iter((tmp / "missing").c_str()), nullptr);
}

TEST(PathWalk, EntriesBeforeTheirDirectoryAndLinksNotEntered) {
  TempDir tmp;
  TempDir outside;
  writeFile(outside / "secret", "x");
  fs::create_directories(tmp / "root/sub");
  writeFile(tmp / "root/sub/f", "1");
  writeFile(tmp / "root/g", "2");
  // The link points at a different temporary directory, so a walk that followed it would report
  // outside/secret.
  fs::create_directory_symlink(outside.path(), tmp / "root/link");

  Recorder r{{&kRecorderVt}, {}};
  EXPECT_TRUE(Path_walk((tmp / "root").c_str(), &r.base));
  // std::find gives end() for a path never seen, so its position equals the size of seen.
  auto pos = [&](const std::string &p) { return std::find(r.seen.begin(), r.seen.end(), p) - r.seen.begin(); };
  // Post-order: sub/f before sub, everything before root, and root last. The link is reported as
  // an entry but not entered.
  ASSERT_EQ(r.seen.size(), 5u);  // root, sub, sub/f, g, link
  EXPECT_LT(pos(tmp / "root/sub/f"), pos(tmp / "root/sub"));
  EXPECT_LT(pos(tmp / "root/sub"), pos(tmp / "root"));
  EXPECT_LT(pos(tmp / "root/g"), pos(tmp / "root"));
  EXPECT_EQ(r.seen.back(), tmp / "root");
  // Position equal to the size means the file behind the link was never handed to the handler.
  EXPECT_EQ(pos(tmp / "root/link/secret"), static_cast<long>(r.seen.size()));

  Recorder missing{{&kRecorderVt}, {}};
  EXPECT_FALSE(Path_walk((tmp / "none").c_str(), &missing.base));
  Recorder stop{{&kRecorderVt}, {}, 1};
  // With stopAfter 1 the first path already returns false, and the walk passes that false on.
  EXPECT_FALSE(Path_walk((tmp / "root").c_str(), &stop.base));
}

TEST(PathRemove, RemovesTreesInnermostFirst) {
  TempDir tmp;
  fs::create_directories(tmp / "t/a/b");
  writeFile(tmp / "t/a/b/f", "1");
  writeFile(tmp / "t/g", "2");
  EXPECT_TRUE(Path_remove((tmp / "t").c_str()));
  EXPECT_FALSE(fs::exists(tmp / "t"));
  writeFile(tmp / "single", "x");
  EXPECT_TRUE(Path_remove((tmp / "single").c_str()));
  EXPECT_FALSE(fs::exists(tmp / "single"));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(Path_remove((tmp / "missing").c_str()));
  // A missing path fails, and the message shows the path was examined with stat before any
  // removal.
  EXPECT_NE(testing::internal::GetCapturedStderr().find("stat "), std::string::npos);
}

TEST(PathRemove, NeverFollowsALinkOutOfTheTree) {
  TempDir tmp;
  TempDir outside;
  writeFile(outside / "keep", "precious");
  fs::create_directories(outside / "dir");
  writeFile(outside / "dir/keep2", "precious");
  fs::create_directories(tmp / "t/inner");
  fs::create_directory_symlink(outside.path(), tmp / "t/inner/to_dir");
  fs::create_symlink(outside / "keep", tmp / "t/to_file");
  // Three kinds of link inside the tree: one to a directory outside it, one to a file outside it,
  // and one to nothing.
  fs::create_symlink(tmp / "nowhere", tmp / "t/dangling");

  EXPECT_TRUE(Path_remove((tmp / "t").c_str()));
  // symlink_status looks at t itself, so even a link left at that path would count as existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "t")));
  EXPECT_EQ(readFile(outside / "keep"), "precious");
  EXPECT_EQ(readFile(outside / "dir/keep2"), "precious");

  // A link given directly, even with a trailing slash, goes as a link.
  fs::create_directory_symlink(outside.path(), tmp / "direct");
  // A trailing slash would normally make the path resolve through the link. The test expects the
  // link itself to go and the target's contents to stay.
  EXPECT_TRUE(Path_remove((tmp / "direct/").c_str()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "direct")));
  EXPECT_TRUE(fs::exists(outside / "dir/keep2"));
}

TEST(PathCopyReg, ReplacesALongerTargetExactly) {
  TempDir tmp;
  writeFile(tmp / "src", "short");
  chmod((tmp / "src").c_str(), 0640);
  writeFile(tmp / "dst", "a much longer earlier content");
  // The destination is longer than the source, so any old bytes left behind the new content would
  // show in the check below. The source's mode 0640 is expected to carry over.
  EXPECT_TRUE(Path_copyReg((tmp / "src").c_str(), (tmp / "dst").c_str(), true));
  EXPECT_EQ(readFile(tmp / "dst"), "short");
  struct stat st;
  ASSERT_EQ(stat((tmp / "dst").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Only the two files: no temporary left beside them.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 2);
}

TEST(PathCopyReg, EmptyAndLargeFiles) {
  TempDir tmp;
  writeFile(tmp / "empty", "");
  EXPECT_TRUE(Path_copyReg((tmp / "empty").c_str(), (tmp / "empty2").c_str(), false));
  EXPECT_EQ(fs::file_size(tmp / "empty2"), 0u);
  std::string big(300000, '\0');
  // Each byte comes from its index, truncated to char, so a skipped, repeated or misplaced chunk
  // changes the content.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
  writeFile(tmp / "big", big);
  EXPECT_TRUE(Path_copyReg((tmp / "big").c_str(), (tmp / "big2").c_str(), false));
  EXPECT_EQ(readFile(tmp / "big2"), big);
}

TEST(PathCopyReg, RefusesAnExistingTargetWithoutOverwrite) {
  TempDir tmp;
  writeFile(tmp / "src", "new");
  writeFile(tmp / "dst", "old");
  testing::internal::CaptureStderr();
  // Without overwrite, an existing target is refused and left as it was.
  EXPECT_FALSE(Path_copyReg((tmp / "src").c_str(), (tmp / "dst").c_str(), false));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("already exists"), std::string::npos);
  EXPECT_EQ(readFile(tmp / "dst"), "old");
}

TEST(PathCopyReg, AFailedCopyLeavesNoPartialOrTemporaryFile) {
  TempDir tmp;
  // A directory can be opened, but reading it fails, which breaks the copy after the target side
  // has begun.
  fs::create_directory(tmp / "srcdir");  // opens, but reading it fails
  fs::create_directory(tmp / "out");
  writeFile(tmp / "out/dst", "old");
  testing::internal::CaptureStderr();
  // The four failures: a read error into a new name, a read error over an existing file with
  // overwrite, a missing source, and a missing target directory. After them, out must still hold
  // only the untouched dst.
  EXPECT_FALSE(Path_copyReg((tmp / "srcdir").c_str(), (tmp / "out/new").c_str(), false));
  EXPECT_FALSE(Path_copyReg((tmp / "srcdir").c_str(), (tmp / "out/dst").c_str(), true));
  EXPECT_FALSE(Path_copyReg((tmp / "missing").c_str(), (tmp / "out/x").c_str(), true));
  EXPECT_FALSE(Path_copyReg((tmp / "out/dst").c_str(), (tmp / "nodir/x").c_str(), true));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("copy "), std::string::npos) << err;
  EXPECT_EQ(readFile(tmp / "out/dst"), "old");
  std::vector<std::string> left;
  for (const auto &e : fs::directory_iterator(tmp / "out")) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"dst"});
}

// The contents of the copies' temporaries of `target` in `dir`
// (".<target>.XXXXXX"), sorted.
std::vector<std::string> temporariesOf(const std::string &dir, const std::string &target) {
  // Contents are returned sorted, so callers compare them without depending on directory order.
  std::vector<std::string> out;
  for (const auto &e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename();
    // A temporary is "." + target + "." + six characters, which is target.size() + 8 long. For
    // "dst" that is 11. rfind at position 0 is a prefix test.
    if (name.size() == target.size() + 8 && name.rfind("." + target + ".", 0) == 0) out.push_back(readFile(e.path()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A copy to `dir`/`target` in a child process, held at its temporary: its
// source is a pipe that this object writes, so that the copy has made its
// temporary and waits for more bytes while the test looks at it.
class HeldCopy {
 public:
  // count_ numbers the pipes, so several held copies in one directory get distinct names.
  HeldCopy(const std::string &dir, const std::string &target, const std::string &first)
      : dir_(dir), target_(target), pipe_(dir + "/pipe-" + std::to_string(++count_)) {
    EXPECT_EQ(mkfifo(pipe_.c_str(), 0600), 0);
    // The child runs the copy from the pipe with overwrite set. _exit leaves without running the
    // test framework's exit handlers in the child.
    pid_ = fork();
    if (pid_ == 0) _exit(Path_copyReg(pipe_.c_str(), (dir + "/" + target).c_str(), true) ? 0 : 1);
    // Opening a FIFO for writing blocks until the child opens it for reading. The open comes after
    // the fork, so the child holds no write end of its own, and closing writer_ here is what gives
    // the copy its end of file.
    writer_ = open(pipe_.c_str(), O_WRONLY | O_CLOEXEC);  // meets the copy's open of its source
    EXPECT_EQ(write(writer_, first.data(), first.size()), static_cast<ssize_t>(first.size()));
    // The first bytes in a temporary: the copy made it and is past them.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The parent polls every 10 ms for up to 60 s until some temporary of the target holds exactly
    // first, which shows the copy has read those bytes and written them out.
    while (!holdsTemporaryWith(first) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(holdsTemporaryWith(first)) << "the copy to " << target << " made no temporary";
  }
  // Destruction kills the copy, so a HeldCopy leaving scope leaves its temporary behind.
  ~HeldCopy() { kill(); }

  // Ends the copy between its temporary and its rename.
  void kill() {
    // pid_ is -1 once the copy was finished or killed, so a second kill does nothing.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    close(writer_);
  }

  // Lets the copy go on with `rest` to its end; whether it succeeded.
  bool finish(const std::string &rest) {
    EXPECT_EQ(write(writer_, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
    // Closing the only write end gives the copy end of file, so it can complete and rename.
    close(writer_);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    // Success means the child exited normally with status 0, the result Path_copyReg returned.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  bool holdsTemporaryWith(const std::string &bytes) const {
    // A temporary matches only if its content equals bytes exactly, not if it merely starts with
    // them.
    std::vector<std::string> contents = temporariesOf(dir_, target_);
    return std::find(contents.begin(), contents.end(), bytes) != contents.end();
  }

  // One counter is shared by every HeldCopy in the process.
  static inline int count_ = 0;
  std::string dir_, target_, pipe_;
  pid_t pid_ = -1;
  int writer_ = -1;
};

// A copy killed before its rename leaves its temporary; the next copy to
// that target removes it, and keeps the temporary of a copy still under
// way and those of other targets.
TEST(PathCopyReg, ACopyRemovesTheTemporariesOfItsTargetThatNoCopyHolds) {
  TempDir tmp;
  writeFile(tmp / "src", "new");
  HeldCopy live(tmp.path(), "dst", "live");
  {
    // Both copies in this block are killed at its end, each leaving a temporary. The one for
    // "other" belongs to a different target.
    HeldCopy killed(tmp.path(), "dst", "killed");
    HeldCopy other(tmp.path(), "other", "other target");
  }
  // Sorted contents: the killed copy's and the still running copy's temporaries of dst.
  ASSERT_EQ(temporariesOf(tmp.path(), "dst"), (std::vector<std::string>{"killed", "live"}));

  EXPECT_TRUE(Path_copyReg((tmp / "src").c_str(), (tmp / "dst").c_str(), true));
  EXPECT_EQ(readFile(tmp / "dst"), "new");
  // Of dst's temporaries, only the one a running copy still holds is kept, and the other target's
  // temporary is untouched.
  EXPECT_EQ(temporariesOf(tmp.path(), "dst"), std::vector<std::string>{"live"});
  EXPECT_EQ(temporariesOf(tmp.path(), "other"), std::vector<std::string>{"other target"});

  EXPECT_TRUE(live.finish(" and whole"));
  // The held copy, released afterwards, renames its temporary over the file the previous copy
  // wrote.
  EXPECT_EQ(readFile(tmp / "dst"), "live and whole");
  EXPECT_TRUE(temporariesOf(tmp.path(), "dst").empty());
}

TEST(PathCopy, CopiesATreeIntoATargetDirectory) {
  TempDir tmp;
  TempDir outside;
  writeFile(outside / "o", "outside");
  fs::create_directories(tmp / "src/sub");
  writeFile(tmp / "src/a", "A");
  writeFile(tmp / "src/sub/b", "B");
  fs::create_symlink(outside / "o", tmp / "src/link");
  fs::create_directory(tmp / "dst");
  // The source directory is copied under the target as dst/src. The link is copied as a regular
  // file with the content it points at.
  EXPECT_TRUE(Path_copy((tmp / "src").c_str(), (tmp / "dst").c_str(), false));
  EXPECT_EQ(readFile(tmp / "dst/src/a"), "A");
  EXPECT_EQ(readFile(tmp / "dst/src/sub/b"), "B");
  EXPECT_EQ(readFile(tmp / "dst/src/link"), "outside");  // a copy of the content
  EXPECT_FALSE(fs::is_symlink(tmp / "dst/src/link"));
  // Again without overwrite: the files exist.
  testing::internal::CaptureStderr();
  // Without overwrite, the second copy meets existing files and fails. With overwrite it succeeds.
  EXPECT_FALSE(Path_copy((tmp / "src").c_str(), (tmp / "dst").c_str(), false));
  EXPECT_TRUE(Path_copy((tmp / "src").c_str(), (tmp / "dst").c_str(), true));
  EXPECT_FALSE(Path_copy((tmp / "none").c_str(), (tmp / "dst").c_str(), true));
  // A missing source fails with this message. The file behind the link is still unchanged
  // afterwards.
  EXPECT_NE(testing::internal::GetCapturedStderr().find("is not exists"), std::string::npos);
  EXPECT_EQ(readFile(outside / "o"), "outside");
}

TEST(PathProgram, ExecutableAndModule) {
  const char *exe = Path_exe();
  ASSERT_NE(exe, nullptr);
  // The expected executable path is /proc/self/exe resolved to its real path.
  std::string expected = fs::canonical("/proc/self/exe").string();
  EXPECT_EQ(std::string(exe), expected);
  // This test is linked into the executable, so its own image is the program.
  const char *module = Path_module(reinterpret_cast<const void *>(&Path_module));
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(std::string(module), expected);
  // A null address is expected to give the executable too.
  EXPECT_STREQ(Path_module(nullptr), expected.c_str());
  // An address of the C library is inside its shared object.
  const char *libc = Path_module(reinterpret_cast<const void *>(&getpid));
  ASSERT_NE(libc, nullptr);
  EXPECT_NE(std::string(libc).find("libc"), std::string::npos) << libc;
  int onStack = 0;
  testing::internal::CaptureStderr();
  // A stack address lies in no loaded module, so the lookup fails and reports it.
  EXPECT_EQ(Path_module(&onStack), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("can not find module contains"), std::string::npos);
}

}  // namespace
