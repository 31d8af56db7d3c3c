// Session and group keys against the stand-in's key service over real
// HTTPS, white-box: the key the library holds behind a handle is checked
// with OpenSSL against the stand-in's own copy (GET /__ctl/key/<id>), and
// what the requests consume of the fill, refill and refuse. A second user
// runs as a child process with its own HOME and device.
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kelvo_test/oracle.h"
#include "service_user.h"
#include "tool/scm.h"
#include "tool/store.h"

namespace {

using saftest::Json;
using saftest::kAddKeyPath;
using saftest::kQueryKeyPath;
using saftest::kScmAddPath;
using saftest::kSpmIdPath;

constexpr char kChildKey[] = "KELVO_KEYS_CHILD_KEY";
constexpr char kChildGroupKey[] = "KELVO_KEYS_CHILD_GROUP_KEY";
constexpr char kChildOtherKey[] = "KELVO_KEYS_CHILD_OTHER_KEY";
constexpr char kChildHome[] = "KELVO_KEYS_CHILD_HOME";
constexpr char kRefillerData[] = "KELVO_KEYS_REFILLER_DATA";

class SessionKeysTest : public saftest::ServiceUserTest {
 protected:
  // A user with a 2048-byte fill, logged in, whose key request has just
  // left 1024 bytes: the next request refills first.
  LoginToken *lowFillUser() {
    // A 2048-byte fill with the service's count set to 1008: the key request takes bytes
    // 1008..1023, leaving position 1024 and remainder 2048 - 1024 = 1024, the level at which the
    // next request refills first.
    startUser("alice", 2048);
    LoginToken *token = loggedIn();
    changeDevice({{"used", 1008}});
    std::string keyId;
    KEYHANDLE key = nullptr;
    EXPECT_EQ(createKey(token, "bob", &keyId, &key), SAF_OK);
    EXPECT_EQ(store.key_remainder, 1024);
    return token;
  }

