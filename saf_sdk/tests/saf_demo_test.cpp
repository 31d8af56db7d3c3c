// saf-demo as a user runs it: two users share a file under a session key of
// the stand-in it starts itself. A good run leaves the outputs, the HOMEs and
// nothing else (no temporary file, no stand-in state); a bad argument or a
// refused SAF call prints one line and exits non-zero, the first leaving
// nothing behind, the second removing the run's outputs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "kelvo_test/oracle.h"
#include "kelvo_test/temp_dir.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;
using kelvo_test::readFile;
using kelvo_test::writeFile;

struct Outcome {
  int status = -1;  // exit status, -1 when the program did not exit
  std::string out, err;
};

// Every path below `root`, relative to it.
std::set<std::string> listing(const fs::path &root) {
  std::set<std::string> paths;
  if (!fs::exists(root)) return paths;
  for (const auto &entry : fs::recursive_directory_iterator(root)) paths.insert(fs::relative(entry.path(), root));
  return paths;
}

// OpenSSL's SHA-256 in hex.
std::string sha256Hex(const std::string &data) {
  uint8_t digest[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr);
  return oracle::toHex(std::span<const uint8_t>(digest, n));
}

size_t lines(const std::string &text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

class SafDemoTest : public ::testing::Test {
 protected:
  // The program with `args`, its temporary files in a directory of the test.
  Outcome run(const std::vector<std::string> &args) {
    std::vector<std::string> env = {"TMPDIR=" + tmp_.path()};
    for (char **e = environ; *e != nullptr; ++e)
      if (std::strncmp(*e, "TMPDIR=", 7) != 0) env.emplace_back(*e);
    std::vector<char *> envp, argv;
    for (std::string &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = SAF_DEMO_PROGRAM;
    std::vector<std::string> copies = args;
    argv.push_back(program.data());
    for (std::string &a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);

    const std::string outPath = io_ / "stdout", errPath = io_ / "stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    Outcome r;
    if (error != 0) {
      ADD_FAILURE() << "cannot run " << program << ": " << std::strerror(error);
      return r;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = readFile(outPath);
    r.err = readFile(errPath);
    return r;
  }

  // A file of random bytes (an odd length, so the padding shows).
  std::string input(const std::string &name, size_t size) {
    std::string path = work_ / name;
    oracle::Bytes bytes(size);
    RAND_bytes(bytes.data(), static_cast<int>(size));
    writeFile(path, std::string(bytes.begin(), bytes.end()));
    return path;
  }

  void expectNoStandInLeft() { EXPECT_TRUE(listing(tmp_.path()).empty()) << "the stand-in's state stays behind"; }

  kelvo_test::TempDir work_, tmp_, io_;
};

// The rest of every report line that starts with `label` (after leading
// blanks), without the blanks between them.
std::vector<std::string> values(const std::string &report, const std::string &label) {
  std::vector<std::string> found;
  size_t at = 0;
  while (at < report.size()) {
    size_t end = report.find('\n', at);
    if (end == std::string::npos) end = report.size();
    std::string line = report.substr(at, end - at);
    at = end + 1;
    line.erase(0, line.find_first_not_of(' '));
    if (line.rfind(label + " ", 0) != 0) continue;
    std::string rest = line.substr(label.size());
    found.push_back(rest.substr(std::min(rest.size(), rest.find_first_not_of(' '))));
  }
  return found;
}

bool lowerHex(const std::string &text, size_t digits) {
  return text.size() == digits && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(SafDemoTest, TwoUsersShareAFileUnderOneSessionKey) {
  const std::string file = input("report.bin", 100003);
  const fs::path out = work_ / "out";
  Outcome r = run({file, out});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_EQ(r.err, "");

  // A's ciphertext: PKCS#7 adds 1..16 bytes; B's output is the file.
  EXPECT_EQ(fs::file_size(out / "report.bin.sm4"), 100003u + 13u);
  EXPECT_EQ(readFile(out / "opened" / "report.bin"), readFile(file));
  for (const std::string &path : listing(out))
    EXPECT_EQ(fs::path(path).filename().string().find(".part"), std::string::npos) << path;
  EXPECT_TRUE(fs::is_directory(out / "home-a"));
  EXPECT_TRUE(fs::is_directory(out / "home-b"));
  expectNoStandInLeft();

  // The report: the service's key id, both fill usages (one login and one
  // key each from a new 1 MiB fill), digests computed independently.
  std::vector<std::string> keyId = values(r.out, "key id");
  ASSERT_EQ(keyId.size(), 1u) << r.out;
  EXPECT_TRUE(lowerHex(keyId[0], 32)) << keyId[0];
  EXPECT_EQ(values(r.out, "fill"), (std::vector<std::string>{"used 32 of 1048576 bytes", "used 32 of 1048576 bytes"}));
  const std::string digest = sha256Hex(readFile(file));
  EXPECT_EQ(values(r.out, "sha256 of FILE"), std::vector<std::string>{digest});
  EXPECT_EQ(values(r.out, "sha256 of B's output"), std::vector<std::string>{digest + " (equal)"});
  for (const char *step : {"SAF_Initialize", "SAF_PullKey", "SAF_JwLogin"})
    EXPECT_EQ(values(r.out, step).size(), 2u) << step << " of each user\n" << r.out;
  EXPECT_EQ(values(r.out, "SAF_JwCreateSessionKey").size(), 1u);
  EXPECT_EQ(values(r.out, "SAF_JwQuerySessionKey").size(), 1u);
  ASSERT_EQ(values(r.out, "SAF_JwEncrypt").size(), 1u);
  EXPECT_NE(values(r.out, "SAF_JwEncrypt")[0].find("MiB/s"), std::string::npos);
  ASSERT_EQ(values(r.out, "SAF_JwDecrypt").size(), 1u);
  EXPECT_NE(values(r.out, "SAF_JwDecrypt")[0].find("MiB/s"), std::string::npos);

  // A second run into the same folder starts from empty HOMEs: the new
  // stand-in knows none of the old devices.
  writeFile(out / "home-a" / "stale", "x");
  Outcome again = run({file, out});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_FALSE(fs::exists(out / "home-a" / "stale"));
  EXPECT_NE(values(again.out, "key id"), keyId) << "a new key";
  EXPECT_EQ(readFile(out / "opened" / "report.bin"), readFile(file));
  expectNoStandInLeft();
}

TEST_F(SafDemoTest, BadArgumentsPrintOneLineAndLeaveNothing) {
  const std::string file = input("report.bin", 1000);
  fs::create_directory(work_ / "adir");
  writeFile(work_ / "afile", "");
  struct Case {
    const char *what;
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {"no arguments", {}, 2},
      {"one argument", {file}, 2},
      {"three arguments", {file, work_ / "out", "more"}, 2},
      {"missing file", {work_ / "nope.bin", work_ / "out"}, 1},
      {"file is a directory", {work_ / "adir", work_ / "out"}, 1},
      {"OUTDIR is a file", {file, work_ / "afile"}, 1},
      {"OUTDIR's parent is missing", {file, work_ / "no/such"}, 1},
      {"B's output would replace FILE", {work_ / "opened/x", work_.path()}, 1},
  };
  fs::create_directory(work_ / "opened");
  writeFile(work_ / "opened/x", "x");
  for (const Case &c : cases) {
    std::set<std::string> before = listing(work_.path());
    Outcome r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(lines(r.err), 1u) << c.what << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_EQ(listing(work_.path()), before) << c.what;
    expectNoStandInLeft();
  }
}

TEST_F(SafDemoTest, RefusedSafCallPrintsItsCodeAndRemovesTheOutputs) {
  // SAF_JwEncrypt takes no empty input.
  const std::string file = input("empty.bin", 0);
  const fs::path out = work_ / "out";
  Outcome r = run({file, out});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  ASSERT_EQ(lines(r.err), 1u) << r.err;
  const std::string start = "saf-demo: SAF_JwEncrypt failed: 0x0A000006 ";
  EXPECT_EQ(r.err.rfind(start, 0), 0u) << r.err;
  EXPECT_GT(r.err.size(), start.size() + 1) << "the code's text follows: " << r.err;
  EXPECT_FALSE(fs::exists(out / "empty.bin.sm4"));
  EXPECT_FALSE(fs::exists(out / "opened"));
  for (const std::string &path : listing(out))
    EXPECT_TRUE(path.rfind("home-a", 0) == 0 || path.rfind("home-b", 0) == 0) << path << " stays behind";
  expectNoStandInLeft();
}

}  // namespace
