/* Child processes for the soft module's tests: a body that runs in a child
 * and hands back one SKF result code, and a child that holds something
 * (a lock) until the test lets it go. The test process must have no
 * connection open across the fork. */
#ifndef KELVO_SKF_TESTS_CHILD_PROCESS_H
#define KELVO_SKF_TESTS_CHILD_PROCESS_H

#include <sys/wait.h>
#include <unistd.h>

#include <optional>

#include "skf/skf_types.h"

namespace skftest {

/* What `body` returned in a child process; nullopt when the child ended in
 * any other way. */
template <class Body>
std::optional<ULONG> inChild(Body body) {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  pid_t pid = fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    close(fds[0]);
    ULONG rc = body();
    _exit(write(fds[1], &rc, sizeof rc) == static_cast<ssize_t>(sizeof rc) ? 0 : 1);
  }
  close(fds[1]);
  ULONG rc = 0;
  bool got = read(fds[0], &rc, sizeof rc) == static_cast<ssize_t>(sizeof rc);
  close(fds[0]);
  int status = 0;
  bool exited = waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return got && exited ? std::optional<ULONG>(rc) : std::nullopt;
}

/* A child that runs `hold` (true once it holds what it takes), tells the
 * test, and keeps it until release() or the holder goes. */
class HoldingChild {
 public:
  template <class Hold>
  explicit HoldingChild(Hold hold) {
    int ready[2], release[2];
    if (pipe(ready) != 0 || pipe(release) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(release[1]);
      char ok = hold() ? 1 : 0;
      if (write(ready[1], &ok, 1) != 1) _exit(1);
      char c;
      (void)!read(release[0], &c, 1); /* returns when the test closes its end */
      _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    release_ = release[1];
    char ok = 0;
    holding_ = pid_ > 0 && read(ready[0], &ok, 1) == 1 && ok == 1;
    close(ready[0]);
  }
  ~HoldingChild() { release(); }
  HoldingChild(const HoldingChild &) = delete;
  HoldingChild &operator=(const HoldingChild &) = delete;

  bool holding() const { return holding_; }
  void release() {
    if (release_ >= 0) close(release_), release_ = -1;
    if (pid_ > 0) waitpid(pid_, nullptr, 0), pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool holding_ = false;
};

}  // namespace skftest

#endif
