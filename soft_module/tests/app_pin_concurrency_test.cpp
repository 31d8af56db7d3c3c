// PINs submitted at once on one application object. Wrong PINs from several
// threads on one handle and from a second process on the same device file:
// every failure is counted exactly once (each verification sees its own
// remaining count, and the stored count is the total). Right PINs from
// several threads, each on its own handle of the one shared application,
// while the others read the login state those logins set. This program is
// also the one to run under ThreadSanitizer.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <latch>
#include <thread>
#include <vector>

#include "prepared_device.h"

namespace {

using namespace skftest;

constexpr const char *kApp = "SharedApp";
constexpr const char *kAdminPin = "12345678";
constexpr const char *kUserPin = "87654321";
constexpr const char *kWrongPin = "00000000";
constexpr ULONG kLimit = 1000;
constexpr int kThreads = 4;
constexpr int kTries = 25;

LPSTR s(const char *text) { return const_cast<LPSTR>(text); }

// Connects, opens the application and submits wrong user PINs from
// kThreads threads on one handle. The remaining counts reported, or an
// empty list when anything else than "PIN incorrect" came back.
std::vector<ULONG> submitWrongPins() {
  DEVHANDLE dev = nullptr;
  HAPPLICATION app = nullptr;
  if (SKF(ConnectDev)(s(PreparedDevice::kName), &dev) != SAR_OK) return {};
  if (SKF(OpenApplication)(dev, s(kApp), &app) != SAR_OK) return {};
  std::vector<std::vector<ULONG>> seen(kThreads);
  std::vector<int> bad(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kTries; ++i) {
        ULONG retry = 0;
        if (SKF(VerifyPIN)(app, 1, s(kWrongPin), &retry) == SAR_PIN_INCORRECT)
          seen[t].push_back(retry);
        else
          ++bad[t];
      }
    });
  for (std::thread &th : threads) th.join();
  SKF(CloseApplication)(app);
  SKF(DisConnectDev)(dev);
  std::vector<ULONG> all;
  for (int t = 0; t < kThreads; ++t) {
    if (bad[t] != 0) return {};
    all.insert(all.end(), seen[t].begin(), seen[t].end());
  }
  return all;
}

TEST(PinConcurrency, EveryFailureIsCountedAcrossThreadsAndProcesses) {
  TempDir prefix;
  PreparedDevice::copyTo(prefix);
  {
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    ASSERT_EQ(SKF(ConnectDev)(s(PreparedDevice::kName), &dev), SAR_OK);
    ASSERT_EQ(SKF(CreateApplication)(dev, s(kApp), s(kAdminPin), 5, s(kUserPin), kLimit, 0xFF, &app), SAR_OK);
    SKF(CloseApplication)(app);
    // No connection is open across the fork: each process opens its own.
    ASSERT_EQ(SKF(DisConnectDev)(dev), SAR_OK);
  }

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    std::vector<ULONG> mine = submitWrongPins();
    size_t n = mine.size();
    bool ok = write(fds[1], &n, sizeof n) == static_cast<ssize_t>(sizeof n) &&
              write(fds[1], mine.data(), n * sizeof(ULONG)) == static_cast<ssize_t>(n * sizeof(ULONG));
    _exit(ok ? 0 : 1);
  }
  close(fds[1]);
  std::vector<ULONG> all = submitWrongPins();
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kTries)) << "this process";

  size_t n = 0;
  ASSERT_EQ(read(fds[0], &n, sizeof n), static_cast<ssize_t>(sizeof n));
  EXPECT_EQ(n, static_cast<size_t>(kThreads * kTries)) << "the second process";
  std::vector<ULONG> theirs(n);
  size_t got = 0;
  while (got < n * sizeof(ULONG)) {
    ssize_t r = read(fds[0], reinterpret_cast<char *>(theirs.data()) + got, n * sizeof(ULONG) - got);
    ASSERT_GT(r, 0);
    got += static_cast<size_t>(r);
  }
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // Serialised counting: the remaining counts are limit - 1, limit - 2, ...
  // each exactly once.
  all.insert(all.end(), theirs.begin(), theirs.end());
  std::sort(all.begin(), all.end());
  const ULONG total = 2 * kThreads * kTries;
  ASSERT_EQ(all.size(), total);
  for (ULONG i = 0; i < total; ++i) EXPECT_EQ(all[i], kLimit - total + i);

  DEVHANDLE dev = nullptr;
  HAPPLICATION app = nullptr;
  ASSERT_EQ(SKF(ConnectDev)(s(PreparedDevice::kName), &dev), SAR_OK);
  ASSERT_EQ(SKF(OpenApplication)(dev, s(kApp), &app), SAR_OK);
  ULONG retry = 0;
  ASSERT_EQ(SKF(VerifyPIN)(app, 0, s(kAdminPin), &retry), SAR_OK);
  ULONG max = 0, remain = 0;
  BOOL isDefault = 0;
  ASSERT_EQ(SKF(GetPINInfo)(app, 1, &max, &remain, &isDefault), SAR_OK);
  EXPECT_EQ(remain, kLimit - total);
  SKF(DisConnectDev)(dev);
}

// Successful logins race on nothing: the threads share one application
// object (each opened its own handle on it), log in as user or
// administrator and at once use what the login allows.
TEST(PinConcurrency, ConcurrentSuccessfulLoginsOnOneApplication) {
  TempDir prefix;
  PreparedDevice::copyTo(prefix);
  DEVHANDLE dev = nullptr;
  HAPPLICATION creator = nullptr;
  ASSERT_EQ(SKF(ConnectDev)(s(PreparedDevice::kName), &dev), SAR_OK);
  ASSERT_EQ(SKF(CreateApplication)(dev, s(kApp), s(kAdminPin), 5, s(kUserPin), 5, 0xFF, &creator), SAR_OK);

  constexpr int kRounds = 50;
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  std::latch start(kThreads);  // every thread has its handle before any logs in
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      HAPPLICATION app = nullptr;
      if (SKF(OpenApplication)(dev, s(kApp), &app) != SAR_OK) ++failures[t];
      start.arrive_and_wait();
      if (app == nullptr) return;
      // Even threads log in as user, odd ones as administrator; both may
      // then read the user PIN's information.
      ULONG type = t % 2 == 0 ? 1 : 0;
      const char *pin = type == 1 ? kUserPin : kAdminPin;
      for (int i = 0; i < kRounds; ++i) {
        ULONG retry = 0;
        if (SKF(VerifyPIN)(app, type, s(pin), &retry) != SAR_OK || retry != 5) ++failures[t];
        ULONG max = 0, remain = 0;
        BOOL isDefault = 0;
        if (SKF(GetPINInfo)(app, 1, &max, &remain, &isDefault) != SAR_OK || remain != 5) ++failures[t];
      }
      SKF(CloseApplication)(app);
    });
  for (std::thread &th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;

  // The state is shared: a login on any handle is the creator's too, and
  // clearing it on one handle clears it for all.
  ULONG size = 0;
  EXPECT_EQ(SKF(EnumContainer)(creator, nullptr, &size), SAR_OK);
  EXPECT_EQ(SKF(ClearSecureState)(creator), SAR_OK);
  EXPECT_EQ(SKF(EnumContainer)(creator, nullptr, &size), SAR_FAIL);
  SKF(DisConnectDev)(dev);
}

}  // namespace
