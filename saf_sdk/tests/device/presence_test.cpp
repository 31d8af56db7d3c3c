// Hardware media: the presence manager and the device monitors against the
// fake token libraries, one scenario per program (device_test.h). Waits are
// on the fakes' counters and the event recorder, never on sleeps.
#include <set>
#include <string>
#include <utility>

#include "core/saf_error.h"
#include "device_test.h"
#include "tool/dev_ctx.h"
#include "tool/dev_monitor.h"
#include "tool/pm.h"

namespace {

using saftest::FakeToken;
using saftest::FilledToken;
using saftest::TokenSpec;
using saftest::waitUntil;

constexpr char kSerialA[] = "UKA-SERIAL-0001";
constexpr char kSerialB[] = "UKB-SERIAL-0002";

class UkeyOnly : public saftest::DeviceTest {
 protected:
  UkeyOnly() : DeviceTest({saftest::kUkey}) {}
  FakeToken &ukey() { return token(saftest::kUkey); }

  // Device A (present unless said otherwise), then a started medium 2 whose
  // monitor sits in its wait.
  void startWith(bool present, SafResultCode expected = SAF_OK) {
    // Device A gets one application so that tests which connect it have something to open; the
    // callback is registered before initialise so events raised once the monitor runs reach the
    // recorder.
    ASSERT_EQ(ukey().provision(TokenSpec{"UK-A", kSerialA, present}.app("App", "1234").json()), 0);
    SAF_RegDevCallback(saftest::EventRecorder::callback);
    // A test can start with A absent, where initialise returns SAF_ERR_NO_DEVICE; the monitor is
    // still expected to start, as the next line waits for its first SKF_WaitForDevEvent.
    ASSERT_EQ(initialise(SAF_SPM_USB_KEY), expected);
    // Until the monitor thread sits in the library's wait, a plug or unplug from the test would
    // find no waiter, so every test begins only after this.
    ASSERT_TRUE(waitUntil([&] { return ukey().waiters() == 1; }));
  }
  std::string devSn() {
    char serial[32] = {};
    // On failure the result code is turned into "error N", so an assertion on devSn() shows which
    // code came back instead of an empty serial.
    SafResultCode rc = SAF_GetDevSN(handle_, serial);
    return rc == SAF_OK ? std::string(serial) : "error " + std::to_string(rc);
  }
  // The monitor took its next wait: whatever the last answer caused is done.
  void awaitNextWait(int waits) {
    // `waits` counts the SKF_WaitForDevEvent calls so far: the wait taken at start is 1, and each
    // answered wait adds one more call; waiters() == 1 means that new call has begun, so the
    // previous answer is fully handled.
    ASSERT_TRUE(waitUntil([&] { return ukey().calls("SKF_WaitForDevEvent") == waits && ukey().waiters() == 1; }));
  }
};

// Only the KelvoUKey fake lies in this folder, so the monitors for the other two USB-key libraries
// fail to open and say so in the log, while initialise still succeeds.
TEST_F(UkeyOnly, InitialiseWatchesTheLibraryThatExistsAndConnectsItsDevice) {
  startWith(true);
  EXPECT_TRUE(logged("open monitor for KelvoUKey succ"));
  EXPECT_TRUE(logged("open monitor for KelvoSkfUkey failed"));
  EXPECT_TRUE(logged("open monitor for KelvoSkfKey failed"));
  EXPECT_EQ(devSn(), kSerialA);
  EXPECT_TRUE(PM_available());
}

// With A absent at start there is no context, so SAF_GetDevSN gives SAF_ERR_NOT_INITIALIZED;
// plugging A must cause exactly one callback with event 1 and connect A.
TEST_F(UkeyOnly, APlugWithNoCurrentDeviceConnectsItAndTellsTheApplication) {
  startWith(false, SAF_ERR_NO_DEVICE);
  EXPECT_EQ(devSn(), "error " + std::to_string(SAF_ERR_NOT_INITIALIZED));
  ASSERT_EQ(ukey().plug("UK-A"), 0);
  ASSERT_TRUE(waitUntil([&] { return events().count() == 1; }));
  EXPECT_EQ(events().at(0), std::make_pair(std::string("UK-A"), 1u));
  EXPECT_EQ(devSn(), kSerialA);
  EXPECT_TRUE(logged("insert device [UK-A := UKA-SERIAL-0001]"));
}

TEST_F(UkeyOnly, AnUnplugOfTheCurrentDeviceCleansTheContext) {
  startWith(true);
  // The context's count before the removal; a larger count afterwards shows the context was
  // replaced.
  uint64_t count = PM_get().count;
  ASSERT_EQ(ukey().unplug("UK-A"), 0);
  ASSERT_TRUE(waitUntil([&] { return events().count() == 1; }));
  // Event 2 is the removal; the current device is disconnected exactly once and its context
  // dropped.
  EXPECT_EQ(events().at(0), std::make_pair(std::string("UK-A"), 2u));
  EXPECT_EQ(devSn(), "error " + std::to_string(SAF_ERR_NOT_INITIALIZED));
  EXPECT_GT(PM_get().count, count);
  EXPECT_EQ(ukey().calls("SKF_DisConnectDev"), 1);
  EXPECT_TRUE(logged("poll out device UK-A"));
}

TEST_F(UkeyOnly, EventsOfAnotherDeviceChangeNothingAndStillReachTheApplication) {
  // Provisioned before A and without applications, B is the first device the library lists, so it
  // becomes the current one.
  ASSERT_EQ(ukey().provision(TokenSpec{"UK-B", kSerialB, true}.json()), 0);
  startWith(true);  // A is provisioned after B: B is listed first and taken
  ASSERT_EQ(devSn(), kSerialB);
  // The context before A's events; A's removal and insertion each reach the application but leave
  // count and dev as they were, and each is logged once as ignored.
  DevCtx before = PM_get();
  ASSERT_EQ(ukey().unplug("UK-A"), 0);
  ASSERT_TRUE(waitUntil([&] { return events().count() == 1; }));
  ASSERT_EQ(ukey().plug("UK-A"), 0);
  ASSERT_TRUE(waitUntil([&] { return events().count() == 2; }));
  EXPECT_EQ(events().at(0), std::make_pair(std::string("UK-A"), 2u));
  EXPECT_EQ(events().at(1), std::make_pair(std::string("UK-A"), 1u));
  DevCtx after = PM_get();
  EXPECT_EQ(after.count, before.count);
  EXPECT_EQ(after.dev, before.dev);
  EXPECT_EQ(devSn(), kSerialB);
  EXPECT_EQ(timesLogged("ignore device event UK-A"), 2u);
}

TEST_F(UkeyOnly, AnInsertionOfTheUsableCurrentDeviceKeepsIt) {
  startWith(true);
  DevCtx before = PM_get();
  // Inserting the device that is already connected and usable still calls back, but keeps its
  // context and count.
  ASSERT_EQ(ukey().plug("UK-A"), 0);
  ASSERT_TRUE(waitUntil([&] { return events().count() == 1; }));
  EXPECT_EQ(PM_get().dev, before.dev);
  EXPECT_EQ(PM_get().count, before.count);
  EXPECT_TRUE(logged("ukey available and update, ignore"));
}

TEST_F(UkeyOnly, OddAnswersOfTheWaitAreDroppedOrCut) {
  // Each case sets how the fake answers the wait after the one the UK-N plug ends:
  // FAKE_WAIT_EVENT3 causes no further callback, FAKE_WAIT_NO_NUL causes one whose name is the
  // first 31 characters of FAKE_LONG_NAME.
  struct Case {
    int32_t mode;
    int events;        // callbacks the odd answer causes
    std::string name;  // the name the application gets
  } cases[] = {
      {FAKE_WAIT_EVENT3, 0, ""},
      {FAKE_WAIT_NO_NUL, 1, std::string(FAKE_LONG_NAME).substr(0, 31)},
  };
  startWith(true);
  // UK-N starts absent; plugging it ends the present wait so the odd answer comes on the following
  // one.
  ASSERT_EQ(ukey().provision(TokenSpec{"UK-N", "NUDGE-000001", false}.json()), 0);
  int waits = 1;
  for (const Case &c : cases) {
    events().clear();
    // delivered() counts answers the fake has given; each round expects two more, the UK-N
    // insertion and the odd answer, hence two more waits.
    int delivered = ukey().delivered();
    // The mode shapes the answer of the next wait; the present one ends
    // with an event for a device that is not the current one.
    ukey().setWaitMode(c.mode);
    ASSERT_EQ(ukey().plug("UK-N"), 0);
    ASSERT_TRUE(waitUntil([&] { return ukey().delivered() == delivered + 2; })) << c.mode;
    waits += 2;
    awaitNextWait(waits);
    // The UK-N insertion always gives one callback with event 1; a case adds its own on top.
    ASSERT_EQ(events().count(), 1 + c.events) << c.mode;
    EXPECT_EQ(events().at(0), std::make_pair(std::string("UK-N"), 1u)) << c.mode;
    if (c.events > 0) {
      EXPECT_EQ(events().at(1), std::make_pair(c.name, 1u)) << c.mode;
    }
  }
  // Neither UK-N nor any odd answer is the current device, so A stays connected through all
  // rounds.
  EXPECT_EQ(devSn(), kSerialA);
}

TEST_F(UkeyOnly, AnEmptyNameEndsTheMonitorAndOpeningStillFindsDevices) {
  startWith(true);
  ukey().setWaitMode(FAKE_WAIT_EMPTY_NAME);
  // The removal gives the one callback; the empty name that follows moves the monitor from state 3
  // to 6, after which it no longer waits.
  ASSERT_EQ(ukey().unplug("UK-A"), 0);  // ends the present wait; the next answers the empty name
  ASSERT_TRUE(waitUntil([&] { return logged("dev KelvoUKey state changed: 3 -> 6"); }));
  EXPECT_EQ(events().count(), 1) << "the removal only";
  EXPECT_EQ(ukey().waiters(), 0);
  // Nobody watches any more; opening looks for itself.
  EXPECT_FALSE(PM_open());
  EXPECT_EQ(Saf_lastError(), SAF_ERR_NO_DEVICE);
  ASSERT_EQ(ukey().plug("UK-A"), 0);
  ASSERT_TRUE(PM_open());
  EXPECT_EQ(devSn(), kSerialA);
}

TEST_F(UkeyOnly, EventsAfterFinishingBeganAreConsumedWithoutCallback) {
  startWith(true);
  // After PM_NotifyFinsh the removal is still read from the library (one delivery, a second wait)
  // but no callback runs and the context is kept.
  PM_NotifyFinsh();
  ASSERT_EQ(ukey().unplug("UK-A"), 0);
  ASSERT_TRUE(waitUntil([&] { return ukey().delivered() == 1; }));
  awaitNextWait(2);
  EXPECT_EQ(events().count(), 0);
  EXPECT_EQ(devSn(), kSerialA) << "the context is left alone";
  EXPECT_TRUE(logged("ignore device event when finshing"));
}

TEST_F(UkeyOnly, EventsWithoutARegisteredCallbackAreLogged) {
  startWith(true);
  // Registering null replaces the recorder; the event is still taken and handled, and the missing
  // callback is logged.
  SAF_RegDevCallback(nullptr);
  ASSERT_EQ(ukey().unplug("UK-A"), 0);
  ASSERT_TRUE(waitUntil([&] { return ukey().delivered() == 1; }));
  awaitNextWait(2);
  EXPECT_EQ(events().count(), 0);
  EXPECT_TRUE(logged("regEvcb is null"));
}

TEST_F(UkeyOnly, ACopyTakenBeforeAReinsertionIsRefused) {
  startWith(true);
  // A copy of the context made before the device is removed and inserted again.
  DevCtx copy = PM_get();
  ASSERT_EQ(ukey().unplug("UK-A"), 0);
  ASSERT_TRUE(waitUntil([&] { return events().count() == 1; }));
  ASSERT_EQ(ukey().plug("UK-A"), 0);
  ASSERT_TRUE(waitUntil([&] { return events().count() == 2; }));
  ASSERT_EQ(devSn(), kSerialA) << "the same device, connected again";
  // Although the same device is connected again, the old copy no longer matches and PM_set refuses
  // it with SAF_ERR_DEVICE_CHANGED; a copy taken now is accepted.
  EXPECT_FALSE(PM_set(&copy));
  EXPECT_EQ(Saf_lastError(), SAF_ERR_DEVICE_CHANGED);
  DevCtx fresh = PM_get();
  EXPECT_TRUE(PM_set(&fresh));
}

// A callback of the monitor's signature that does nothing, for monitors whose events the test
// ignores.
void ignoreEvent(const char *, uint32_t, void *) {}

TEST_F(UkeyOnly, ChangeStateFollowsTheListOfAllowedTransitions) {
  // Each of states 0 to 4 may move to the next state or to 6; states 5 and 6 may move nowhere,
  // e.g. 5 -> 6 and 0 -> 3 are refused and logged.
  const std::set<std::pair<int32_t, int32_t>> allowed = {{0, 1}, {0, 6}, {1, 2}, {1, 6}, {2, 3},
                                                         {2, 6}, {3, 4}, {3, 6}, {4, 5}, {4, 6}};
  Monitor *m = newMonitor("KelvoUKey", ignoreEvent);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->state, MONITOR_READY);
  // All 49 pairs are tried by forcing the state; a refused change must leave the state unchanged.
  for (int32_t from = 0; from <= 6; ++from) {
    for (int32_t to = 0; to <= 6; ++to) {
      m->state = from;
      bool ok = allowed.count({from, to}) == 1;
      EXPECT_EQ(changeState(m, to, false), ok) << from << " -> " << to;
      EXPECT_EQ(m->state, ok ? to : from) << from << " -> " << to;
    }
  }
  EXPECT_TRUE(logged("dev KelvoUKey Illegal state transition: 5 -> 6"));
  EXPECT_TRUE(logged("dev KelvoUKey Illegal state transition: 0 -> 3"));
  // The loop ends with state 6, so it is set to MONITOR_STOPPED before release.
  m->state = MONITOR_STOPPED;
  freeMonitor(m);  // no thread: only released
}

