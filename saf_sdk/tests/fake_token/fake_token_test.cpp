// The fake token libraries as the device tests rely on them: name lists,
// presence and stale handles, PINs, bounded file reads, the import of ka
// and SM4 decryption (against OpenSSL), dynamic information, the event
// wait and its modes, injected faults, separate state per library, and the
// two variants that lack a function.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fake_token_loader.h"
#include "kelvo/ossl.h"
#include "kelvo_test/oracle.h"
#include "kelvo_test/sm2_oracle.h"

namespace {

using oracle::Bytes;
using saftest::FakeToken;

// Tests the fake SKF token libraries by calling their entry points through FAKE_SKF, and steers
// them through FakeToken's own controls: provision with a JSON device description, plug, unplug,
// setWaitMode, setFault and setDynamicInfo. Every test starts from the shared ukey() instance
// after a reset, provisions what it needs, then checks return codes, output sizes and the bytes
// written. Waits run on threads from startWait and are joined by joinWaits or by TearDown. The key
// tests generate an SM2 pair with the oracle, put its private half in a container, and check the
// fake's SM4 decryption against OpenSSL's encryption.
constexpr ULONG kUserNotLoggedIn = 0x0A00002D;
constexpr ULONG kFileNotExist = 0x0A000031;
constexpr ULONG kInDataLenErr = 0x0A000010;

// One instance over FAKE_UKEY, built on first use and shared by every test. The resets in SetUp
// and TearDown keep state from passing from one test to the next.
FakeToken &ukey() {
  static FakeToken t(FAKE_UKEY);
  return t;
}

// Takes an explicit size so the embedded NULs of a multi-string list are kept. The const char*
// constructor alone would stop at the first name.
std::string list(const char *p, ULONG size) { return std::string(p, size); }

class FakeTokenTest : public ::testing::Test {
 protected:
  void SetUp() override { ukey().reset(); }
  // release comes before the joins because a wait in FAKE_WAIT_STUCK mode returns only on release,
  // so joining first would block. The reset comes after the joins so that no wait thread is still
  // using the state being reset.
  void TearDown() override {
    ukey().release();
    for (std::thread &w : waits_) w.join();
    ukey().reset();
  }

  // Connects to a present device; fails the test otherwise.
  DEVHANDLE connect(const std::string &name) {
    DEVHANDLE dev = nullptr;
    // EXPECT rather than ASSERT, because ASSERT_* only compiles in functions returning void. A
    // failed connect leaves dev null and the test goes on.
    EXPECT_EQ(FAKE_SKF(ukey(), ConnectDev)(const_cast<char *>(name.c_str()), &dev), SAR_OK);
    return dev;
  }

  // One SKF_WaitForDevEvent on a thread of its own; its answer in `out`.
  struct Answer {
    ULONG rc = 0xFFFFFFFF;
    std::string name;
    ULONG length = 0;
    ULONG event = 0;
  };
  void startWait(Answer *out) {
    // The thread writes through `out`, so the Answer must outlive it: until joinWaits or TearDown
    // joins the thread.
    waits_.emplace_back([out] {
      char name[32];
      // The 'x' fill shows any byte the fake did not write. Taking min(len, 32) keeps the copy
      // inside the buffer even if the fake reports a longer length, as a name without a NUL may.
      std::memset(name, 'x', sizeof name);
      ULONG len = sizeof name, event = 0;
      out->rc = FAKE_SKF(ukey(), WaitForDevEvent)(name, &len, &event);
      out->name.assign(name, std::min<size_t>(len, sizeof name));
      out->length = len;
      out->event = event;
    });
  }
  void joinWaits() {
    for (std::thread &w : waits_) w.join();
    waits_.clear();
  }