  // After a refill onto a fill of `capacity` bytes: the requests go on
  // under the head of the new fill, without a further fill, and a slice
  // the service places past the new capacity is refused by the new head's
  // bound (the old head's would have let the read run past the file).
  void expectTheNewHeadInUse(LoginToken *token, uint32_t capacity) {
    // The context's total must already be the new capacity before any request is made.
    EXPECT_EQ(Scm_ctx()->total, static_cast<int32_t>(capacity));
    uint64_t mark = journalMark();
    std::string keyId;
    KEYHANDLE key = nullptr;
    ASSERT_EQ(createKey(token, "bob", &keyId, &key), SAF_OK) << logText();
    expectKeyIs(key, oracleKey(keyId));
    // No fill request since the mark: the refill before this helper was enough for the new head.
    EXPECT_TRUE(sentSince(mark, kScmAddPath).empty());
    // The fault moves the slice 4096 bytes past the new capacity, so the head's bound must refuse
    // it, and refusing it must not start another fill.
    fault(kAddKeyPath, "set_member", {{"path", "data.decKeySn"}, {"value", capacity + 4096}});
    EXPECT_EQ(createKey(token, "bob", &keyId, &key), SAF_ERR_FILL_KEY_SLICE);
    EXPECT_TRUE(sentSince(mark, kScmAddPath).empty());
  }
};

TEST_F(SessionKeysTest, KeysUnwrapUnderTheSliceTheyTravelIn) {
  startUser("alice");
  LoginToken *token = loggedIn();
  for (const char *wrap : {"sm4-ecb", "xor"}) {
    SCOPED_TRACE(wrap);
    stand_in().config({{"wrap", wrap}});
    // With the service's count at 4096, the slice is bytes 4096..4111, so the position becomes
    // 4112 and the remainder of the 16384-byte fill 16384 - 4112 = 12272.
    changeDevice({{"used", 4096}});
    std::string keyId;
    KEYHANDLE key = nullptr;
    ASSERT_EQ(createKey(token, "bob", &keyId, &key), SAF_OK) << logText();
    EXPECT_EQ(keyId.size(), 32u);
    expectKeyIs(key, oracleKey(keyId));
    // Bytes 4096..4111 of the fill were used, and the store says so.
    EXPECT_EQ(store.key_position, 4112);
    // The persisted store file must agree with the in-memory store.
    EXPECT_EQ(userData()["key_position"], 4112);
    EXPECT_EQ(userData()["key_remainder"], 16384 - 4112);

    KEYHANDLE again = nullptr;
    // The count is set back to 4096 before the query, and the queried handle must hold the same
    // key as the created one.
    changeDevice({{"used", 4096}});
    ASSERT_EQ(queryKey(token, keyId, &again), SAF_OK);
    expectKeyIs(again, oracleKey(keyId));
  }
}

TEST_F(SessionKeysTest, KeysThatDoNotUnwrapAreRefused) {
  startUser("alice");
  LoginToken *token = loggedIn();
  struct Case {
    const char *name;
    const char *wrap;
    const char *kind;
    Json params;
  } cases[] = {
      {"xor cipher of 20 bytes", "xor", "set_member", {{"path", "data.keyCipher"}, {"value", std::string(40, 'a')}}},
      {"decKeyAlg sm4-cbc", "sm4-ecb", "set_member", {{"path", "data.decKeyAlg"}, {"value", "sm4-cbc"}}},
      {"keyHash of another key", "sm4-ecb", "bad_key_hash", Json::object()},
  };
  // Each case sets one wrap and one fault on the add-key path, so the key that arrives cannot be
  // imported and the call must fail.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    stand_in().config({{"wrap", c.wrap}});
    fault(kAddKeyPath, c.kind, c.params);
    int64_t sn = device()["used"];
    std::string keyId;
    // The handle starts non-null so the test can see that a failure clears it.
    KEYHANDLE key = reinterpret_cast<KEYHANDLE>(uintptr_t{1});
    EXPECT_EQ(createKey(token, "bob", &keyId, &key), SAF_ERR_FAIL);
    EXPECT_EQ(key, nullptr);
    // The slice was recorded as used before the import failed.
    EXPECT_EQ(store.key_position, sn + 16);
    EXPECT_EQ(userData()["key_position"], sn + 16);
  }
}