TEST_F(UkeyOnly, FinaliseCancelsTheWaitAndJoinsTheThread) {
  startWith(true);
  // Finalise cancels the wait once, sees the thread move from 4 to 5, joins it and leaves no
  // abandoned thread.
  SAF_Finalize(handle_);
  EXPECT_EQ(ukey().calls("SKF_CancelWaitForDevEvent"), 1);
  EXPECT_EQ(ukey().waiters(), 0);
  EXPECT_TRUE(logged("dev KelvoUKey state changed: 4 -> 5"));
  EXPECT_TRUE(logged("The device KelvoUKey monitoring thread has been successfully recycled"));
  EXPECT_TRUE(logged("PM_cleanup succ"));
  EXPECT_EQ(Monitor_abandonedRunning(), 0u);
}

TEST_F(UkeyOnly, FinaliseOutwaitsACancelIgnoredForThreeSeconds) {
  // The fake ignores cancels for 3000 ms; finalise retries about once a second, so three or four
  // cancels are seen depending on timing, and the thread is still joined.
  ukey().setWaitMode(FAKE_WAIT_IGNORE_CANCEL, 3000);
  startWith(true);
  SAF_Finalize(handle_);
  int cancels = ukey().calls("SKF_CancelWaitForDevEvent");
  EXPECT_TRUE(cancels == 3 || cancels == 4) << cancels;
  EXPECT_TRUE(logged("dev KelvoUKey state changed: 4 -> 5"));
  EXPECT_TRUE(logged("The device KelvoUKey monitoring thread has been successfully recycled"));
  EXPECT_EQ(Monitor_abandonedRunning(), 0u);
}