  // Threads started by startWait. Both joinWaits and TearDown join every one, so none is left
  // running past a test.
  std::vector<std::thread> waits_;
};

TEST_F(FakeTokenTest, NameListsAnswerTheSizeAndRefuseASmallBuffer) {
  ASSERT_EQ(ukey().provision(R"({"serial": "A-0000001", "name": "A", "present": true})"), 0);
  ASSERT_EQ(ukey().provision(R"({"serial": "B-0000001", "name": "B"})"), 0);
  struct Case {
    BOOL present;
    std::string expected;
  } cases[] = {{1, std::string("A\0\0", 3)}, {0, std::string("A\0B\0\0", 5)}};
  for (const Case &c : cases) {
    ULONG size = 0;
    ASSERT_EQ(FAKE_SKF(ukey(), EnumDev)(c.present, nullptr, &size), SAR_OK);
    EXPECT_EQ(size, c.expected.size());
    char buf[16];
    // One byte short of the list. The fake refuses and writes the needed size back, so the next
    // call reuses that size as the exact capacity.
    size = static_cast<ULONG>(c.expected.size() - 1);
    EXPECT_EQ(FAKE_SKF(ukey(), EnumDev)(c.present, buf, &size), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, c.expected.size());
    ASSERT_EQ(FAKE_SKF(ukey(), EnumDev)(c.present, buf, &size), SAR_OK);
    EXPECT_EQ(list(buf, size), c.expected);
  }
  ukey().reset();
  char buf[4];
  ULONG size = sizeof buf;
  ASSERT_EQ(FAKE_SKF(ukey(), EnumDev)(1, buf, &size), SAR_OK);
  // After a reset no device is provisioned, and the list is a single NUL of size 1.
  EXPECT_EQ(list(buf, size), std::string("\0", 1)) << "no device: only the empty name";
}

TEST_F(FakeTokenTest, AnUnplugMakesEveryOldHandleStale) {
  ASSERT_EQ(ukey().provision(R"({"serial": "SN-00000001", "name": "U1", "present": true,
      "applications": [{"name": "App", "pin": "1234"}]})"),
            0);
  DEVHANDLE dev = connect("U1");
  DEVINFO info;
  ASSERT_EQ(FAKE_SKF(ukey(), GetDevInfo)(dev, &info), SAR_OK);
  EXPECT_STREQ(reinterpret_cast<char *>(info.SerialNumber), "SN-00000001");
  HAPPLICATION app = nullptr;
  ASSERT_EQ(FAKE_SKF(ukey(), OpenApplication)(dev, const_cast<char *>("App"), &app), SAR_OK);

  // An unplug reports state 0 through GetDevState by name. The device and application handles
  // opened before it now answer SAR_DEVICE_REMOVED, and so does a new connect.
  ASSERT_EQ(ukey().unplug("U1"), 0);
  ULONG state = 9;
  EXPECT_EQ(FAKE_SKF(ukey(), GetDevState)(const_cast<char *>("U1"), &state), SAR_OK);
  EXPECT_EQ(state, 0u);
  EXPECT_EQ(FAKE_SKF(ukey(), GetDevInfo)(dev, &info), SAR_DEVICE_REMOVED);
  ULONG retries = 0;
  EXPECT_EQ(FAKE_SKF(ukey(), VerifyPIN)(app, 1, const_cast<char *>("1234"), &retries), SAR_DEVICE_REMOVED);
  DEVHANDLE none = nullptr;
  EXPECT_EQ(FAKE_SKF(ukey(), ConnectDev)(const_cast<char *>("U1"), &none), SAR_DEVICE_REMOVED);

  ASSERT_EQ(ukey().plug("U1"), 0);
  // Plugging back does not revive old handles; only a fresh connect gets a working one.
  EXPECT_EQ(FAKE_SKF(ukey(), GetDevInfo)(dev, &info), SAR_DEVICE_REMOVED) << "the new insertion is another one";
  // DisConnectDev on a stale handle reports the removal once and closes the handle, so the second
  // call finds no handle at all.
  EXPECT_EQ(FAKE_SKF(ukey(), DisConnectDev)(dev), SAR_DEVICE_REMOVED);
  EXPECT_EQ(FAKE_SKF(ukey(), DisConnectDev)(dev), SAR_INVALIDHANDLEERR) << "closed once";
  DEVHANDLE again = connect("U1");
  EXPECT_EQ(FAKE_SKF(ukey(), GetDevInfo)(again, &info), SAR_OK);
  // An application handle passed where a device handle is expected is refused as invalid.
  EXPECT_EQ(FAKE_SKF(ukey(), GetDevInfo)(app, &info), SAR_INVALIDHANDLEERR) << "another kind of handle";
}

