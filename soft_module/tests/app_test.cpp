// Applications and PINs through the loaded module: creating, listing,
// opening and deleting applications, the name and PIN rules, counting wrong
// PINs down to the lock, unblocking, changing, and the login state that all
// handles on one application share.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "shared_device.h"

namespace {

using namespace skftest;

// Eight digits each: the rule cases below refuse seven and nine digits with SAR_PIN_LEN_RANGE and
// a letter with SAR_PIN_INVALID, so these pass every format check.
constexpr const char *kAdminPin = "12345678";
constexpr const char *kUserPin = "87654321";
// Well formed but matching neither PIN, so it gets past the format checks and is counted as a
// failure rather than refused as input.
constexpr const char *kWrongPin = "00000000";
// PIN types for VerifyPIN, GetPINInfo and ChangePIN; the tests pass 2 to show that any other value
// gives SAR_INVALIDPARAMERR.
constexpr ULONG kAdmin = 0;
constexpr ULONG kUser = 1;

// Casts away const so that string literals can be passed where the SKF interface declares LPSTR.
LPSTR s(const char *text) { return const_cast<LPSTR>(text); }

// Names of a name list, in order.
std::vector<std::string> names(const char *list) {
  std::vector<std::string> out;
  // The list is a run of NUL-terminated names closed by an empty name, so the loop stops at the
  // first empty string; for "A\0BC\0\0" it yields {"A", "BC"}, and an empty list is just two NULs.
  for (const char *p = list; *p != '\0'; p += std::strlen(p) + 1) out.emplace_back(p);
  return out;
}

class AppTest : public ::testing::Test {
 protected:
  // One device handle serves the whole suite; tests stay independent because each creates an
  // application under a name of its own.
  static void SetUpTestSuite() { dev_ = sharedDevice(); }

  // A new application of its own for every test (letters only).
  std::string freshName() { return uniqueName("App"); }

  // Uses EXPECT_EQ rather than ASSERT_EQ because gtest's fatal assertions need a void function; on
  // failure the test goes on with a null handle. The administrator retry limit is fixed at 5.
  HAPPLICATION create(const std::string &name, ULONG userRetry = 5, ULONG rights = 0xFF) {
    HAPPLICATION app = nullptr;
    EXPECT_EQ(SKF(CreateApplication)(dev_, s(name.c_str()), s(kAdminPin), 5, s(kUserPin), userRetry, rights, &app),
              SAR_OK);
    return app;
  }

  static ULONG verify(HAPPLICATION app, ULONG type, const char *pin, ULONG *retry) {
    return SKF(VerifyPIN)(app, type, s(pin), retry);
  }