TEST_F(UkeyOnly, AWaitThatNeverEndsIsGivenUpAndEndsQuietlyWhenReleased) {
  // The wait never returns on its own; finalise gives up after six cancels, logs the failure and
  // still completes, leaving one abandoned thread still inside the wait.
  ukey().setWaitMode(FAKE_WAIT_STUCK);
  startWith(true);
  SAF_Finalize(handle_);
  EXPECT_EQ(ukey().calls("SKF_CancelWaitForDevEvent"), 6);
  EXPECT_TRUE(logged("change to cancle state failed"));
  EXPECT_TRUE(logged("The device KelvoUKey thread recycling exception"));
  EXPECT_TRUE(logged("finalize saf sdk succ"));
  EXPECT_EQ(Monitor_abandonedRunning(), 1u);
  EXPECT_EQ(ukey().waiters(), 1);

  // Releasing the wait lets the abandoned thread end without calling back, bringing the count back
  // to 0.
  ukey().release();
  ASSERT_TRUE(waitUntil([] { return Monitor_abandonedRunning() == 0; }));
  EXPECT_EQ(events().count(), 0);
  EXPECT_TRUE(logged("dev KelvoUKey monitor was given up, its thread ends"));
}

TEST_F(UkeyOnly, AMonitorStoppedDuringItsFirstListingStopsNormally) {
  ASSERT_EQ(ukey().provision(TokenSpec{"UK-A", kSerialA, true}.json()), 0);
  // Each listing takes 1500 ms, so the monitor is still in its first SKF_EnumDev (state 2) when
  // freeMonitor runs.
  ukey().setEnumDelay(1500);
  Monitor *m = newMonitor("KelvoUKey", ignoreEvent);
  ASSERT_NE(m, nullptr);
  ASSERT_TRUE(startMonitor(m));
  ASSERT_TRUE(waitUntil([&] { return ukey().calls("SKF_EnumDev") == 1; }));
  freeMonitor(m);  // state 2: waits for the listing, then stops the wait
  EXPECT_TRUE(logged("dev KelvoUKey state changed: 2 -> 3"));
  EXPECT_TRUE(logged("dev KelvoUKey state changed: 4 -> 5"));
  EXPECT_TRUE(logged("The device KelvoUKey monitoring thread has been successfully recycled"));
  /* One cancel, or two when the first came after the thread's last look at
   * the state but before it entered the library's wait (the fake forgets a
   * cancel that finds no waiter, and the retry a second later ends it). */
  int cancels = ukey().calls("SKF_CancelWaitForDevEvent");
  EXPECT_TRUE(cancels == 1 || cancels == 2) << cancels;
}