TEST_F(FakeTokenTest, AWrongPinCostsOneRetryUntilThePinLocks) {
  ASSERT_EQ(ukey().provision(R"({"serial": "SN-00000001", "present": true,
      "applications": [{"name": "App", "pin": "1234", "retries": 2}, {"name": "Other", "pin": "x"}]})"),
            0);
  DEVHANDLE dev = connect("SN-00000001");
  char names[32];
  ULONG size = sizeof names;
  ASSERT_EQ(FAKE_SKF(ukey(), EnumApplication)(dev, names, &size), SAR_OK);
  // Both application names follow one another NUL-separated, plus the closing NUL: 4 + 6 + 1 = 11
  // bytes.
  EXPECT_EQ(list(names, size), std::string("App\0Other\0\0", 11));
  HAPPLICATION app = nullptr;
  EXPECT_EQ(FAKE_SKF(ukey(), OpenApplication)(dev, const_cast<char *>("Nope"), &app), SAR_APPLICATION_NOT_EXISTS);
  ASSERT_EQ(FAKE_SKF(ukey(), OpenApplication)(dev, const_cast<char *>("App"), &app), SAR_OK);

  auto verify = [&](const char *pin, ULONG *retries) {
    return FAKE_SKF(ukey(), VerifyPIN)(app, 1, const_cast<char *>(pin), retries);
  };
  ULONG retries = 0;
  // With "retries": 2, the sequence is 2 → wrong → 1 → right → 2 → wrong, wrong → 0. At 0 even the
  // right PIN returns SAR_PIN_LOCKED.
  EXPECT_EQ(verify("0000", &retries), SAR_PIN_INCORRECT);
  EXPECT_EQ(retries, 1u);
  EXPECT_EQ(verify("1234", &retries), SAR_OK);
  EXPECT_EQ(retries, 2u) << "a right PIN restores the retries";
  EXPECT_EQ(verify("0000", &retries), SAR_PIN_INCORRECT);
  EXPECT_EQ(verify("0000", &retries), SAR_PIN_INCORRECT);
  EXPECT_EQ(retries, 0u);
  EXPECT_EQ(verify("1234", &retries), SAR_PIN_LOCKED);
}

TEST_F(FakeTokenTest, FileReadsAreBoundedByTheFileAndTheRequest) {
  Bytes content = oracle::pattern(40);
  ASSERT_EQ(ukey().provision(R"({"serial": "SN-00000001", "present": true, "applications": [{"name": "App",
      "pin": "1", "files": {"config": ")" +
                             oracle::toBase64(content) + R"("}}]})"),
            0);
  HAPPLICATION app = nullptr;
  ASSERT_EQ(FAKE_SKF(ukey(), OpenApplication)(connect("SN-00000001"), const_cast<char *>("App"), &app), SAR_OK);
  struct Case {
    ULONG offset, size;
    ULONG expected;
  } cases[] = {{0, 16, 16}, {30, 16, 10}, {40, 16, 0}, {0, 100, 40}};
  for (const Case &c : cases) {
    // The 0xEE fill shows whether the fake wrote past the n bytes it reported.
    Bytes out(128, 0xEE);
    ULONG n = 0;
    ASSERT_EQ(FAKE_SKF(ukey(), ReadFile)(app, const_cast<char *>("config"), c.offset, c.size, out.data(), &n), SAR_OK);
    ASSERT_EQ(n, c.expected) << c.offset << "+" << c.size;
    EXPECT_EQ(Bytes(out.begin(), out.begin() + n), Bytes(content.begin() + c.offset, content.begin() + c.offset + n));
    EXPECT_EQ(out[n], 0xEE) << "nothing written past what was read";
  }
  Bytes out(16);
  ULONG n = 0;
  // An offset of 41 lies past the 40-byte file and is refused, unlike the offset of 40.
  EXPECT_EQ(FAKE_SKF(ukey(), ReadFile)(app, const_cast<char *>("config"), 41, 1, out.data(), &n), SAR_INVALIDPARAMERR);
  EXPECT_EQ(FAKE_SKF(ukey(), ReadFile)(app, const_cast<char *>("fillkey.bin"), 0, 16, out.data(), &n), kFileNotExist);
}

