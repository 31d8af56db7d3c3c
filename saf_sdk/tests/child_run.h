// This test program run again as a child process: one test of it (a
// filter), with variables added to the environment, output to a file. The
// child finds the parent's stand-in through the environment the stand-in's
// test environment set (kelvo_test/local_services_environment.h). And the
// wait for an event of another process.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kelvo_test/temp_dir.h"

extern char **environ;

namespace saftest {

// Waits until `happened` holds, polling; false when `bound` passed first.
// The bound only keeps a broken run from hanging: what a test checks is the
// event, never how long it took.
inline bool eventually(const std::function<bool()> &happened, std::chrono::seconds bound = std::chrono::seconds(240)) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (!happened()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

class ChildRun {
 public:
  using Variables = std::vector<std::pair<std::string, std::string>>;

  ChildRun(const std::string &filter, const Variables &variables, const std::filesystem::path &output)
      : output_(output) {
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      bool replaced = false;
      for (const auto &[name, value] : variables) replaced = replaced || entry.rfind(name + "=", 0) == 0;
      if (!replaced) env.push_back(entry);
    }
    for (const auto &[name, value] : variables) env.push_back(name + "=" + value);
    std::vector<char *> envp;
    for (std::string &entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = std::filesystem::read_symlink("/proc/self/exe");
    std::string filterArg = "--gtest_filter=" + filter;
    char *argv[] = {program.data(), filterArg.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int error = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
      ADD_FAILURE() << "cannot run " << program << ": " << std::strerror(error);
      pid_ = -1;
    }
  }
  ~ChildRun() { kill(); }
  ChildRun(const ChildRun &) = delete;
  ChildRun &operator=(const ChildRun &) = delete;

  // Waits for the end: the exit status, 128 + the signal that ended it, or
  // -1 when it never ran.
  int wait() {
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
      pid_ = -1;
    }
    return status_;
  }
  pid_t pid() const { return pid_; }
  // Whether it has ended (not waiting for it).
  bool ended() {
    if (pid_ <= 0) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
    pid_ = -1;
    return true;
  }
  // Ends it with SIGKILL, wherever it is.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    wait();
  }
  // Whether it ended with its one test passed.
  bool passed() { return wait() == 0 && output().find("[  PASSED  ] 1 test") != std::string::npos; }
  std::string output() const { return kelvo_test::readFile(output_); }

 private:
  std::filesystem::path output_;
  pid_t pid_ = -1;
  int status_ = -1;
};

}  // namespace saftest
