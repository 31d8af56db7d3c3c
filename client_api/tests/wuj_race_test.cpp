// Races between requests, and between requests and device events, held at
// latches in the fake SAF library. Where a second thread must wait for the
// first, the test gives it a moment to get past its lock and checks that it
// did not: a sound build pays that moment, a broken one is caught in it.
#include <atomic>
#include <chrono>
#include <thread>

#include "wuj_fixture.h"

namespace {

using namespace std::chrono_literals;

// How long a thread that should be blocked is given to show it is not.
constexpr auto kBlockedFor = 300ms;

fake_saf::Hook passThrough(fake_saf::Gate &gate) {
  return [&gate](fake_saf::Call &) -> std::optional<SafResultCode> {
    gate.pass();
    return fake_saf::kOwnAnswer;
  };
}

// A device callback that counts at a gate opened from the start.
fake_saf::Gate *g_Heard = nullptr;
void heardEvent(int, char *) {
  if (g_Heard != nullptr) g_Heard->pass();
}

class Race : public WujTest {
 protected:
  void SetUp() override {
    WujTest::SetUp();
    openSession();
  }
  void TearDown() override {
    g_Heard = nullptr;
    WujTest::TearDown();
  }

  static int createKey() {
    char keyId[128];
    KEYHANDLE key = nullptr;
    return Wuj_CreateSessionKey(const_cast<char *>("peer"), keyId, &key);
  }
};

// R1: two requests find the token about to expire; only one logs in.
TEST_F(Race, OneRenewalForTwoRequests) {
  fake_saf::setSecondsLeft(600);
  fake_saf::Gate expiry;
  fake_saf::hook("SAF_JwTokenExpire", passThrough(expiry));
  fake_saf::hook("SAF_JwLogin", [](fake_saf::Call &) {
    fake_saf::setSecondsLeft(86400);  // the new token has a day left
    return fake_saf::kOwnAnswer;
  });
  int a = -1, b = -1;
  std::thread ta([&] { a = createKey(); });
  std::thread tb([&] { b = createKey(); });
  ASSERT_TRUE(expiry.waitArrivals(1));
  EXPECT_FALSE(expiry.waitArrivals(2, kBlockedFor)) << "the second request waits for the token lock";
  expiry.open();
  ta.join();
  tb.join();
  EXPECT_EQ(a, WUJ_OK);
  EXPECT_EQ(b, WUJ_OK);
  EXPECT_EQ(fake_saf::count("SAF_JwLogin"), 1u);
  EXPECT_EQ(fake_saf::maxLockedInFlight(), 1);
  EXPECT_TRUE(fake_saf::misuses().empty());
}

// Holds the calls of one thread at a gate (the nth of them only, when n is
// given); the calls of other threads go on.
fake_saf::Hook holdThread(fake_saf::Gate &gate, std::atomic<std::thread::id> &thread, int n = 0) {
  auto seen = std::make_shared<std::atomic<int>>(0);
  return [&gate, &thread, n, seen](fake_saf::Call &) -> std::optional<SafResultCode> {
    if (std::this_thread::get_id() == thread.load() && (n == 0 || ++*seen == n)) gate.pass();
    return fake_saf::kOwnAnswer;
  };
}

// R2: two requests are asked for a new login; no token is logged out twice.
// The first is held where its re-login checks the old token (its second
// token check), before any logout.
TEST_F(Race, TwoAsksForANewLoginLogEachTokenOutOnce) {
  fake_saf::script("SAF_JwCreateSessionKey", kSafLoginAgain);
  fake_saf::Gate relogin, logouts;
  logouts.open();
  std::atomic<std::thread::id> first;
  fake_saf::hook("SAF_JwTokenExpire", holdThread(relogin, first, 2));
  fake_saf::hook("SAF_JwLogout", passThrough(logouts));
  int a = -1, b = -1;
  std::thread ta([&] {
    first = std::this_thread::get_id();
    a = createKey();
  });
  ASSERT_TRUE(relogin.waitArrivals(1));
  std::thread tb([&] { b = createKey(); });
  EXPECT_FALSE(logouts.waitArrivals(1, kBlockedFor)) << "the other request waits for the first one's re-login";
  relogin.open();
  ta.join();
  tb.join();
  EXPECT_EQ(a, WUJ_ERR_LOGIN_AGAIN);
  EXPECT_EQ(b, WUJ_ERR_LOGIN_AGAIN);
  const auto calls = fake_saf::calls("SAF_JwLogout");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[0].token, calls[1].token);
  EXPECT_EQ(fake_saf::count("SAF_JwLogin"), 2u);
  EXPECT_TRUE(fake_saf::misuses().empty()) << fake_saf::misuses().at(0);
}