// ka wrapped by OpenSSL to the container's key, imported, then used for
// SM4-ECB decryption of data OpenSSL encrypted under it.
class FakeTokenKeyTest : public FakeTokenTest {
 protected:
  void SetUp() override {
    FakeTokenTest::SetUp();
    pair_ = sm2oracle::generate();
    // Provisions the container with the private key as hex; the PIN is not verified here, so a
    // test can check the import refused before login.
    ASSERT_EQ(ukey().provision(R"({"serial": "SN-00000001", "present": true, "applications": [{"name": "App",
        "pin": "1234", "containers": [{"name": "QuantumContainer",
        "encryptionKey": {"private": ")" +
                               oracle::toHex(pair_.priv) + R"("}}]}]})"),
              0);
    ASSERT_EQ(FAKE_SKF(ukey(), OpenApplication)(connect("SN-00000001"), const_cast<char *>("App"), &app_), SAR_OK);
    ASSERT_EQ(FAKE_SKF(ukey(), OpenContainer)(app_, const_cast<char *>("QuantumContainer"), &con_), SAR_OK);
  }

  // The ECCCIPHERBLOB of `plain` encrypted by OpenSSL to the container's key.
  Bytes wrap(const Bytes &plain) {
    // Lays out the blob as the fake reads it: x right-aligned at 32, y at 96, hash at 128, the
    // 4-byte plain length at 160, ciphertext from 164. The first byte of the raw form is skipped.
    // The total is 165 + n, so 181 for a 16-byte ka, with the final byte left zero. The length is
    // copied from host memory, in host byte order.
    Bytes raw = sm2oracle::fromDer(sm2oracle::encrypt(pair_.pkey.get(), plain));
    Bytes blob(165 + plain.size(), 0);
    std::copy(raw.begin() + 1, raw.begin() + 33, blob.begin() + 32);    // x, right-aligned in 64
    std::copy(raw.begin() + 33, raw.begin() + 65, blob.begin() + 96);   // y
    std::copy(raw.begin() + 65, raw.begin() + 97, blob.begin() + 128);  // hash
    ULONG len = static_cast<ULONG>(plain.size());
    std::memcpy(blob.data() + 160, &len, 4);
    std::copy(raw.begin() + 97, raw.end(), blob.begin() + 164);
    return blob;
  }

  // Takes the blob by value so callers can pass a temporary or a modified copy. Every import asks
  // for SGD_SM4_ECB.
  ULONG import(Bytes blob, HANDLE *key) {
    return FAKE_SKF(ukey(), ImportSessionKey)(con_, SGD_SM4_ECB, blob.data(), static_cast<ULONG>(blob.size()), key);
  }

  bool verifyPin() {
    ULONG retries = 0;
    return FAKE_SKF(ukey(), VerifyPIN)(app_, 1, const_cast<char *>("1234"), &retries) == SAR_OK;
  }

  sm2oracle::KeyPair pair_;
  HAPPLICATION app_ = nullptr;
  HCONTAINER con_ = nullptr;
};