// A 32-character id needs 33 bytes with its NUL, so 32 is refused and 33 is enough.
TEST_F(SessionKeysTest, KeyIdNeedsRoomForItsTerminator) {
  startUser("alice");
  LoginToken *token = loggedIn();
  JwAppInfo peer = saftest::appInfo("bob");
  char id[64];
  KEYHANDLE key = nullptr;
  int64_t before = store.key_position;
  EXPECT_EQ(SAF_JwCreateSessionKey(token, &peer, 0, id, 32, &key), SAF_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(key, nullptr);
  // A session key's id is checked before the slice is recorded.
  EXPECT_EQ(store.key_position, before);
  ASSERT_EQ(SAF_JwCreateSessionKey(token, &peer, 0, id, 33, &key), SAF_OK);
  keep(key);
  EXPECT_EQ(std::strlen(id), 32u);
  expectKeyIs(key, oracleKey(id));

  // A group key's id after it.
  before = store.key_position;
  EXPECT_EQ(SAF_JwCreateGroupKey(token, 3, 0, id, 32, "group-1", &key), SAF_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(key, nullptr);
  // For a group key the room is checked after the slice is recorded, so the refused call still
  // moves the position by 16.
  EXPECT_EQ(store.key_position, before + 16);
  ASSERT_EQ(SAF_JwCreateGroupKey(token, 3, 0, id, 33, "group-1", &key), SAF_OK);
  keep(key);
  // The last add-key request carries the auth value 3 passed in, key type 2, and the group id as
  // its only account.
  Json body = bodyOf(sent(kAddKeyPath).back());
  EXPECT_EQ(body["auth"], 3);
  EXPECT_EQ(body["keyType"], 2);
  EXPECT_EQ(body["accounts"], Json::array({"group-1"}));
}

TEST_F(SessionKeysTest, LowFillIsRefilledBeforeTheRequest) {
  LoginToken *token = lowFillUser();
  std::string keyId;
  KEYHANDLE key = nullptr;
  uint64_t mark = journalMark();
  ASSERT_EQ(createKey(token, "bob", &keyId, &key), SAF_OK) << logText();
  expectKeyIs(key, oracleKey(keyId));
  std::vector<std::string> order;
  // Only the three paths of interest are kept, in journal order, to show the device id lookup and
  // the fill come before the key request.
  for (const Json &entry : saftest::entriesSince(stand_in(), mark)) {
    std::string path = entry["path"];
    if (path == kSpmIdPath || path == kScmAddPath || path == kAddKeyPath) order.push_back(path);
  }
  EXPECT_EQ(order, (std::vector<std::string>{kSpmIdPath, kScmAddPath, kAddKeyPath}));
}

TEST_F(SessionKeysTest, AnotherFillTagRefillsBeforeTheImport) {
  startUser("alice");
  LoginToken *token = loggedIn();
  // Rotating the fill's tag on the service makes the next request refill once before it imports
  // the key.
  changeDevice({{"rotate", true}});
  uint64_t mark = journalMark();
  std::string keyId;
  KEYHANDLE key = nullptr;
  ASSERT_EQ(createKey(token, "bob", &keyId, &key), SAF_OK) << logText();
  EXPECT_EQ(sentSince(mark, kScmAddPath).size(), 1u);
  expectKeyIs(key, oracleKey(keyId));
}

TEST_F(SessionKeysTest, ARefillReplacesTheKeptHead) {
  startUser("alice");
  LoginToken *token = loggedIn();
  std::string keyId;
  KEYHANDLE key = nullptr;
  ASSERT_EQ(createKey(token, "bob", &keyId, &key), SAF_OK);
  // The refill lands on a 4096-byte fill, smaller than the 16384 pulled, so the head kept from the
  // first fill must be replaced.
  changeDevice({{"capacity", 4096}, {"rotate", true}});
  uint64_t mark = journalMark();
  ASSERT_EQ(createKey(token, "bob", &keyId, &key), SAF_OK) << logText();
  EXPECT_EQ(sentSince(mark, kScmAddPath).size(), 1u);
  expectKeyIs(key, oracleKey(keyId));
  expectTheNewHeadInUse(token, 4096);
}

TEST_F(SessionKeysTest, ARefillByAnotherProcessOnTheSameHomeIsSeen) {
  startUser("alice");
  LoginToken *token = loggedIn();
  std::string keyId;
  KEYHANDLE key = nullptr;
  ASSERT_EQ(createKey(token, "bob", &keyId, &key), SAF_OK);
  // Another process of the same user refills the device: its login finds
  // the service's new fill.
  changeDevice({{"capacity", 4096}, {"rotate", true}});
  std::string out = (home() / "refiller.txt").string();
  // The child reads the parent's data folder from this variable; it is unset again before any
  // assertion can leave early.
  setenv(kRefillerData, dataDir().c_str(), 1);
  std::string command = "'" + std::string(saftest::fs::read_symlink("/proc/self/exe")) +
                        "' --gtest_filter=SessionKeysChild.RefillsTheSharedDevice > '" + out + "' 2>&1";
  int status = std::system(command.c_str());
  unsetenv(kRefillerData);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << saftest::readFile(out);
  // A skipped child also exits 0, so the output must show one passed test to prove the refill
  // really ran.
  ASSERT_NE(saftest::readFile(out).find("[  PASSED  ] 1 test"), std::string::npos) << saftest::readFile(out);
  EXPECT_EQ(device()["capacity"], 4096);

  // This process goes on with the device the other one left.
  uint64_t mark = journalMark();
  ASSERT_EQ(createKey(token, "bob", &keyId, &key), SAF_OK) << logText();
  expectKeyIs(key, oracleKey(keyId));
  // At most one fill request: the child has already refilled the shared device, so this process
  // may not need one.
  EXPECT_LE(sentSince(mark, kScmAddPath).size(), 1u);
  expectTheNewHeadInUse(token, 4096);
}

TEST_F(SessionKeysTest, ARefillOntoANewDeviceFailsTheRequestOnly) {
  LoginToken *token = lowFillUser();
  std::string keyId;
  KEYHANDLE key = nullptr;
  std::string oldSerial = Scm_ctx()->serial;
  changeDevice({{"newSpmId", true}});
  // A refill that finds a new device id fails only this request, while the context's serial moves
  // to the new device.
  EXPECT_EQ(createKey(token, "bob", &keyId, &key), SAF_ERR_DEVICE_CHANGED) << logText();
  EXPECT_NE(std::string(Scm_ctx()->serial), oldSerial);
  // The next request goes on under the new device without any further change by the test.
  ASSERT_EQ(createKey(token, "bob", &keyId, &key), SAF_OK) << logText();
  expectKeyIs(key, oracleKey(keyId));
}

// The key service finds the fill used up while the local count still shows
// room: the device is refilled and the request sent once more; used up
// again, the call fails; a refill onto another device fails the request.
TEST_F(SessionKeysTest, AFillTheServiceFindsUsedUpIsRefilledAndAskedOnceMore) {
  startUser("alice");
  LoginToken *token = loggedIn();
  // Each call adds a fault that answers the add-key request with the code value 3046 for the given
  // number of times.
  auto usedUp = [](int times) {
    stand_in().addFault({{"path", kAddKeyPath}, {"kind", "code"}, {"params", {{"value", 3046}}}, {"times", times}});
  };
  struct Case {
    const char *name;
    int usedUpTimes;
    bool newDevice;
    uint32_t code;
    size_t requests;
  } cases[] = {
      {"used up once", 1, false, SAF_OK, 2},
      {"used up twice", 2, false, SAF_ERR_FILL_KEY_EXHAUSTED, 2},
      {"refilled onto another device", 1, true, SAF_ERR_DEVICE_CHANGED, 1},
  };
  // Used up once, the request refills and is sent again, giving two add-key requests and success;
  // used up twice, both requests fail and the call reports the fill exhausted; with a new device
  // id the refill fails the call after one request.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Faults from the case before are cleared so the counts of each case are its own.
    stand_in().clearFaults();
    usedUp(c.usedUpTimes);
    if (c.newDevice) changeDevice({{"newSpmId", true}});
    // The local remainder must show room, so the refill can only come from the service's answer.
    ASSERT_GT(store.key_remainder, 1024) << "the local count shows room";
    uint64_t mark = journalMark();
    std::string keyId;
    KEYHANDLE key = nullptr;
    ASSERT_EQ(createKey(token, "bob", &keyId, &key), c.code) << logText();
    EXPECT_EQ(sentSince(mark, kScmAddPath).size(), 1u);
    EXPECT_EQ(sentSince(mark, kAddKeyPath).size(), c.requests);
    if (c.code == SAF_OK) expectKeyIs(key, oracleKey(keyId));
    if (c.newDevice) spmId_ = Scm_ctx()->serial;
  }
  // The next request goes on with the new device.
  std::string keyId;
  KEYHANDLE key = nullptr;
  ASSERT_EQ(createKey(token, "bob", &keyId, &key), SAF_OK) << logText();
  expectKeyIs(key, oracleKey(keyId));
}

TEST_F(SessionKeysTest, RefusedRequestsGiveTheServiceCode) {
  startUser("alice");
  LoginToken *token = loggedIn();
  std::string keyId;
  KEYHANDLE key = nullptr;
  // A group key with no id buffer is refused as a bad parameter.
  ASSERT_EQ(SAF_JwCreateGroupKey(token, 1, 0, nullptr, 0, "g", &key), SAF_ERR_INVALID_PARAM);
  char id[64];
  ASSERT_EQ(SAF_JwCreateGroupKey(token, 1, 0, id, sizeof id, "group-9", &key), SAF_OK);
  keep(key);
  std::string groupId = id;

  struct Case {
    const char *name;
    std::string keyId;
    bool group;
    uint32_t code;
  } cases[] = {
      {"unknown id", std::string(32, 'f'), false, 0x0A0000B0u},
      {"a group key asked as a session key", groupId, false, 0x0A0000B3u},
  };
  // The service's own code for a refused query is returned unchanged, and a failed session-key
  // query sets the handle to null.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    KEYHANDLE out = reinterpret_cast<KEYHANDLE>(uintptr_t{1});
    EXPECT_EQ(SAF_JwQuerySessionKey(token, c.keyId.c_str(), &out), c.code);
    EXPECT_EQ(out, nullptr);
  }
  // A failed group-key query leaves the caller's value alone.
  KEYHANDLE untouched = reinterpret_cast<KEYHANDLE>(uintptr_t{1});
  EXPECT_EQ(SAF_JwQueryGroupKey(token, std::string(32, 'f').c_str(), &untouched), 0x0A0000B0u);
  EXPECT_EQ(untouched, reinterpret_cast<KEYHANDLE>(uintptr_t{1}));
  // Token faults on the add-key path need only make the call fail; no particular code is required.
  for (const char *kind : {"token_expired", "token_invalid"}) {
    SCOPED_TRACE(kind);
    fault(kAddKeyPath, kind);
    EXPECT_NE(createKey(token, "bob", &keyId, &key), SAF_OK);
  }
}