  // Set once in SetUpTestSuite and never disconnected, so applications created by earlier tests
  // stay on the shared device.
  static DEVHANDLE dev_;
};

DEVHANDLE AppTest::dev_ = nullptr;

TEST_F(AppTest, NameAndPinRules) {
  struct Case {
    const char *name;
    const char *admin;
    const char *user;
    ULONG rights;
    ULONG expect;
  };
  // Each row is one creation attempt that must fail with the given code: null name or PIN gives
  // SAR_INVALIDPARAMERR, digits or a space in the name SAR_APPLICATION_NAME_INVALID, rights 0x02
  // or 0x00 SAR_INVALIDPARAMERR.
  const Case cases[] = {
      {nullptr, kAdminPin, kUserPin, 0xFF, SAR_INVALIDPARAMERR},
      {"", kAdminPin, kUserPin, 0xFF, SAR_NAMELENERR},
      {"abcdefghijklmnopq", kAdminPin, kUserPin, 0xFF, SAR_NAMELENERR},  // 17 letters
      {"App1", kAdminPin, kUserPin, 0xFF, SAR_APPLICATION_NAME_INVALID},
      {"Ap p", kAdminPin, kUserPin, 0xFF, SAR_APPLICATION_NAME_INVALID},
      {"RuleApp", "1234567", kUserPin, 0xFF, SAR_PIN_LEN_RANGE},
      {"RuleApp", "123456789", kUserPin, 0xFF, SAR_PIN_LEN_RANGE},
      {"RuleApp", "", kUserPin, 0xFF, SAR_PIN_LEN_RANGE},
      {"RuleApp", "1234567a", kUserPin, 0xFF, SAR_PIN_INVALID},
      {"RuleApp", nullptr, kUserPin, 0xFF, SAR_INVALIDPARAMERR},
      {"RuleApp", kAdminPin, "8765432", 0xFF, SAR_PIN_LEN_RANGE},
      {"RuleApp", kAdminPin, "8765432x", 0xFF, SAR_PIN_INVALID},
      {"RuleApp", kAdminPin, kUserPin, 0x02, SAR_INVALIDPARAMERR},
      {"RuleApp", kAdminPin, kUserPin, 0x00, SAR_INVALIDPARAMERR},
  };
  for (const Case &c : cases) {
    HAPPLICATION app = nullptr;
    // c.user needs no null guard in the message because no row has a null user PIN.
    EXPECT_EQ(SKF(CreateApplication)(dev_, s(c.name), s(c.admin), 5, s(c.user), 5, c.rights, &app), c.expect)
        << (c.name ? c.name : "(null)") << " " << (c.admin ? c.admin : "(null)") << " " << c.user << " " << c.rights;
  }
  HAPPLICATION app = nullptr;
  // A null output handle is refused even though every other argument is valid.
  EXPECT_EQ(SKF(CreateApplication)(dev_, s("RuleApp"), s(kAdminPin), 5, s(kUserPin), 5, 0xFF, nullptr),
            SAR_INVALIDPARAMERR);
  // A value that ConnectDev never returned is refused as a handle rather than used.
  EXPECT_EQ(SKF(CreateApplication)(reinterpret_cast<DEVHANDLE>(0x7ff0), s("RuleApp"), s(kAdminPin), 5, s(kUserPin), 5,
                                   0xFF, &app),
            SAR_INVALIDHANDLEERR);
  // Sixteen letters are accepted.
  ASSERT_EQ(SKF(CreateApplication)(dev_, s("abcdefghijklmnop"), s(kAdminPin), 5, s(kUserPin), 5, 0x10, &app), SAR_OK);
  // The PIN of the verification functions follows the same rule.
  ULONG retry = 0;
  // VerifyPIN reports the same format codes as CreateApplication: too short, a non-digit, a null
  // PIN, an unknown type and a null retry pointer.
  EXPECT_EQ(verify(app, kUser, "1234", &retry), SAR_PIN_LEN_RANGE);
  EXPECT_EQ(verify(app, kUser, "1234567#", &retry), SAR_PIN_INVALID);
  EXPECT_EQ(verify(app, kUser, nullptr, &retry), SAR_INVALIDPARAMERR);
  EXPECT_EQ(verify(app, 2, kUserPin, &retry), SAR_INVALIDPARAMERR);
  EXPECT_EQ(verify(app, kUser, kUserPin, nullptr), SAR_INVALIDPARAMERR);
}

TEST_F(AppTest, CreateEnumOpenDelete) {
  std::string name = freshName();
  HAPPLICATION app = create(name);
  ASSERT_NE(app, nullptr);
  HAPPLICATION dup = nullptr;
  EXPECT_EQ(SKF(CreateApplication)(dev_, s(name.c_str()), s(kAdminPin), 5, s(kUserPin), 5, 0xFF, &dup),
            SAR_APPLICATION_EXISTS);

  // Listed: the size alone first, then the names.
  ULONG size = 0;
  // Two-call pattern: a null buffer returns only the size needed, terminators included, which then
  // sizes the real buffer.
  ASSERT_EQ(SKF(EnumApplication)(dev_, nullptr, &size), SAR_OK);
  std::vector<char> list(size);
  ASSERT_EQ(SKF(EnumApplication)(dev_, list.data(), &size), SAR_OK);
  auto all = names(list.data());
  EXPECT_NE(std::find(all.begin(), all.end(), name), all.end());
  // One byte short of the reported size is refused, so the size has no slack.
  ULONG small = size - 1;
  EXPECT_EQ(SKF(EnumApplication)(dev_, list.data(), &small), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(SKF(EnumApplication)(dev_, list.data(), nullptr), SAR_INVALIDPARAMERR);

  // Opening again gives another handle on the same object.
  HAPPLICATION again = nullptr;
  ASSERT_EQ(SKF(OpenApplication)(dev_, s(name.c_str()), &again), SAR_OK);
  EXPECT_NE(again, app);
  HAPPLICATION none = nullptr;
  // An unknown but well-formed name gives SAR_FAIL, while a name breaking the rules gives the name
  // error, so names are checked before they are looked up.
  EXPECT_EQ(SKF(OpenApplication)(dev_, s("NoSuchApp"), &none), SAR_FAIL);
  EXPECT_EQ(SKF(OpenApplication)(dev_, s("Bad1"), &none), SAR_APPLICATION_NAME_INVALID);
  EXPECT_EQ(SKF(OpenApplication)(dev_, s(name.c_str()), nullptr), SAR_INVALIDPARAMERR);

  // Closing one handle leaves the other usable; the handle of an
  // application is not a device.
  ASSERT_EQ(SKF(CloseApplication)(again), SAR_OK);
  // A second close on the same handle is refused, showing the first close retired it.
  EXPECT_EQ(SKF(CloseApplication)(again), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF(ClearSecureState)(app), SAR_OK);
  // An application handle passed where a device handle is expected is refused as a handle.
  EXPECT_EQ(SKF(EnumApplication)(app, nullptr, &size), SAR_INVALIDHANDLEERR);

  EXPECT_EQ(SKF(DeleteApplication)(dev_, s("NoSuchApp")), SAR_APPLICATION_NOT_EXISTS);
  ASSERT_EQ(SKF(DeleteApplication)(dev_, s(name.c_str())), SAR_OK);
  // Deleting the application retires handles still open on it.
  EXPECT_EQ(SKF(ClearSecureState)(app), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF(OpenApplication)(dev_, s(name.c_str()), &none), SAR_FAIL);
}

TEST_F(AppTest, DeletingRemovesContainersAndFilesAndClosesTheirHandles) {
  std::string name = freshName();
  HAPPLICATION app = create(name);
  ULONG retry = 0;
  ASSERT_EQ(verify(app, kUser, kUserPin, &retry), SAR_OK);
  HCONTAINER con = nullptr;
  ASSERT_EQ(SKF(CreateContainer)(app, s("box"), &con), SAR_OK);
  ASSERT_EQ(SKF(CreateFile)(app, s("data.bin"), 64, 0xFF, 0xFF), SAR_OK);

  ASSERT_EQ(SKF(DeleteApplication)(dev_, s(name.c_str())), SAR_OK);
  ULONG type = 0;
  // Container handles of the deleted application are retired as well as the application handle.
  EXPECT_EQ(SKF(GetContainerType)(con, &type), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF(VerifyPIN)(app, kUser, s(kUserPin), &retry), SAR_INVALIDHANDLEERR);

  // A new application of the same name starts empty.
  app = create(name);
  ASSERT_EQ(verify(app, kUser, kUserPin, &retry), SAR_OK);
  ULONG size = 0;
  ASSERT_EQ(SKF(EnumContainer)(app, nullptr, &size), SAR_OK);
  // A size of 2 is an empty list, only the two terminating NULs, so the old container did not
  // survive.
  EXPECT_EQ(size, 2u);
  // Eight bytes is enough here because the file list is expected to be empty, two bytes long.
  char files[8];
  size = sizeof files;
  ASSERT_EQ(SKF(EnumFiles)(app, files, &size), SAR_OK);
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(SKF(OpenContainer)(app, s("box"), &con), SAR_FAIL);
}

TEST_F(AppTest, WrongPinsCountDownAndLock) {
  HAPPLICATION app = create(freshName());
  ULONG retry = 99;
  // With a limit of 5 each wrong PIN reports what is left, 4 down to 0; after that even the right
  // PIN gives SAR_PIN_LOCKED with retry 0.
  for (ULONG left : {4u, 3u, 2u, 1u, 0u}) {
    EXPECT_EQ(verify(app, kUser, kWrongPin, &retry), SAR_PIN_INCORRECT);
    EXPECT_EQ(retry, left);
  }
  retry = 99;
  EXPECT_EQ(verify(app, kUser, kUserPin, &retry), SAR_PIN_LOCKED);
  EXPECT_EQ(retry, 0u);
  // The administrator PIN counts on its own.
  EXPECT_EQ(verify(app, kAdmin, kAdminPin, &retry), SAR_OK);
  // The administrator still has all 5 tries, so its count is separate from the user's.
  EXPECT_EQ(retry, 5u);
  ULONG max = 0, remain = 0;
  BOOL isDefault = 1;
  // The administrator login made above is what lets the user PIN's information be read.
  ASSERT_EQ(SKF(GetPINInfo)(app, kUser, &max, &remain, &isDefault), SAR_OK);
  EXPECT_EQ(max, 5u);
  EXPECT_EQ(remain, 0u);
  EXPECT_EQ(isDefault, 0);
}

TEST_F(AppTest, RightPinResetsTheCount) {
  HAPPLICATION app = create(freshName());
  ULONG retry = 0;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(verify(app, kUser, kWrongPin, &retry), SAR_PIN_INCORRECT);
  // Three wrong PINs out of 5 leave 2; the right PIN then restores the full 5.
  EXPECT_EQ(retry, 2u);
  EXPECT_EQ(verify(app, kUser, kUserPin, &retry), SAR_OK);
  EXPECT_EQ(retry, 5u);
  ULONG max = 0, remain = 0;
  BOOL isDefault = 0;
  ASSERT_EQ(SKF(GetPINInfo)(app, kUser, &max, &remain, &isDefault), SAR_OK);
  EXPECT_EQ(remain, 5u);
  // After the reset a wrong PIN counts from the full limit again.
  EXPECT_EQ(verify(app, kUser, kWrongPin, &retry), SAR_PIN_INCORRECT);
  EXPECT_EQ(retry, 4u);
}

TEST_F(AppTest, RetryLimitZeroNeverLocks) {
  HAPPLICATION app = create(freshName(), 0);
  ULONG retry = 0;
  // A user limit of 0 means no lock: eight wrong PINs in a row still leave the right PIN accepted.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(verify(app, kUser, kWrongPin, &retry), SAR_PIN_INCORRECT);
  EXPECT_EQ(verify(app, kUser, kUserPin, &retry), SAR_OK);
}

TEST_F(AppTest, PinInfoNeedsTheLogin) {
  std::string name = freshName();
  HAPPLICATION app = create(name);
  ULONG max = 0, remain = 0;
  BOOL isDefault = 0;
  // Reading PIN information needs a login; the argument checks on the next lines come before that
  // need.
  EXPECT_EQ(SKF(GetPINInfo)(app, kUser, &max, &remain, &isDefault), SAR_FAIL);
  EXPECT_EQ(SKF(GetPINInfo)(app, kUser, nullptr, &remain, &isDefault), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF(GetPINInfo)(app, 2, &max, &remain, &isDefault), SAR_INVALIDPARAMERR);
  ULONG retry = 0;
  ASSERT_EQ(verify(app, kUser, kUserPin, &retry), SAR_OK);
  EXPECT_EQ(SKF(GetPINInfo)(app, kUser, &max, &remain, &isDefault), SAR_OK);
  // A user login does not let the administrator PIN's information be read.
  EXPECT_EQ(SKF(GetPINInfo)(app, kAdmin, &max, &remain, &isDefault), SAR_FAIL);
  // A PIN still at the default value is reported as such.
  HAPPLICATION dflt = nullptr;
  // The test expects isDefault to be 1 for an application whose user PIN was created as this
  // value.
  const std::string defaultPin = "40962753";
  ASSERT_EQ(
      SKF(CreateApplication)(dev_, s(freshName().c_str()), s(kAdminPin), 5, s(defaultPin.c_str()), 5, 0xFF, &dflt),
      SAR_OK);
  ASSERT_EQ(verify(dflt, kUser, defaultPin.c_str(), &retry), SAR_OK);
  ASSERT_EQ(SKF(GetPINInfo)(dflt, kUser, &max, &remain, &isDefault), SAR_OK);
  EXPECT_EQ(isDefault, 1);
}

TEST_F(AppTest, HandlesShareTheLoginState) {
  std::string name = freshName();
  HAPPLICATION first = create(name);
  HAPPLICATION second = nullptr;
  ASSERT_EQ(SKF(OpenApplication)(dev_, s(name.c_str()), &second), SAR_OK);
  ULONG retry = 0;
  ASSERT_EQ(verify(first, kUser, kUserPin, &retry), SAR_OK);
  ULONG max = 0, remain = 0;
  BOOL isDefault = 0;
  EXPECT_EQ(SKF(GetPINInfo)(second, kUser, &max, &remain, &isDefault), SAR_OK);
  ASSERT_EQ(SKF(ClearSecureState)(second), SAR_OK);
  // Clearing the state on the second handle logged out the first, so the login belongs to the
  // application and not to a handle.
  EXPECT_EQ(SKF(GetPINInfo)(first, kUser, &max, &remain, &isDefault), SAR_FAIL);
  // A failed verification leaves the state as it was.
  ASSERT_EQ(verify(first, kAdmin, kAdminPin, &retry), SAR_OK);
  // A failed user verification on another handle leaves the administrator login in place.
  EXPECT_EQ(verify(second, kUser, kWrongPin, &retry), SAR_PIN_INCORRECT);
  EXPECT_EQ(SKF(GetPINInfo)(first, kAdmin, &max, &remain, &isDefault), SAR_OK);
  // A user verification lowers an administrator login.
  ASSERT_EQ(verify(second, kUser, kUserPin, &retry), SAR_OK);
  EXPECT_EQ(SKF(GetPINInfo)(first, kAdmin, &max, &remain, &isDefault), SAR_FAIL);
}

TEST_F(AppTest, UnblockGivesANewUserPinAndLimitFive) {
  HAPPLICATION app = nullptr;
  ASSERT_EQ(SKF(CreateApplication)(dev_, s(freshName().c_str()), s(kAdminPin), 5, s(kUserPin), 3, 0xFF, &app), SAR_OK);
  ULONG retry = 0;
  // With a limit of 3, three wrong PINs lock the user PIN; return codes are left unchecked since
  // only the lock matters.
  for (int i = 0; i < 3; ++i) verify(app, kUser, kWrongPin, &retry);
  ASSERT_EQ(verify(app, kUser, kUserPin, &retry), SAR_PIN_LOCKED);

  // A wrong administrator PIN counts against the administrator.
  EXPECT_EQ(SKF(UnblockPIN)(app, s(kWrongPin), s("11112222"), &retry), SAR_PIN_INCORRECT);
  // The wrong administrator PIN takes the administrator count from 5 to 4.
  EXPECT_EQ(retry, 4u);
  EXPECT_EQ(SKF(UnblockPIN)(app, s(kAdminPin), s("1111"), &retry), SAR_PIN_LEN_RANGE);
  EXPECT_EQ(SKF(UnblockPIN)(app, s(kAdminPin), s("11112222"), nullptr), SAR_INVALIDPARAMERR);
  // No login is needed, and none is made.
  ASSERT_EQ(SKF(UnblockPIN)(app, s(kAdminPin), s("11112222"), &retry), SAR_OK);
  // After unblocking the user has 5 tries although the application was created with a limit of 3.
  EXPECT_EQ(retry, 5u);
  ULONG max = 0, remain = 0;
  BOOL isDefault = 0;
  // Unblocking logs nobody in, so PIN information is still refused.
  EXPECT_EQ(SKF(GetPINInfo)(app, kUser, &max, &remain, &isDefault), SAR_FAIL);

  // The old user PIN no longer works and counts from the new limit, 5 down to 4.
  EXPECT_EQ(verify(app, kUser, kUserPin, &retry), SAR_PIN_INCORRECT);
  EXPECT_EQ(retry, 4u);
  ASSERT_EQ(verify(app, kUser, "11112222", &retry), SAR_OK);
  ASSERT_EQ(SKF(GetPINInfo)(app, kUser, &max, &remain, &isDefault), SAR_OK);
  EXPECT_EQ(max, 5u);
  EXPECT_EQ(remain, 5u);
}

TEST_F(AppTest, ChangePin) {
  HAPPLICATION app = create(freshName());
  ULONG retry = 0;
  // The login the PIN type needs comes first.
  EXPECT_EQ(SKF(ChangePIN)(app, kUser, s(kUserPin), s("22223333"), &retry), SAR_FAIL);
  ASSERT_EQ(verify(app, kUser, kUserPin, &retry), SAR_OK);
  EXPECT_EQ(SKF(ChangePIN)(app, kAdmin, s(kAdminPin), s("22223333"), &retry), SAR_FAIL);
  EXPECT_EQ(SKF(ChangePIN)(app, kUser, s(kUserPin), s("2222333"), &retry), SAR_PIN_LEN_RANGE);
  EXPECT_EQ(SKF(ChangePIN)(app, 2, s(kUserPin), s("22223333"), &retry), SAR_INVALIDPARAMERR);

  // A wrong old PIN counts.
  EXPECT_EQ(SKF(ChangePIN)(app, kUser, s(kWrongPin), s("22223333"), &retry), SAR_PIN_INCORRECT);
  EXPECT_EQ(retry, 4u);
  ASSERT_EQ(SKF(ChangePIN)(app, kUser, s(kUserPin), s("22223333"), &retry), SAR_OK);
  EXPECT_EQ(retry, 5u);
  EXPECT_EQ(verify(app, kUser, kUserPin, &retry), SAR_PIN_INCORRECT);
  EXPECT_EQ(verify(app, kUser, "22223333", &retry), SAR_OK);
  EXPECT_EQ(retry, 5u);

  ASSERT_EQ(verify(app, kAdmin, kAdminPin, &retry), SAR_OK);
  ASSERT_EQ(SKF(ChangePIN)(app, kAdmin, s(kAdminPin), s("44445555"), &retry), SAR_OK);
  EXPECT_EQ(verify(app, kAdmin, "44445555", &retry), SAR_OK);
}

TEST_F(AppTest, NoPinReachesTheLog) {
  // Everything down to verbose records goes to a log directory of its own
  // (kept to the end of the program, which logs into it from now on).
  static TempDir logs;
  uint32_t verbose = 0;
  ASSERT_EQ(SKF(Config)(SKF_CONFIG_LOG_LEVEL, &verbose, sizeof verbose), SAR_OK);
  ASSERT_EQ(configure(SKF_CONFIG_LOG_DIR, logs.path()), SAR_OK);
  const char *admin = "31415926";
  const char *user = "27182818";
  const char *changed = "16180339";
  const char *unblocked = "14142135";
  HAPPLICATION app = nullptr;
  ASSERT_EQ(SKF(CreateApplication)(dev_, s(freshName().c_str()), s(admin), 5, s(user), 5, 0xFF, &app), SAR_OK);
  ULONG retry = 0;
  EXPECT_EQ(verify(app, kUser, "99999999", &retry), SAR_PIN_INCORRECT);
  ASSERT_EQ(verify(app, kUser, user, &retry), SAR_OK);
  ASSERT_EQ(SKF(ChangePIN)(app, kUser, s(user), s(changed), &retry), SAR_OK);
  ASSERT_EQ(SKF(UnblockPIN)(app, s(admin), s(unblocked), &retry), SAR_OK);
  // Back to errors only, so later tests add little to this directory before it is read.
  uint32_t errorsOnly = 4;
  ASSERT_EQ(SKF(Config)(SKF_CONFIG_LOG_LEVEL, &errorsOnly, sizeof errorsOnly), SAR_OK);

  std::string all;
  for (const auto &entry : std::filesystem::directory_iterator(logs.path())) {
    std::ifstream in(entry.path(), std::ios::binary);
    all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Finding this text shows the verbose records were written, so the absence checks below mean
  // something.
  EXPECT_NE(all.find("make sql"), std::string::npos) << "the log was written";
  // Every PIN used, including the wrong one, must be absent from all log files put together.
  for (const char *pin : {admin, user, changed, unblocked, "99999999"})
    EXPECT_EQ(all.find(pin), std::string::npos) << "PIN " << pin << " in the log";
}

}  // namespace
