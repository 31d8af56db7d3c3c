// The fill lock (tool/fill_lock.h), white-box: its file, its re-entrance on
// one thread, and how a holder in another process or on another thread
// makes a waiter wait and give up. The other processes are forked children
// that lock the file with flock themselves or through a hold, so that the
// lock is checked against the kernel's view, not against itself.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "core/saf_error.h"
#include "kelvo_test/temp_dir.h"
#include "saf_test.h"
#include "tool/fill_lock.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kShortWait = 200;
/* Long enough for any child here to let go; a hold that succeeds returns as
 * soon as the lock is free. */
constexpr uint32_t kLongWait = 60000;

class FillLockTest : public ::testing::Test {
 protected:
  fs::path root() const { return dir_.path(); }
  fs::path lockFile() const { return root() / kFillLockName; }
  const char *dir() const { return dir_.path().c_str(); }

  // Whether a process of its own could take the lock at once (flock with
  // LOCK_NB on a descriptor of its own).
  bool freeForAnotherProcess() const {
    pid_t child = fork();
    if (child == 0) {
      int fd = open(lockFile().c_str(), O_RDWR | O_CLOEXEC);
      _exit(fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  // The descriptors of this process open on the lock file.
  std::vector<int> descriptorsOnTheFile() const {
    std::vector<int> out;
    for (const auto &entry : fs::directory_iterator("/proc/self/fd")) {
      std::error_code error;
      fs::path target = fs::read_symlink(entry.path(), error);
      if (!error && target == fs::canonical(lockFile())) out.push_back(std::stoi(entry.path().filename()));
    }
    return out;
  }

  kelvo_test::TempDir dir_;
};

// In the child: says whether it holds the lock, then waits until the parent
// closes its end of `done`.
[[noreturn]] void holdUntilReleased(bool held, int ready, int done) {
  char byte = held ? 1 : 0;
  if (write(ready, &byte, 1) != 1 || !held) _exit(2);
  while (read(done, &byte, 1) > 0) {
  }
  _exit(0);
}

// A child that holds the lock until the parent closes the pipe or kills it;
// it answers one byte once it holds it.
struct Holder {
  pid_t pid = -1;
  int release = -1;

  // `own`: the child takes a hold of the module; else it flocks the file
  // itself.
  Holder(const fs::path &dir, bool own) {
    int ready[2], done[2];
    if (pipe(ready) != 0 || pipe(done) != 0) return;
    pid = fork();
    if (pid == 0) {
      close(ready[0]);
      close(done[1]);
      // The child ends with _exit, so the hold on its stack is never let go
      // but by the kernel.
      if (own) {
        FillLockHold hold(dir.c_str(), 0);
        holdUntilReleased(static_cast<bool>(hold), ready[1], done[0]);
      }
      int fd = open((dir / kFillLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      holdUntilReleased(fd >= 0 && flock(fd, LOCK_EX) == 0, ready[1], done[0]);
    }
    close(ready[1]);
    close(done[0]);
    release = done[1];
    char byte = 0;
    if (read(ready[0], &byte, 1) != 1 || byte != 1) pid = -1;
    close(ready[0]);
  }
  ~Holder() {
    if (release >= 0) close(release);
    if (pid > 0) waitpid(pid, nullptr, 0);
  }
  // Lets go of the lock by ending the child normally (not waited for).
  void letGo() {
    close(release);
    release = -1;
  }
  void kill9() {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

TEST_F(FillLockTest, ItsFileIsPrivateClosedOnExecAndKept) {
  {
    FillLockHold hold(dir(), 0);
    ASSERT_TRUE(hold);
    EXPECT_EQ(saftest::modeOf(lockFile()), 0600);
    std::vector<int> fds = descriptorsOnTheFile();
    ASSERT_EQ(fds.size(), 1u);
    EXPECT_NE(fcntl(fds[0], F_GETFD) & FD_CLOEXEC, 0) << "a program the process runs must not inherit the lock";
    EXPECT_FALSE(freeForAnotherProcess());
  }
  EXPECT_TRUE(fs::exists(lockFile())) << "the file is never removed";
  EXPECT_TRUE(descriptorsOnTheFile().empty());
  EXPECT_TRUE(freeForAnotherProcess());
  EXPECT_EQ(FillLock_depth(), 0);
}

// Whoever takes the lock writes its pid over what an earlier holder left:
// the record a waiter that gives up names.
TEST_F(FillLockTest, TheHolderRecordsItsPid) {
  saftest::writeFile(lockFile(), "4194304999\nleft by an older holder\n");
  {
    FillLockHold hold(dir(), 0);
    ASSERT_TRUE(hold);
    EXPECT_EQ(saftest::readFile(lockFile()), std::to_string(getpid()) + "\n");
  }
  Holder holder(root(), true);
  ASSERT_GT(holder.pid, 0);
  EXPECT_EQ(saftest::readFile(lockFile()), std::to_string(holder.pid) + "\n");
}

TEST_F(FillLockTest, TheHoldingThreadTakesItAgain) {
  {
    FillLockHold outer(dir(), 0);
    ASSERT_TRUE(outer);
    EXPECT_TRUE(outer.outermost());
    {
      FillLockHold inner(dir(), 0);
      ASSERT_TRUE(inner) << "a second descriptor of this process would wait on its own lock";
      EXPECT_FALSE(inner.outermost());
      EXPECT_EQ(FillLock_depth(), 2);
      EXPECT_EQ(descriptorsOnTheFile().size(), 1u);
    }
    EXPECT_EQ(FillLock_depth(), 1);
    EXPECT_FALSE(freeForAnotherProcess()) << "the inner hold's end keeps the lock";
  }
  EXPECT_EQ(FillLock_depth(), 0);
  EXPECT_TRUE(freeForAnotherProcess());
}

TEST_F(FillLockTest, AWaiterGivesUpWhileAnotherProcessHoldsIt) {
  {
    FillLockHold made(dir(), 0);  // the file exists from here on
  }
  Holder holder(root(), false);
  ASSERT_GT(holder.pid, 0);
  {
    FillLockHold hold(dir(), kShortWait);
    EXPECT_FALSE(hold);
    EXPECT_EQ(Saf_lastError(), SAF_ERR_NETWORK_TIMEOUT);
    EXPECT_FALSE(hold.outermost());
  }
  EXPECT_EQ(FillLock_depth(), 0) << "a hold that gave up holds nothing";
  EXPECT_TRUE(descriptorsOnTheFile().empty());

  // Once the holder lets go, a waiter gets it.
  holder.letGo();
  FillLockHold hold(dir(), kLongWait);
  EXPECT_TRUE(hold);
}

TEST_F(FillLockTest, AHolderKilledLetsGo) {
  Holder holder(root(), true);
  ASSERT_GT(holder.pid, 0);
  EXPECT_FALSE(FillLockHold(dir(), kShortWait));
  holder.kill9();
  FillLockHold hold(dir(), kLongWait);
  EXPECT_TRUE(hold) << "the kernel releases the lock of a process killed with SIGKILL";
}

TEST_F(FillLockTest, OtherThreadsWaitForTheHoldingOne) {
  std::promise<void> held, release;
  std::shared_future<void> letGo = release.get_future().share();
  std::thread holder([&] {
    FillLockHold hold(dir(), 0);
    held.set_value();
    letGo.wait();
  });
  held.get_future().wait();
  {
    FillLockHold hold(dir(), kShortWait);
    EXPECT_FALSE(hold) << "another thread's hold is not this thread's";
    EXPECT_EQ(Saf_lastError(), SAF_ERR_NETWORK_TIMEOUT);
  }
  release.set_value();
  {
    FillLockHold hold(dir(), kLongWait);
    EXPECT_TRUE(hold);
    EXPECT_TRUE(hold.outermost());
  }
  holder.join();
}

TEST_F(FillLockTest, NoPlaceForTheLock) {
  for (const std::string &where : {std::string(), (root() / "missing").string()}) {
    SCOPED_TRACE(where);
    FillLockHold hold(where.c_str(), kShortWait);
    EXPECT_FALSE(hold);
    EXPECT_EQ(Saf_lastError(), SAF_ERR_FAIL);
    EXPECT_EQ(FillLock_depth(), 0);
  }
}

}  // namespace