TEST_F(SessionKeysTest, ThePeerInAnotherProcessGetsTheSameKey) {
  startUser("alice");
  LoginToken *token = loggedIn();
  std::string keyId, otherId;
  KEYHANDLE key = nullptr, other = nullptr;
  ASSERT_EQ(createKey(token, "bob", &keyId, &key), SAF_OK);
  ASSERT_EQ(createKey(token, "carol", &otherId, &other), SAF_OK);
  char groupId[64];
  KEYHANDLE group = nullptr;
  ASSERT_EQ(SAF_JwCreateGroupKey(token, 1, 0, groupId, sizeof groupId, "group-1", &group), SAF_OK);
  keep(group);

  // Bob decrypts what Alice's handle encrypts.
  oracle::Bytes plain = oracle::pattern(1000, 5);
  oracle::Bytes cipher(plain.size() + 16);
  uint32_t cipherLen = static_cast<uint32_t>(cipher.size());
  ASSERT_EQ(SAF_JwEncrypt(key, SAF_ALG_SM4_CBC, SAF_PADDING_PKCS7, nullptr, 0, plain.data(),
                          static_cast<uint32_t>(plain.size()), cipher.data(), &cipherLen),
            SAF_OK);
  cipher.resize(cipherLen);
  // Cipher and plain text go into the parent's home, which the child reads through the path passed
  // in its environment.
  saftest::writeFile(home() / "cipher.bin", std::string(cipher.begin(), cipher.end()));
  saftest::writeFile(home() / "plain.bin", std::string(plain.begin(), plain.end()));

  saftest::fs::path childHome = home() / "bob";
  saftest::fs::create_directories(childHome);
  std::string out = (home() / "child.txt").string();
  setenv(kChildKey, keyId.c_str(), 1);
  setenv(kChildGroupKey, groupId, 1);
  setenv(kChildOtherKey, otherId.c_str(), 1);
  setenv(kChildHome, home().c_str(), 1);
  // The child gets its own HOME so it has a device and data of its own while it reads the parent's
  // files.
  std::string command = "HOME='" + childHome.string() + "' '" +
                        std::string(saftest::fs::read_symlink("/proc/self/exe")) +
                        "' --gtest_filter=SessionKeysChild.* > '" + out + "' 2>&1";
  int status = std::system(command.c_str());
  // The variables are removed before the checks so a failed assertion cannot leave them for other
  // tests.
  for (const char *name : {kChildKey, kChildGroupKey, kChildOtherKey, kChildHome}) unsetenv(name);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << saftest::readFile(out);
  EXPECT_NE(saftest::readFile(out).find("[  PASSED  ] 1 test"), std::string::npos) << saftest::readFile(out);
}