TEST_F(UkeyOnly, AuthOpensTheApplicationContainerAndKaWhoseSlicesAreTheFillKey) {
  FilledToken t = saftest::filledToken("UK-F", "UKF-SERIAL-0003", "BankApp", "246810");
  ASSERT_EQ(ukey().provision(t.spec.json()), 0);
  ASSERT_EQ(initialise(SAF_SPM_USB_KEY), SAF_OK);
  ASSERT_TRUE(PM_authApp("BankApp", "246810"));
  DevCtx ctx = PM_get();
  EXPECT_NE(ctx.app, nullptr);
  EXPECT_NE(ctx.con, nullptr);
  ASSERT_NE(ctx.ka, nullptr);
  EXPECT_EQ(ctx.total, 4096);
  EXPECT_STREQ(ctx.serverUrl, "https://127.0.0.1:1");
  // Slices at 0, 16 and 4080 cover the first bytes, the next block and the last 16 of 4096; each
  // must equal the same bytes of F.
  for (uint32_t sn : {0u, 16u, 4080u}) {
    uint8_t slice[16];
    ASSERT_TRUE(expFk(&ctx, sn, 16, slice)) << sn;
    EXPECT_EQ(oracle::Bytes(slice, slice + 16), oracle::Bytes(t.f.begin() + sn, t.f.begin() + sn + 16)) << sn;
  }
  // A second auth with the application already open succeeds without opening it again.
  EXPECT_TRUE(PM_authApp("BankApp", "246810")) << "already open";
  EXPECT_EQ(ukey().calls("SKF_OpenApplication"), 1);
}