// R3: a request is asked for a new login while another fetches the token;
// the token the second gets is never the one the first logs out.
TEST_F(Race, FetchedTokenIsNotLoggedOutBeforeItsUse) {
  fake_saf::Gate asked, fetch;
  fake_saf::hook("SAF_JwQuerySessionKey", [&](fake_saf::Call &) -> std::optional<SafResultCode> {
    asked.pass();
    return kSafLoginAgain;
  });
  std::atomic<std::thread::id> second;
  fake_saf::hook("SAF_JwTokenExpire", holdThread(fetch, second));

  int a = -1, b = -1;
  std::thread ta([&] {
    KEYHANDLE key = nullptr;
    a = Wuj_QuerySessionKey(const_cast<char *>("id"), &key);
  });
  ASSERT_TRUE(asked.waitArrivals(1));
  std::thread tb([&] {
    second = std::this_thread::get_id();
    b = createKey();
  });
  EXPECT_FALSE(fetch.waitArrivals(1, kBlockedFor)) << "the fetch waits for the other request's re-login";
  asked.open();
  ta.join();
  fetch.open();
  tb.join();
  EXPECT_EQ(a, WUJ_ERR_LOGIN_AGAIN);
  EXPECT_EQ(b, WUJ_OK);
  const void *used = fake_saf::calls("SAF_JwCreateSessionKey").at(0).token;
  EXPECT_FALSE(fake_saf::isLoggedOut(const_cast<void *>(used)));
  EXPECT_EQ(used, sessionToken());
  EXPECT_TRUE(fake_saf::misuses().empty()) << fake_saf::misuses().at(0);
}

// R4/R8: a removal arrives while a request checks its token; the login item
// the request uses is dropped only after the request.
TEST_F(Race, RemovalWaitsForTheRequestUsingTheLogin) {
  fake_saf::Gate heard;
  heard.open();
  g_Heard = &heard;
  ASSERT_EQ(Wuj_SetDeviceWaitEvent(heardEvent), WUJ_OK);
  fake_saf::Gate expiry;
  fake_saf::hook("SAF_JwTokenExpire", passThrough(expiry));

  int a = -1;
  std::thread ta([&] { a = createKey(); });
  ASSERT_TRUE(expiry.waitArrivals(1));
  std::thread removal = fake_saf::fireEvent("dev", 2);
  EXPECT_FALSE(heard.waitArrivals(1, kBlockedFor)) << "the removal waits for the token lock";
  expiry.open();
  ta.join();
  removal.join();
  EXPECT_EQ(a, WUJ_OK);
  EXPECT_TRUE(heard.waitArrivals(1));
  EXPECT_EQ(createKey(), WUJ_ERR_INVALID_HANDLE);
  EXPECT_TRUE(fake_saf::misuses().empty());
}

// R5/R6: data operations, key requests and registrations while events
// change the names and the device data on monitor threads (ThreadSanitizer
// reports any unguarded access).
TEST_F(Race, RequestsAndRegistrationsWhileEventsFire) {
  char keyId[128];
  KEYHANDLE key = nullptr;
  ASSERT_EQ(Wuj_CreateSessionKey(const_cast<char *>("peer"), keyId, &key), WUJ_OK);
  ASSERT_EQ(Wuj_SetDeviceWaitEvent(heardEvent), WUJ_OK);
  std::atomic<bool> stop{false};
  std::atomic<int> unexpected{0};

  auto encryptions = [&] {
    uint8_t in[32] = {}, out[48];
    while (!stop) {
      uint32_t len = sizeof out;
      const int r = Wuj_Encrypt(key, 0x11, in, sizeof in, out, &len);
      if (r != WUJ_OK && r != WUJ_ERR_INVALID_PARAM) unexpected++;
    }
  };
  auto requests = [&] {
    while (!stop) {
      const int r = createKey();
      if (r != WUJ_OK && r != WUJ_ERR_INVALID_HANDLE) unexpected++;
    }
  };
  auto registrations = [&] {
    while (!stop)
      if (Wuj_SetDeviceWaitEvent(heardEvent) != WUJ_OK) unexpected++;
  };
  std::thread workers[] = {std::thread(encryptions), std::thread(encryptions), std::thread(requests),
                           std::thread(registrations)};
  for (int i = 0; i < 40; i++) fake_saf::fireEvent("dev", i % 2 == 0 ? 2 : 1).join();
  stop = true;
  for (auto &t : workers) t.join();
  EXPECT_EQ(unexpected, 0);
  EXPECT_TRUE(fake_saf::misuses().empty()) << fake_saf::misuses().at(0);
  EXPECT_EQ(fake_saf::maxLockedInFlight(), 1);
}

// R7: a second session start while a monitor thread logs and handles
// events.
TEST_F(Race, SecondStartWhileTheMonitorThreadLogs) {
  ASSERT_EQ(Wuj_SetDeviceWaitEvent(heardEvent), WUJ_OK);
  std::atomic<bool> stop{false};
  std::thread monitor([&] {
    for (uint32_t i = 0; !stop; i++) fake_saf::fireEvent("dev", i % 3 == 0 ? 1 : 7).join();
  });
  for (int i = 0; i < 5; i++) EXPECT_EQ(open(), WUJ_OK);
  stop = true;
  monitor.join();
  EXPECT_TRUE(fake_saf::misuses().empty());
}

}  // namespace
