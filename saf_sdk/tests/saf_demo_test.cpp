// saf-demo as a user runs it: two users share a file under a session key of
// the stand-in it starts itself. A good run leaves the outputs, the HOMEs and
// nothing else (no temporary file, no stand-in state), and its report, whose
// step lines follow the run, adds up to the whole run; a bad argument or a
// refused SAF call prints one line and exits non-zero, the first leaving
// nothing behind, the second removing the run's outputs; Ctrl-C in the
// middle of the seal or of the open leaves only the HOMEs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <filesystem>
#include <set>
#include <sstream>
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
  int signal = 0;   // the signal that ended it, when one did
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
  // Starts `command` (a program found on PATH, then its arguments) in a
  // process group of its own, as a shell starts a job, with its temporary
  // files in a directory of the test.
  pid_t spawn(std::vector<std::string> command) {
    std::vector<std::string> env = {"TMPDIR=" + tmp_.path()};
    for (char **e = environ; *e != nullptr; ++e)
      if (std::strncmp(*e, "TMPDIR=", 7) != 0) env.emplace_back(*e);
    std::vector<char *> envp, argv;
    for (std::string &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (std::string &a : command) argv.push_back(a.data());
    argv.push_back(nullptr);

    const std::string outPath = io_ / "stdout", errPath = io_ / "stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    pid_t pid = 0;
    int error = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
      ADD_FAILURE() << "cannot run " << command[0] << ": " << std::strerror(error);
      return -1;
    }
    return pid;
  }

  // The program with `args`.
  pid_t start(const std::vector<std::string> &args) {
    std::vector<std::string> command = {SAF_DEMO_PROGRAM};
    command.insert(command.end(), args.begin(), args.end());
    return spawn(command);
  }

  // Waits for the program; `status` is the exit status, or -1 when it did
  // not exit (then `signal` says what ended it).
  Outcome wait(pid_t pid) {
    Outcome r;
    if (pid < 0) return r;
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    r.out = readFile(io_ / "stdout");
    r.err = readFile(io_ / "stderr");
    return r;
  }

  Outcome run(const std::vector<std::string> &args) { return wait(start(args)); }

  // Polls until `ready` holds; false when the program ended first.
  static bool awaitWhileRunning(pid_t pid, const std::function<bool()> &ready) {
    while (!ready()) {
      siginfo_t info{};
      if (waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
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

// Paths of `out` other than the two HOMEs and what they hold.
std::vector<std::string> beyondTheHomes(const fs::path &out) {
  std::vector<std::string> left;
  for (const std::string &path : listing(out))
    if (path.rfind("home-a", 0) != 0 && path.rfind("home-b", 0) != 0) left.push_back(path);
  return left;
}

// The step lines of a report ("  <name>   <ms> ms[  <MiB/s> MiB/s]"), their
// sum, and the last line's whole run and the sum it claims for the steps.
struct StepTimes {
  size_t steps = 0;
  double sum = 0, whole = -1, claimed = -1;
};

StepTimes stepTimes(const std::string &report) {
  StepTimes t;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("  ", 0) != 0 || line.size() < 3 || line[2] == ' ') continue;
    const size_t ms = line.find(" ms");
    if (ms == std::string::npos) continue;
    const std::string after = line.substr(ms + 3);
    if (!after.empty() && (after.size() < 6 || after.compare(after.size() - 6, 6, " MiB/s") != 0)) continue;
    const size_t number = line.rfind(' ', ms - 1) + 1;
    ++t.steps;
    t.sum += std::stod(line.substr(number, ms - number));
  }
  std::vector<std::string> whole = values(report, "whole run");
  if (whole.size() == 1)
    std::sscanf(whole[0].c_str(), "%lf ms; the steps above add up to %lf ms", &t.whole, &t.claimed);
  return t;
}

// The label of each line of a report, in order: the line up to the two
// blanks that end its label ("SAF_JwLogin" of "  SAF_JwLogin     12.0 ms").
std::vector<std::string> labels(const std::string &report) {
  std::vector<std::string> found;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    line.erase(0, line.find_first_not_of(' '));
    found.push_back(line.substr(0, line.find("  ")));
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
  EXPECT_EQ(beyondTheHomes(out), (std::vector<std::string>{"opened", "opened/report.bin", "report.bin.sm4"}))
      << "no work folder, no partial file";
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
  // The reading and writing of the files are steps too, and with what lies
  // around the users, the steps account for the whole run.
  for (const char *step : {"read FILE", "write FILE.sm4", "read FILE.sm4", "write opened/FILE"}) {
    ASSERT_EQ(values(r.out, step).size(), 1u) << step << "\n" << r.out;
    EXPECT_NE(values(r.out, step)[0].find("MiB/s"), std::string::npos) << step;
  }
  for (const char *step : {"SAF_JwSPMKeyInfo", "log out, SAF_Finalize"})
    EXPECT_EQ(values(r.out, step).size(), 2u) << step << " of each user\n" << r.out;
  for (const char *step : {"start the stand-in", "SHA-256 of both files", "stop the stand-in"})
    EXPECT_EQ(values(r.out, step).size(), 1u) << step << "\n" << r.out;
  // Each step's line is printed as it ends, under the heading of its part,
  // so the report follows the run.
  const std::vector<std::string> inOrder = {"stand-in and HOMEs",
                                            "start the stand-in",
                                            "empty both HOMEs",
                                            "user A",
                                            "SAF_Initialize",
                                            "SAF_PullKey",
                                            "SAF_JwLogin",
                                            "SAF_JwCreateSessionKey",
                                            "read FILE",
                                            "SAF_JwEncrypt",
                                            "write FILE.sm4",
                                            "SAF_JwSPMKeyInfo",
                                            "fill",
                                            "log out, SAF_Finalize",
                                            "user B",
                                            "SAF_Initialize",
                                            "SAF_PullKey",
                                            "SAF_JwLogin",
                                            "SAF_JwQuerySessionKey",
                                            "read FILE.sm4",
                                            "SAF_JwDecrypt",
                                            "write opened/FILE",
                                            "SAF_JwSPMKeyInfo",
                                            "fill",
                                            "log out, SAF_Finalize",
                                            "start and exit of B",
                                            "after the users",
                                            "SHA-256 of both files",
                                            "stop the stand-in",
                                            "stand-in",
                                            "key id",
                                            "encrypted by A",
                                            "decrypted by B",
                                            "sha256 of FILE",
                                            "sha256 of B's output",
                                            "whole run"};
  EXPECT_EQ(labels(r.out), inOrder) << r.out;
  const StepTimes times = stepTimes(r.out);
  EXPECT_NEAR(times.sum, times.claimed, 0.05 * static_cast<double>(times.steps) + 0.05)
      << "the steps' sum is not that of the printed steps\n"
      << r.out;
  EXPECT_LE(times.claimed, times.whole) << r.out;
  EXPECT_GE(times.claimed, 0.9 * times.whole) << "the steps leave part of the run out\n" << r.out;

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
  const std::string empty = input("empty.bin", 0);
  fs::create_directory(work_ / "adir");
  writeFile(work_ / "afile", "");
  struct Case {
    const char *what;
    std::vector<std::string> args;
    int status;
    const char *says;  // in the line, when not null
  };
  const Case cases[] = {
      {"no arguments", {}, 2, "usage"},
      {"one argument", {file}, 2, "usage"},
      {"three arguments", {file, work_ / "out", "more"}, 2, "usage"},
      {"missing file", {work_ / "nope.bin", work_ / "out"}, 1, "nope.bin"},
      {"file is a directory", {work_ / "adir", work_ / "out"}, 1, "not a regular file"},
      // Before anything starts, not as a refused SAF_JwEncrypt at the end.
      {"empty file", {empty, work_ / "out"}, 1, "empty.bin is empty"},
      {"OUTDIR is a file", {file, work_ / "afile"}, 1, "not a directory"},
      {"OUTDIR's parent is missing", {file, work_ / "no/such"}, 1, "no/such"},
      {"B's output would replace FILE", {work_ / "opened/x", work_.path()}, 1, "FILE itself"},
  };
  fs::create_directory(work_ / "opened");
  writeFile(work_ / "opened/x", "x");
  for (const Case &c : cases) {
    std::set<std::string> before = listing(work_.path());
    Outcome r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(lines(r.err), 1u) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.what << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_EQ(listing(work_.path()), before) << c.what;
    expectNoStandInLeft();
  }
}

TEST_F(SafDemoTest, RefusedSafCallOnAFullDiskSaysWhereTheCauseIs) {
  // OUTDIR, and with it both HOMEs, on a file system too small for the
  // soft module's device: SAF_PullKey is refused. The file system is
  // mounted in a user and mount namespace of the run's own (where it is
  // root, so that no root is needed), gone with it; the listing of OUTDIR
  // is taken inside it. This process, which may run threads, stays out of
  // the namespace: unshare makes it for the shell it starts.
  const std::string file = input("report.bin", 1000);
  const std::string mountPoint = work_ / "small", listed = io_ / "listing";
  fs::create_directory(mountPoint);
  const std::string script =
      "mount -t tmpfs -o size=1m tmpfs \"$1\" || exit 125\n"
      "\"$2\" \"$3\" \"$1/out\"; status=$?\n"
      "(cd \"$1/out\" && find . -mindepth 1 | sort) >\"$4\"\n"
      "exit $status\n";
  Outcome r = wait(spawn({"unshare", "--user", "--map-root-user", "--mount", "--propagation", "private", "sh", "-c",
                          script, "sh", mountPoint, SAF_DEMO_PROGRAM, file, listed}));
  ASSERT_NE(r.status, 125) << "no tmpfs in the namespace: " << r.err;
  EXPECT_EQ(r.status, 1) << r.err;
  // The steps that ended before it, and not the refused one.
  EXPECT_EQ(values(r.out, "SAF_Initialize").size(), 1u) << r.out;
  EXPECT_EQ(values(r.out, "SAF_PullKey").size(), 0u) << r.out;
  ASSERT_EQ(lines(r.err), 1u) << r.err;
  const std::string start = "saf-demo: SAF_PullKey failed: 0x0A00004B ";
  EXPECT_EQ(r.err.rfind(start, 0), 0u) << r.err;
  // The line points to where the cause is: the room left and A's logs.
  EXPECT_NE(r.err.find("MiB free on the disk of OUTDIR"), std::string::npos) << r.err;
  const std::string logs = mountPoint + "/out/home-a/Documents/kelvo-sdk/logs)";
  EXPECT_NE(r.err.find(logs), std::string::npos) << r.err;
  // Nothing but the HOMEs, which hold those logs.
  std::string listing = readFile(listed);
  EXPECT_NE(listing.find("./home-a/Documents/kelvo-sdk/logs\n"), std::string::npos) << listing;
  for (size_t at = 0, end; at < listing.size(); at = end + 1) {
    end = listing.find('\n', at);
    const std::string path = listing.substr(at, end - at);
    EXPECT_TRUE(path.rfind("./home-a", 0) == 0 || path.rfind("./home-b", 0) == 0) << path << " stays behind";
  }
  expectNoStandInLeft();
}

// Ctrl-C sends SIGINT to the whole job: saf-demo, user B and the stand-in.
// SIGTERM to saf-demo alone leaves it to stop its children itself. Either
// way the run ends by the signal and leaves its HOMEs only: no partial
// file, no ciphertext, no output folder, no stand-in state.
TEST_F(SafDemoTest, InterruptedRunLeavesOnlyTheHomes) {
  const std::string file = input("report.bin", 64u << 20);
  struct Case {
    const char *what;
    const char *partial;  // the file being written when the signal comes
    int signal;
    bool wholeJob;  // to the process group, else to saf-demo alone
  };
  const Case cases[] = {
      {"Ctrl-C in the seal", "report.bin.sm4.part", SIGINT, true},
      {"Ctrl-C in the open", "report.bin.part", SIGINT, true},
      {"SIGTERM to saf-demo in the open", "report.bin.part", SIGTERM, false},
  };
  for (const Case &c : cases) {
    const fs::path out = work_ / "out";
    fs::remove_all(out);
    const pid_t pid = start({file, out});
    const bool caught = awaitWhileRunning(pid, [&] {
      std::error_code ec;
      for (fs::directory_iterator it(out, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().rfind(".saf-demo-", 0) == 0 && fs::exists(it->path() / c.partial))
          return true;
      return false;
    });
    ASSERT_TRUE(caught) << c.what << ": the run ended before " << c.partial << " appeared";
    ASSERT_EQ(kill(c.wholeJob ? -pid : pid, c.signal), 0);
    Outcome r = wait(pid);
    EXPECT_EQ(r.signal, c.signal) << c.what << ": " << r.err;
    EXPECT_EQ(r.err, "") << c.what;
    // The lines of the steps that ended before it stay: A's before B's file.
    EXPECT_FALSE(values(r.out, "SAF_JwLogin").empty()) << c.what << "\n" << r.out;
    if (std::string(c.partial) == "report.bin.part") {
      EXPECT_EQ(values(r.out, "write FILE.sm4").size(), 1u) << c.what << "\n" << r.out;
    }
    EXPECT_EQ(beyondTheHomes(out), std::vector<std::string>{}) << c.what;
    EXPECT_TRUE(fs::is_directory(out / "home-a")) << c.what;
    expectNoStandInLeft();
  }
}

// A run killed outright (SIGKILL) cannot clean up: its work folder stays
// until a later run into the same OUTDIR finds that nothing holds it. One
// that a live run holds stays.
TEST_F(SafDemoTest, LaterRunRemovesTheWorkFoldersOfKilledRuns) {
  const std::string file = input("report.bin", 1000);
  const fs::path out = work_ / "out";
  fs::create_directory(out);
  const fs::path dead = out / ".saf-demo-Ab3dEf", live = out / ".saf-demo-Gh5jKl";
  const fs::path foreign = out / ".other-Mn7pQr", longer = out / ".saf-demo-Ab3dEf.keep";
  for (const fs::path &dir : {dead, live, foreign, longer}) {
    fs::create_directories(dir / "services");
    writeFile(dir / "report.bin.part", "plaintext of a killed run");
  }
  // A run that is still going holds its folder locked.
  const int held = open(live.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);

  Outcome r = run({file, out});
  close(held);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(dead)) << "a killed run's folder stays";
  EXPECT_TRUE(fs::exists(live / "report.bin.part")) << "a live run's folder was removed";
  EXPECT_TRUE(fs::exists(foreign)) << "a folder of another naming was removed";
  EXPECT_TRUE(fs::exists(longer)) << "a folder of another naming was removed";
  std::set<std::string> work;
  for (const std::string &path : listing(out))
    if (path.find('/') == std::string::npos && path.rfind(".saf-demo-", 0) == 0) work.insert(path);
  EXPECT_EQ(work, (std::set<std::string>{live.filename().string(), longer.filename().string()}));
}

}  // namespace