TEST_F(UkeyOnly, AuthOnATokenOfTheStandInGivesSlicesOfItsFillKey) {
  saftest::StandIn standIn;
  nlohmann::json tokenJson = standIn->control("POST", "hwtoken",
                                              {{"serial", "HW-SERIAL-0001"},
                                               {"account", "alice"},
                                               {"appId", "app-0001"},
                                               {"appName", "BankApp"},
                                               {"pin", "246810"},
                                               {"capacity", 4096}});
  tokenJson["present"] = true;
  ASSERT_EQ(ukey().provision(tokenJson.dump()), 0);
  ASSERT_EQ(initialise(SAF_SPM_USB_KEY, standIn->url("qdns")), SAF_OK);
  ASSERT_TRUE(PM_authApp("BankApp", "246810"));

  nlohmann::json record = standIn->control("GET", "account?spmId=HW-SERIAL-0001");
  oracle::Bytes f = oracle::fromHex(record.at("fill").get<std::string>());
  ASSERT_EQ(f.size(), 4096u);
  DevCtx ctx = PM_get();
  EXPECT_NE(ctx.con, nullptr);
  EXPECT_EQ(ctx.total, 4096);
  EXPECT_EQ(std::string(ctx.serverUrl), standIn->url("kms")) << "the address in its \"config\"";
  for (uint32_t sn : {0u, 2048u, 4080u}) {
    uint8_t slice[32];
    // The slice at 4080 is cut to 16 bytes so that 4080 + 16 ends at the 4096-byte capacity.
    uint32_t length = sn == 4080u ? 16 : 32;
    ASSERT_TRUE(expFk(&ctx, sn, length, slice)) << sn;
    EXPECT_EQ(oracle::Bytes(slice, slice + length), oracle::Bytes(f.begin() + sn, f.begin() + sn + length)) << sn;
  }
}