// Run by ThePeerInAnotherProcessGetsTheSameKey as Bob, in his own HOME.
class SessionKeysChild : public saftest::ServiceUserTest {};

TEST_F(SessionKeysChild, BobQueriesAlicesKeys) {
  const char *keyId = std::getenv(kChildKey);
  // Without the variable this test only runs in the parent's normal run, where it has nothing to
  // do.
  if (keyId == nullptr) GTEST_SKIP() << "run by ThePeerInAnotherProcessGetsTheSameKey";
  saftest::fs::path parent = std::getenv(kChildHome);
  startUser("bob");
  LoginToken *token = loggedIn();
  KEYHANDLE key = nullptr, group = nullptr, other = nullptr;
  ASSERT_EQ(queryKey(token, keyId, &key), SAF_OK) << logText();
  std::string cipher = saftest::readFile(parent / "cipher.bin");
  std::string plain = saftest::readFile(parent / "plain.bin");
  std::vector<uint8_t> out(cipher.size());
  uint32_t outLen = static_cast<uint32_t>(out.size());
  ASSERT_EQ(SAF_JwDecrypt(key, SAF_ALG_SM4_CBC, SAF_PADDING_PKCS7, nullptr, 0,
                          reinterpret_cast<const uint8_t *>(cipher.data()), static_cast<uint32_t>(cipher.size()),
                          out.data(), &outLen),
            SAF_OK);
  // Only the first outLen bytes are plain text; PKCS#7 padding has been removed.
  EXPECT_EQ(std::string(out.begin(), out.begin() + outLen), plain);
  // Any logged-in account may have a group key.
  ASSERT_EQ(SAF_JwQueryGroupKey(token, std::getenv(kChildGroupKey), &group), SAF_OK);
  keep(group);
  expectKeyIs(group, oracleKey(std::getenv(kChildGroupKey)));
  // Carol's key is not Bob's.
  EXPECT_EQ(SAF_JwQuerySessionKey(token, std::getenv(kChildOtherKey), &other), 0x0A0000A2u);
  EXPECT_EQ(other, nullptr);
}