TEST_F(FakeTokenKeyTest, AnImportedKaDecryptsWhatOpenSslEncryptedUnderIt) {
  Bytes ka = oracle::pattern(16, 7);
  HANDLE key = nullptr;
  // Importing before VerifyPIN is refused as not logged in, and nothing is imported.
  EXPECT_EQ(import(wrap(ka), &key), kUserNotLoggedIn) << "the PIN comes first";
  ASSERT_TRUE(verifyPin());
  ASSERT_EQ(import(wrap(ka), &key), SAR_OK);

  Bytes plain = oracle::pattern(48, 9), cipher(48);
  kelvo::ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  // Padding is off, so 48 bytes are exactly three SM4 blocks and the ciphertext is 48 bytes too.
  ASSERT_TRUE(EVP_EncryptInit_ex(ctx.get(), EVP_sm4_ecb(), nullptr, ka.data(), nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
              EVP_EncryptUpdate(ctx.get(), cipher.data(), &n, plain.data(), 48) == 1 && n == 48);
  BLOCKCIPHERPARAM none = {};
  Bytes out(48);
  ULONG outLen = 48;
  // Decrypt before DecryptInit fails with SAR_FAIL; the 24-byte call next is refused for its
  // length.
  EXPECT_EQ(FAKE_SKF(ukey(), Decrypt)(key, cipher.data(), 48, out.data(), &outLen), SAR_FAIL) << "not initialised";
  ASSERT_EQ(FAKE_SKF(ukey(), DecryptInit)(key, none), SAR_OK);
  EXPECT_EQ(FAKE_SKF(ukey(), Decrypt)(key, cipher.data(), 24, out.data(), &outLen), kInDataLenErr);
  ASSERT_EQ(FAKE_SKF(ukey(), Decrypt)(key, cipher.data(), 48, out.data(), &outLen), SAR_OK);
  EXPECT_EQ(outLen, 48u);
  EXPECT_EQ(out, plain);
  EXPECT_EQ(FAKE_SKF(ukey(), CloseHandle)(key), SAR_OK);
  // After CloseHandle the key handle is unknown, even to DecryptInit.
  EXPECT_EQ(FAKE_SKF(ukey(), DecryptInit)(key, none), SAR_INVALIDHANDLEERR);
}

TEST_F(FakeTokenKeyTest, AnImportNeeds181BytesThatDecryptTo16) {
  ASSERT_TRUE(verifyPin());
  HANDLE key = nullptr;
  Bytes good = wrap(oracle::pattern(16));
  Bytes shortBlob(good.begin(), good.end() - 1);
  // 180 bytes, one short of 181, is refused as a parameter error before any decryption.
  EXPECT_EQ(import(shortBlob, &key), SAR_INVALIDPARAMERR);
  Bytes tampered = good;
  // Offset 170 lies in the ciphertext (164 + 6). The length stays valid, so the import reaches the
  // hash check and fails there.
  tampered[170] ^= 1;
  EXPECT_EQ(import(tampered, &key), SAR_FAIL) << "the hash no longer matches";
  Bytes wrongLength = good;
  // Overwrites the first byte of the length field with 15, so the stated length no longer says 16,
  // and the import is refused as a parameter error.
  wrongLength[160] = 15;
  EXPECT_EQ(import(wrongLength, &key), SAR_INVALIDPARAMERR);
}

TEST_F(FakeTokenTest, DynamicInformationIsWrittenWholeWithoutACapacity) {
  ASSERT_EQ(ukey().provision(R"({"serial": "SN-00000001", "present": true})"), 0);
  DEVHANDLE dev = connect("SN-00000001");
  BYTE key[] = "00000001";
  Bytes out(4096, 0xEE);
  // The key has 8 bytes, without the NUL of the array. Reading a key never saved fails with
  // SAR_FAIL.
  EXPECT_EQ(FAKE_SKF(ukey(), GetDynamicInfo)(dev, key, 8, out.data()), SAR_FAIL) << "an empty slot";
  Bytes value = oracle::pattern(257);
  // A save takes at most 256 bytes: 257 is refused and 256 accepted.
  EXPECT_EQ(FAKE_SKF(ukey(), SaveDynamicInfo)(dev, key, 8, value.data(), 257), SAR_INVALIDPARAMERR);
  ASSERT_EQ(FAKE_SKF(ukey(), SaveDynamicInfo)(dev, key, 8, value.data(), 256), SAR_OK);
  ASSERT_EQ(FAKE_SKF(ukey(), GetDynamicInfo)(dev, key, 8, out.data()), SAR_OK);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 256), Bytes(value.begin(), value.begin() + 256));

  Bytes longer = oracle::pattern(300, 3);
  // setDynamicInfo stores 300 bytes, past what a save allows. GetDynamicInfo has no capacity
  // argument and writes all 300, and out[300] shows it writes no more.
  ukey().setDynamicInfo("00000001", longer);
  ASSERT_EQ(FAKE_SKF(ukey(), GetDynamicInfo)(dev, key, 8, out.data()), SAR_OK);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 300), longer);
  EXPECT_EQ(out[300], 0xEE);
}

