// Peak memory of a piece of work measured in a process of its own, and the
// benchmark programs' own flags taken out of the arguments before Google
// Benchmark sees them.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <functional>

namespace kelvo_bench {

// Runs `work` in a forked child and returns the child's peak resident set
// in KiB, or -1 when the work failed (false or an exception). The child
// leaves with _exit, so nothing the parent owns is torn down twice.
inline long childPeakKiB(const std::function<bool()>& work) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    bool ok = false;
    try {
      ok = work();
    } catch (const std::exception&) {
    }
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  struct rusage ru {};
  if (pid < 0 || ::wait4(pid, &status, 0, &ru) != pid) return -1;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ru.ru_maxrss : -1;
}

// Removes every `flag` from argv (argc follows); true when there was one.
inline bool takeFlag(int& argc, char** argv, const char* flag) {
  bool found = false;
  int kept = 0;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && std::strcmp(argv[i], flag) == 0) {
      found = true;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  return found;
}

}  // namespace kelvo_bench