// Run by ARefillByAnotherProcessOnTheSameHomeIsSeen on its parent's data
// folder: the pull that gives the filling its service key finds the device
// intact, and the login refills it for the service's new fill.
TEST_F(SessionKeysChild, RefillsTheSharedDevice) {
  const char *data = std::getenv(kRefillerData);
  // Without the variable the test is skipped in the normal run.
  if (data == nullptr) GTEST_SKIP() << "run by ARefillByAnotherProcessOnTheSameHomeIsSeen";
  account_ = "alice";
  // The data folder is the parent's, so this process shares its device, while the logs stay in
  // this test's own folder.
  SafInitConfig config = saftest::initConfig(stand_in().url("qdns"), logDir().string(), data);
  ASSERT_EQ(SAF_Initialize(&handle_, SAF_SPM_SOFT_MODULE, &config), SAF_OK);
  PullKeyInfo info = {};
  info.keyLen = 16384;
  saftest::setText(info.account, account_);
  saftest::setText(info.appId, saftest::kUserAppId);
  saftest::setText(info.authCode, stand_in().info()["authCode"].get<std::string>());
  uint64_t mark = journalMark();
  ASSERT_EQ(SAF_PullKey(&info), SAF_OK) << logText();
  // The pull must find the device intact and send no fill request; the login that follows makes
  // the one refill.
  EXPECT_TRUE(sentSince(mark, kScmAddPath).empty());
  LoginToken *token = loggedIn();
  EXPECT_EQ(sentSince(mark, kScmAddPath).size(), 1u);
  EXPECT_EQ(Scm_ctx()->total, 4096);
  std::string keyId;
  KEYHANDLE key = nullptr;
  ASSERT_EQ(createKey(token, "bob", &keyId, &key), SAF_OK) << logText();
  expectKeyIs(key, oracleKey(keyId));
}