TEST_F(FakeTokenTest, AWaitAnswersQueuedEventsAndEndsOnACancel) {
  ASSERT_EQ(ukey().provision(R"({"serial": "SN-00000001", "name": "U1"})"), 0);
  // The plug before any wait is queued, so the first wait returns at once with "U1", length 2 (no
  // NUL counted), event 1.
  ASSERT_EQ(ukey().plug("U1"), 0);
  Answer first;
  startWait(&first);
  joinWaits();
  EXPECT_EQ(first.rc, SAR_OK);
  EXPECT_EQ(first.name, "U1");
  EXPECT_EQ(first.length, 2u);
  EXPECT_EQ(first.event, 1u);

  Answer removal, cancelled;
  startWait(&removal);
  // Waiting until the fake counts one waiter makes sure the unplug reaches a blocked wait rather
  // than the queue. delivered() reaching 2 shows the removal was answered before the next wait
  // starts.
  ASSERT_TRUE(saftest::waitUntil([] { return ukey().waiters() == 1; }));
  ASSERT_EQ(ukey().unplug("U1"), 0);
  ASSERT_TRUE(saftest::waitUntil([] { return ukey().delivered() == 2; }));
  startWait(&cancelled);
  ASSERT_TRUE(saftest::waitUntil([] { return ukey().waiters() == 1; }));
  EXPECT_EQ(FAKE_SKF(ukey(), CancelWaitForDevEvent)(), SAR_OK);
  joinWaits();
  EXPECT_EQ(removal.event, 2u);
  EXPECT_EQ(cancelled.rc, FAKE_WAIT_CANCELLED);
  EXPECT_EQ(ukey().waiters(), 0);
  // The three waits are the queued answer, the removal and the cancelled one. Counters are read
  // before TearDown resets them.
  EXPECT_EQ(ukey().calls("SKF_WaitForDevEvent"), 3);
  EXPECT_EQ(ukey().calls("SKF_CancelWaitForDevEvent"), 1);
}

TEST_F(FakeTokenTest, OneShotModesShapeOneAnswerThenTheWaitIsNormal) {
  ASSERT_EQ(ukey().provision(R"({"serial": "SN-00000001", "name": "U1"})"), 0);
  struct Case {
    int32_t mode;
    ULONG rc;
    std::string name;
    ULONG event;
  } cases[] = {
      {FAKE_WAIT_EVENT3, SAR_OK, "U1", 3},
      {FAKE_WAIT_EMPTY_NAME, SAR_OK, "", 1},
      {FAKE_WAIT_NO_NUL, SAR_OK, FAKE_LONG_NAME, 1},
      {FAKE_WAIT_ERROR, SAR_FAIL, "", 0},
  };
  // Each mode shapes only the next answer. The error case returns before a name is worth checking,
  // hence the continue.
  for (const Case &c : cases) {
    ukey().setWaitMode(c.mode);
    Answer a;
    startWait(&a);
    joinWaits();
    EXPECT_EQ(a.rc, c.rc) << c.mode;
    if (c.rc != SAR_OK) continue;
    EXPECT_EQ(a.name.substr(0, a.length), c.name) << c.mode;
    EXPECT_EQ(a.event, c.event) << c.mode;
    EXPECT_EQ(a.length, c.name.size()) << c.mode;
  }
  // After the one-shot modes, a plug is answered as a normal event 1.
  ukey().setWaitMode(FAKE_WAIT_NORMAL);
  ASSERT_EQ(ukey().plug("U1"), 0);
  Answer normal;
  startWait(&normal);
  joinWaits();
  EXPECT_EQ(normal.event, 1u);
}

TEST_F(FakeTokenTest, AStuckWaitEndsOnlyOnRelease) {
  ukey().setWaitMode(FAKE_WAIT_STUCK);
  Answer a;
  startWait(&a);
  ASSERT_TRUE(saftest::waitUntil([] { return ukey().waiters() == 1; }));
  EXPECT_EQ(FAKE_SKF(ukey(), CancelWaitForDevEvent)(), SAR_OK);
  // A device is provisioned and plugged while the wait is stuck, to show an event does not end it
  // either.
  ASSERT_EQ(ukey().provision(R"({"serial": "SN-00000001", "name": "U1"})"), 0);
  ASSERT_EQ(ukey().plug("U1"), 0);
  EXPECT_EQ(ukey().waiters(), 1) << "neither a cancel nor an event ends it";
  ukey().release();
  joinWaits();
  EXPECT_EQ(a.rc, FAKE_WAIT_CANCELLED);
}