TEST_F(UkeyOnly, AFailedAuthLeavesTheApplicationClosed) {
  FilledToken t = saftest::filledToken("UK-F", "UKF-SERIAL-0003", "BankApp", "246810");
  ASSERT_EQ(ukey().provision(t.spec.json()), 0);
  ASSERT_EQ(initialise(SAF_SPM_USB_KEY), SAF_OK);
  // A wrong PIN fails with SAR_PIN_INCORRECT; the other cases make one call fail once with the
  // given code.
  struct Case {
    const char *pin;
    const char *fault;  // a function made to fail, or ""
    uint32_t code;
  } cases[] = {
      {"000000", "", SAR_PIN_INCORRECT},
      {"246810", "SKF_OpenContainer", 0x0A000001},
      {"246810", "SKF_ImportSessionKey", 0x0A000005},
  };
  for (const Case &c : cases) {
    // The fault counts down to a single failure, so the final auth after the loop succeeds.
    if (c.fault[0] != '\0') ukey().setFault(c.fault, c.code, 1);
    int closed = ukey().calls("SKF_CloseApplication");
    EXPECT_FALSE(PM_authApp("BankApp", c.pin)) << c.fault;
    EXPECT_EQ(Saf_lastError(), c.code) << c.fault;
    DevCtx ctx = PM_get();
    EXPECT_EQ(ctx.app, nullptr) << c.fault;
    EXPECT_EQ(ctx.ka, nullptr) << c.fault;
    // Every failed auth closes the application exactly once more and leaves app and ka null.
    EXPECT_EQ(ukey().calls("SKF_CloseApplication"), closed + 1) << c.fault;
  }
  EXPECT_TRUE(PM_authApp("BankApp", "246810"));
}

// Media without a device library that lists a device.
class NoDevice : public saftest::DeviceTest {
 protected:
  // An empty set: no lib*.so may lie beside the program.
  NoDevice() : DeviceTest({}) {}
};

TEST_F(NoDevice, HardwareMediaFailToInitialiseWithoutADevice) {
  // Media types 1 to 5 all fail alike; each attempt is finalised before the next.
  for (uint32_t type : {1u, 2u, 3u, 4u, 5u}) {
    EXPECT_EQ(initialise(type), SAF_ERR_NO_DEVICE) << type;
    char serial[32];
    EXPECT_EQ(SAF_GetDevSN(handle_, serial), SAF_ERR_NOT_INITIALIZED) << type;
    SAF_Finalize(handle_);
  }
  EXPECT_TRUE(logged("no device found"));
}