TEST_F(SessionKeysTest, DestroyWhileOtherThreadsEncrypt) {
  startUser("alice");
  LoginToken *token = loggedIn();
  std::string keyId;
  KEYHANDLE key = nullptr;
  ASSERT_EQ(createKey(token, "bob", &keyId, &key), SAF_OK);
  std::atomic<bool> go{false};
  std::atomic<int> odd{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; t++) {
    workers.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      // The output has 16 bytes of room because PKCS#7 adds a whole block when the input is a
      // multiple of 16.
      oracle::Bytes plain(4096, 0x5A), out(4096 + 16);
      for (int i = 0; i < 200; i++) {
        uint32_t outLen = static_cast<uint32_t>(out.size());
        uint32_t rc = SAF_JwEncrypt(key, SAF_ALG_SM4_CBC, SAF_PADDING_PKCS7, nullptr, 0, plain.data(),
                                    static_cast<uint32_t>(plain.size()), out.data(), &outLen);
        // Each encrypt racing the destroy must either succeed or report the handle gone; any other
        // result is counted.
        if (rc != SAF_OK && rc != SAF_ERR_INVALID_HANDLE) odd++;
      }
    });
  }
  go = true;
  EXPECT_EQ(SAF_JwDestoryKey(key), SAF_OK);
  for (std::thread &worker : workers) worker.join();
  EXPECT_EQ(odd.load(), 0);
  // After the workers finish, a second destroy finds the handle no longer valid.
  EXPECT_EQ(SAF_JwDestoryKey(key), SAF_ERR_INVALID_HANDLE);
}

TEST_F(SessionKeysTest, MissingArgumentsAreRefusedBeforeAnyRequest) {
  startUser("alice");
  LoginToken *token = loggedIn();
  JwAppInfo peer = saftest::appInfo("bob");
  char id[64];
  KEYHANDLE key = nullptr;
  uint64_t mark = journalMark();
  // Every call runs while the array is built; the journal checks afterwards show none of them sent
  // an add-key or query request.
  struct Case {
    const char *name;
    uint32_t got;
  } cases[] = {
      {"create without token", SAF_JwCreateSessionKey(nullptr, &peer, 0, id, sizeof id, &key)},
      {"create without peer", SAF_JwCreateSessionKey(token, nullptr, 0, id, sizeof id, &key)},
      {"create without id buffer", SAF_JwCreateSessionKey(token, &peer, 0, nullptr, sizeof id, &key)},
      {"create without key out", SAF_JwCreateSessionKey(token, &peer, 0, id, sizeof id, nullptr)},
      {"query without id", SAF_JwQuerySessionKey(token, nullptr, &key)},
      {"query with an empty id", SAF_JwQuerySessionKey(token, "", &key)},
      {"group without group id", SAF_JwCreateGroupKey(token, 1, 0, id, sizeof id, "", &key)},
      {"group with no id room", SAF_JwCreateGroupKey(token, 1, 0, id, 0, "g", &key)},
      {"group query with an empty id", SAF_JwQueryGroupKey(token, "", &key)},
      {"group query without key out", SAF_JwQueryGroupKey(token, "abc", nullptr)},
  };
  for (const Case &c : cases) EXPECT_EQ(c.got, SAF_ERR_INVALID_PARAM) << c.name;
  EXPECT_TRUE(sentSince(mark, kAddKeyPath).empty());
  EXPECT_TRUE(sentSince(mark, kQueryKeyPath).empty());
}

}  // namespace