TEST_F(FakeTokenTest, AnIgnoredCancelEndsTheWaitAtTheEndOfItsWindow) {
  // The second argument is the window. With 50 the ignored cancel still ends the wait, with
  // FAKE_WAIT_CANCELLED, once the window passes.
  ukey().setWaitMode(FAKE_WAIT_IGNORE_CANCEL, 50);
  Answer a;
  startWait(&a);
  ASSERT_TRUE(saftest::waitUntil([] { return ukey().waiters() == 1; }));
  EXPECT_EQ(FAKE_SKF(ukey(), CancelWaitForDevEvent)(), SAR_OK);
  joinWaits();
  EXPECT_EQ(a.rc, FAKE_WAIT_CANCELLED);

  // A window of 600000 outlasts the test, so two cancels leave the waiter in place and only
  // release ends it. Together with the first cancel, 3 cancel calls are counted.
  ukey().setWaitMode(FAKE_WAIT_IGNORE_CANCEL, 600000);
  Answer held;
  startWait(&held);
  ASSERT_TRUE(saftest::waitUntil([] { return ukey().waiters() == 1; }));
  EXPECT_EQ(FAKE_SKF(ukey(), CancelWaitForDevEvent)(), SAR_OK);
  EXPECT_EQ(FAKE_SKF(ukey(), CancelWaitForDevEvent)(), SAR_OK);
  EXPECT_EQ(ukey().waiters(), 1);
  ukey().release();
  joinWaits();
  EXPECT_EQ(ukey().calls("SKF_CancelWaitForDevEvent"), 3);
}

TEST_F(FakeTokenTest, FaultsAnswerTheirCodeForTheirCountAndAreCounted) {
  ASSERT_EQ(ukey().provision(R"({"serial": "SN-00000001", "present": true})"), 0);
  // A count of 2 faults the first two calls, which also leave dev unwritten; the third call goes
  // through.
  ukey().setFault("SKF_ConnectDev", 0x0A000005, 2);
  DEVHANDLE dev = nullptr;
  EXPECT_EQ(FAKE_SKF(ukey(), ConnectDev)(const_cast<char *>("SN-00000001"), &dev), 0x0A000005u);
  EXPECT_EQ(FAKE_SKF(ukey(), ConnectDev)(const_cast<char *>("SN-00000001"), &dev), 0x0A000005u);
  EXPECT_EQ(dev, nullptr);
  EXPECT_EQ(FAKE_SKF(ukey(), ConnectDev)(const_cast<char *>("SN-00000001"), &dev), SAR_OK);
  // A count of -1 faults every call, as the three calls below show.
  ukey().setFault("SKF_GetDevState", 0x0A000001, -1);
  ULONG state = 0;
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(FAKE_SKF(ukey(), GetDevState)(const_cast<char *>("SN-00000001"), &state), SAR_FAIL);
  // Faulted calls still count, and EnumDev, never called, stays at 0.
  EXPECT_EQ(ukey().calls("SKF_ConnectDev"), 3);
  EXPECT_EQ(ukey().calls("SKF_GetDevState"), 3);
  EXPECT_EQ(ukey().calls("SKF_EnumDev"), 0);
}

TEST_F(FakeTokenTest, EachLibraryKeepsItsOwnStateAndTheVariantsLackTheirFunction) {
  // A second library over FAKE_SKFKEY has state of its own. It sees none of ukey()'s provisioned
  // devices, so its present list is the single NUL (size 1), and its call counters are separate.
  FakeToken skfkey(FAKE_SKFKEY);
  ASSERT_EQ(ukey().provision(R"({"serial": "SN-00000001", "present": true})"), 0);
  char buf[32];
  ULONG size = sizeof buf;
  ASSERT_EQ(FAKE_SKF(skfkey, EnumDev)(1, buf, &size), SAR_OK);
  EXPECT_EQ(size, 1u);
  EXPECT_EQ(skfkey.calls("SKF_EnumDev"), 1);
  EXPECT_EQ(ukey().calls("SKF_EnumDev"), 0);

  FakeToken noCancel(FAKE_NO_CANCEL), noImport(FAKE_NO_IMPORT);
  // FAKE_SKF yields null for an entry point a variant does not export. Each variant lacks only its
  // one function, as the EXPECT_NE lines show.
  EXPECT_EQ(FAKE_SKF(noCancel, CancelWaitForDevEvent), nullptr);
  EXPECT_NE(FAKE_SKF(noCancel, ImportSessionKey), nullptr);
  EXPECT_EQ(FAKE_SKF(noImport, ImportSessionKey), nullptr);
  EXPECT_NE(FAKE_SKF(noImport, CancelWaitForDevEvent), nullptr);
}

}  // namespace