TEST_F(NoDevice, NoKindOfTokenIsFound) {
  // The type is preset to 9 to show that a failure overwrites it with 0; a null pointer is
  // rejected as an invalid parameter.
  int32_t type = 9;
  EXPECT_EQ(SAF_GetDevType(&type), SAF_ERR_FAIL);
  EXPECT_EQ(type, 0);
  EXPECT_EQ(SAF_GetDevType(nullptr), SAF_ERR_INVALID_PARAM);
}

// SAF_GetDevType without initialisation: the first kind whose libraries
// list a present device.
class TfOnly : public saftest::DeviceTest {
 protected:
  TfOnly() : DeviceTest({saftest::kSkfTf}) {}
};

TEST_F(TfOnly, ATfCardIsKind3) {
  int32_t type = 0;
  // Without a provisioned card the TF library lists nothing, so no kind is found.
  EXPECT_EQ(SAF_GetDevType(&type), SAF_ERR_FAIL) << "no card inserted";
  ASSERT_EQ(token(saftest::kSkfTf).provision(TokenSpec{"TF-1", "TF-SERIAL-01", true}.json()), 0);
  EXPECT_EQ(SAF_GetDevType(&type), SAF_OK);
  EXPECT_EQ(type, 3);
}

class SkfKeyOnly : public saftest::DeviceTest {
 protected:
  SkfKeyOnly() : DeviceTest({saftest::kSkfKey}) {}
};

TEST_F(SkfKeyOnly, TheSharedLibraryIsProbedAsAUsbKeyFirst) {
  // The only library here lists a device, and the kind reported for it is 2.
  ASSERT_EQ(token(saftest::kSkfKey).provision(TokenSpec{"K-1", "K-SERIAL-0001", true}.json()), 0);
  int32_t type = 0;
  EXPECT_EQ(SAF_GetDevType(&type), SAF_OK);
  EXPECT_EQ(type, 2);
}

// Three USB-key libraries, each with its own device and monitor.
class ThreeUkeys : public saftest::DeviceTest {
 protected:
  ThreeUkeys() : DeviceTest({saftest::kUkey, saftest::kSkfUkey, saftest::kSkfKey}) {}
};

TEST_F(ThreeUkeys, EveryLibraryIsWatchedAndTheFirstThatListsADeviceIsTaken) {
  FakeToken &ukey = token(saftest::kUkey), &skfUkey = token(saftest::kSkfUkey), &skfKey = token(saftest::kSkfKey);
  // U-1 starts absent, so the first library that lists a device is KelvoSkfUkey and SU-1 becomes
  // current.
  ASSERT_EQ(ukey.provision(TokenSpec{"U-1", "U-SERIAL-0001", false}.json()), 0);
  ASSERT_EQ(skfUkey.provision(TokenSpec{"SU-1", "SU-SERIAL-0001", true}.json()), 0);
  ASSERT_EQ(skfKey.provision(TokenSpec{"SK-1", "SK-SERIAL-0001", true}.json()), 0);
  SAF_RegDevCallback(saftest::EventRecorder::callback);
  ASSERT_EQ(initialise(SAF_SPM_USB_KEY), SAF_OK);
  for (FakeToken *t : {&ukey, &skfUkey, &skfKey}) ASSERT_TRUE(waitUntil([t] { return t->waiters() == 1; }));
  char serial[32];
  ASSERT_EQ(SAF_GetDevSN(handle_, serial), SAF_OK);
  EXPECT_STREQ(serial, "SU-SERIAL-0001");

  // A device of another library is not the current one.
  ASSERT_EQ(ukey.plug("U-1"), 0);
  ASSERT_TRUE(waitUntil([&] { return events().count() == 1; }));
  ASSERT_EQ(SAF_GetDevSN(handle_, serial), SAF_OK);
  EXPECT_STREQ(serial, "SU-SERIAL-0001");

  SAF_Finalize(handle_);
  // Finalise cancels each library's wait once and joins all three threads.
  for (FakeToken *t : {&ukey, &skfUkey, &skfKey}) {
    EXPECT_EQ(t->calls("SKF_CancelWaitForDevEvent"), 1);
    EXPECT_EQ(t->waiters(), 0);
  }
  EXPECT_EQ(timesLogged("monitoring thread has been successfully recycled"), 3u);
}

// A library without SKF_CancelWaitForDevEvent.
class NoCancel : public saftest::DeviceTest {
 protected:
  NoCancel() : DeviceTest({saftest::kUkey}) {}
};

TEST_F(NoCancel, AWaitThatCannotBeCancelledIsGivenUp) {
  FakeToken &ukey = token(saftest::kUkey);
  ASSERT_EQ(ukey.provision(TokenSpec{"U-1", "U-SERIAL-0001", true}.json()), 0);
  ASSERT_EQ(initialise(SAF_SPM_USB_KEY), SAF_OK);
  ASSERT_TRUE(waitUntil([&] { return ukey.waiters() == 1; }));
  SAF_Finalize(handle_);
  // The cancel function is missing in this scenario, so each of the six attempts logs failure code
  // a000001 and the thread is abandoned.
  EXPECT_EQ(timesLogged("cancel wait device failed:a000001"), 6u);
  EXPECT_TRUE(logged("The device KelvoUKey thread recycling exception"));
  EXPECT_EQ(Monitor_abandonedRunning(), 1u);

  // The library lets the thread go at last: it ends without calling back.
  ukey.release();
  ASSERT_TRUE(waitUntil([] { return Monitor_abandonedRunning() == 0; }));
  EXPECT_TRUE(logged("dev KelvoUKey monitor was given up, its thread ends"));
}

// The SIM key: no monitor; its mutex and context are still made and freed.
class SimKey : public saftest::DeviceTest {
 protected:
  SimKey() : DeviceTest({saftest::kSimKey}) {}
};

TEST_F(SimKey, ASimKeyOpensWithoutMonitorAndIsReleasedAtFinalise) {
  FakeToken &sim = token(saftest::kSimKey);
  ASSERT_EQ(sim.provision(TokenSpec{"SIM-1", "SIM-SERIAL-001", true}.json()), 0);
  ASSERT_EQ(initialise(SAF_SPM_SIM_KEY), SAF_OK);
  char serial[32];
  ASSERT_EQ(SAF_GetDevSN(handle_, serial), SAF_OK);
  EXPECT_STREQ(serial, "SIM-SERIAL-001");
  // The SIM key gets no monitor, so the library's wait is never called; finalise still disconnects
  // the device once.
  EXPECT_EQ(sim.calls("SKF_WaitForDevEvent"), 0);
  SAF_Finalize(handle_);
  EXPECT_EQ(sim.calls("SKF_DisConnectDev"), 1) << "the context is cleaned at finalise";
  EXPECT_EQ(SAF_GetDevSN(handle_, serial), SAF_ERR_NOT_INITIALIZED);
}

// A library without SKF_ImportSessionKey.
class NoImport : public saftest::DeviceTest {
 protected:
  NoImport() : DeviceTest({saftest::kUkey}) {}
};

TEST_F(NoImport, AuthWithoutTheImportFunctionFailsAndClosesTheApplication) {
  FakeToken &ukey = token(saftest::kUkey);
  FilledToken t = saftest::filledToken("UK-F", "UKF-SERIAL-0003", "BankApp", "246810");
  ASSERT_EQ(ukey.provision(t.spec.json()), 0);
  ASSERT_EQ(initialise(SAF_SPM_USB_KEY), SAF_OK);
  // With SKF_ImportSessionKey missing, auth fails with SAF_ERR_FAIL after the application was
  // opened, which is then closed once.
  EXPECT_FALSE(PM_authApp("BankApp", "246810"));
  EXPECT_EQ(Saf_lastError(), SAF_ERR_FAIL);
  EXPECT_EQ(PM_get().app, nullptr);
  EXPECT_EQ(ukey.calls("SKF_CloseApplication"), 1);
  EXPECT_TRUE(logged("export ecc ka handle failed:a000001"));
}

}  // namespace
