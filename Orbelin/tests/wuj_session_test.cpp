// The crypto-service session over the fake client API: parameter checks and
// the records handed to the library, the one-session rule, key handling,
// the encrypt and decrypt operations, and ending the session.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "FakeWujApi.h"
#include "FreeWatch.h"
#include "WujSession.h"

namespace orbelin {
namespace {

using Settings = WujSession::Settings;

// Drives WujSession against the fake client API: fake::reset clears the fake's call log and
// scripted return codes before each test, and TearDown checks that no two library calls were ever
// in flight at once. WujSession::init checks every setting before any library call and allows one
// open session per process; createSessionKey yields a key id and an encrypting Vesk::Cipher,
// queryKey a decrypting one, and close or the release of the last shared_ptr ends the session with
// DeInit. Later tests cover status codes, closed sessions, threads, buffer wiping and the refusal
// after a failed DeInit. kSettings passes every check.
const Settings kSettings = {
    {"qdnsUrl", "https://127.0.0.1:8443"}, {"appId", "OrbelinLocal"}, {"authCode", "QUJDRA=="}, {"pin", "12345678"}};

class WujSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { fake::reset(); }
  void TearDown() override { EXPECT_EQ(fake::state().overlaps.load(), 0); }

  // The default account and settings pass all checks; the fake's api table is handed in.
  static std::shared_ptr<WujSession> open(const std::string& account = "acct1", const Settings& settings = kSettings) {
    return WujSession::init(account, settings, fake::api());
  }

  // The text of the SessionError that `call` throws, or "" when none.
  template <typename F>
  static std::string sessionError(F&& call) {
    // Exceptions other than SessionError are not caught here and reach the test.
    try {
      call();
    } catch (const SessionError& e) {
      return e.what();
    }
    return "";
  }

  // Copies kSettings with one key set to value, or removed when value is nullopt.
  static Settings with(const std::string& key, const std::optional<std::string>& value) {
    Settings s = kSettings;
    if (value)
      s[key] = *value;
    else
      s.erase(key);
    return s;
  }
};

TEST_F(WujSessionTest, StatusErrorsNameTheStepAndTheStatus) {
  // The status follows the operation as eight upper-case hex digits, so 0xD00002 appears as
  // 0x00D00002.
  EXPECT_STREQ(StatusError(0xD00002, "申请会话密钥").what(), "申请会话密钥失败 (WUJ 0x00D00002)。");
  EXPECT_STREQ(StatusError(0xFFFFFFFF, "本机加密").what(), "本机加密失败 (WUJ 0xFFFFFFFF)。");
  // status() returns the raw code.
  EXPECT_EQ(StatusError(0xC00002, "软模块入网").status(), 0xC00002u);
}

TEST_F(WujSessionTest, InitHandsTheLibraryZeroFilledRecords) {
  // With pin removed the session still opens.
  auto session = open("acct1", with("pin", std::nullopt));
  EXPECT_TRUE(WujSession::active());
  const APP_INFO& app = fake::state().app.value();
  // Value-initialised, so every unused byte, padding included, is zero; the fields are copied
  // without terminators, which the zero tail already supplies, and memcmp then demands exactly
  // these bytes.
  APP_INFO expected{};
  std::memcpy(expected.account, "acct1", 5);
  std::memcpy(expected.appID, "OrbelinLocal", 12);
  std::memcpy(expected.authCode, "QUJDRA==", 8);
  EXPECT_EQ(std::memcmp(&app, &expected, sizeof app), 0);  // the PIN field is empty
  EXPECT_EQ(fake::state().qdnsUrl, "https://127.0.0.1:8443");
  // Opening makes Init the only library call.
  EXPECT_EQ(fake::state().calls, std::vector<std::string>{"Init"});
  session->close();
  EXPECT_FALSE(WujSession::active());
  EXPECT_EQ(fake::state().calls, (std::vector<std::string>{"Init", "DeInit"}));
}

TEST_F(WujSessionTest, ParameterTextsAreChecked) {
  const std::string lengthError = "密服参数长度无效。", charError = "密服参数字符无效。";
  struct Case {
    const char* what;
    std::string account;
    Settings settings;
    std::string error;  // "" for a session that opens
  };
  const Case cases[] = {
      {"50-character account", std::string(50, 'a'), kSettings, ""},
      {"51-character account", std::string(51, 'a'), kSettings, lengthError},
      {"empty account", "", kSettings, lengthError},
      {"account with a space", "ab cd", kSettings, charError},
      {"non-ASCII account", "用户", kSettings, charError},
      {"51 characters with a space", std::string(50, 'a') + " ", kSettings, lengthError},
      {"15-character pin", "a", with("pin", std::string(15, '1')), ""},
      {"16-character pin", "a", with("pin", std::string(16, '1')), lengthError},
      {"empty pin", "a", with("pin", ""), ""},
      {"pin with a tab", "a", with("pin", "1234\t678"), charError},
      {"63-character appId", "a", with("appId", std::string(63, 'x')), ""},
      {"64-character appId", "a", with("appId", std::string(64, 'x')), lengthError},
      {"2559-character authCode", "a", with("authCode", std::string(2559, 'Q')), ""},
      {"2560-character authCode", "a", with("authCode", std::string(2560, 'Q')), lengthError},
      {"4096-character URL", "a", with("qdnsUrl", "https://h/" + std::string(4086, 'p')), ""},
      {"4097-character URL", "a", with("qdnsUrl", "https://h/" + std::string(4087, 'p')), lengthError},
      {"URL with a byte above 0x7E", "a", with("qdnsUrl", "https://h/caf\xC3\xA9"), charError},
      {"no qdnsUrl", "a b", with("qdnsUrl", std::nullopt), "正式配置缺少 qdnsUrl"},
      {"no appId", "a", with("appId", std::nullopt), "正式配置缺少 appId"},
      {"empty appId", "a", with("appId", ""), "正式配置缺少 appId"},
      {"no authCode", "a", with("authCode", std::nullopt), "正式配置缺少 authCode"},
      {"account before appId", "", with("appId", std::nullopt), lengthError},
      {"appId before pin", "a",
       [] {
         // The last cases fix the order of the checks: qdnsUrl present, then the account, then
         // appId present, then the pin, then authCode present; each pairs two bad settings and
         // expects the earlier one's error.
         Settings s = with("appId", std::nullopt);
         s["pin"] = "x y";
         return s;
       }(),
       "正式配置缺少 appId"},
      {"pin before authCode", "a",
       [] {
         Settings s = with("authCode", std::nullopt);
         s["pin"] = "x y";
         return s;
       }(),
       charError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh fake, so the call log shows only this case's calls.
    fake::reset();
    std::shared_ptr<WujSession> session;
    EXPECT_EQ(sessionError([&] { session = open(c.account, c.settings); }), c.error);
    EXPECT_EQ(WujSession::active(), c.error.empty());
    // A refused text reaches nothing of the library.
    EXPECT_EQ(fake::state().calls.empty(), !c.error.empty());
    // An opened session must be closed, or the next case would meet the one-session rule.
    if (session) session->close();
  }
}

TEST_F(WujSessionTest, OnlyHttpsUrlsWithAHostPass) {
  struct Case {
    const char* url;
    bool passes;
  };
  const Case cases[] = {
      {"https://127.0.0.1:8443/qdns/path", true},
      {"https://kms.example.com", true},
      {"https://[::1]:8443/", true},
      {"http://127.0.0.1:8443", false},
      {"HTTPS://127.0.0.1:8443", false},
      {"Https://127.0.0.1:8443", false},
      {"https://user@127.0.0.1:8443", false},
      {"https://user:pw@127.0.0.1:8443", false},
      {"https://127.0.0.1:8443/#part", false},
      {"https://127.0.0.1:8443/#", false},
      {"https:///path", false},
      {"https://", false},
      {"https:127.0.0.1", false},
      {"127.0.0.1:8443", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::shared_ptr<WujSession> session;
    EXPECT_EQ(sessionError([&] { session = open("a", with("qdnsUrl", c.url)); }), c.passes ? "" : "QDNS 地址无效。");
    if (session) session->close();
  }
}

TEST_F(WujSessionTest, OneSessionAtATime) {
  auto first = open();
  // A second init while one is open is refused before the library is called, so Init ran only
  // once.
  EXPECT_EQ(sessionError([&] { open(); }), "已有密服操作正在进行。");
  EXPECT_TRUE(WujSession::active());
  EXPECT_EQ(fake::state().count("Init"), 1);
  // The first is still open.
  auto [keyId, encrypt] = first->createSessionKey("acct1");
  EXPECT_FALSE(encrypt(std::vector<uint8_t>(20, 1)).empty());
  first->close();
  auto second = open();
  EXPECT_TRUE(WujSession::active());
  // Releasing the object closes it.
  second.reset();
  EXPECT_FALSE(WujSession::active());
  // One DeInit comes from close, the other from releasing the last shared_ptr.
  EXPECT_EQ(fake::state().count("DeInit"), 2);
}

TEST_F(WujSessionTest, FailedInitUndoesTheStart) {
  // The fake's Init returns this status, which becomes a StatusError carrying Init's operation
  // name.
  fake::state().initRc = 0xD00002;
  try {
    open();
    FAIL() << "no StatusError";
  } catch (const StatusError& e) {
    // DeInit answers "not initialised" after a failed Init: a clean end.
    EXPECT_EQ(e.status(), 0xD00002u);
    EXPECT_EQ(e.operation(), "软模块入网");
  }
  EXPECT_EQ(fake::state().calls, (std::vector<std::string>{"Init", "DeInit"}));
  EXPECT_FALSE(WujSession::active());
  // A failed Init followed by a successful DeInit needs no restart, so the next open works.
  EXPECT_FALSE(WujSession::restartRequired());
  fake::state().initRc = 0;
  open()->close();
}

TEST_F(WujSessionTest, KeysAndTheirOperations) {
  auto session = open("acct1");
  auto [keyId, encrypt] = session->createSessionKey("peer2");
  // The fake numbers its key ids, and peers records whom each key was created for.
  EXPECT_EQ(keyId, "fake-key-1");
  EXPECT_EQ(fake::state().peers, std::vector<std::string>{"peer2"});
  Vesk::Cipher decrypt = session->queryKey(keyId);

  // 65520 bytes give the largest cipher text decrypt takes (65536).
  for (size_t size : {size_t{1}, size_t{16}, size_t{32784}, size_t{65520}}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> plain(size);
    for (size_t i = 0; i < size; i++) plain[i] = static_cast<uint8_t>(i * 7);
    std::vector<uint8_t> sealed = encrypt(plain);
    // The output is the input rounded up to the next multiple of 16 with at least one pad byte: 1
    // → 16, 16 → 32, 32784 → 32800, 65520 → 65536.
    EXPECT_EQ(sealed.size(), (size / 16 + 1) * 16);
    EXPECT_EQ(decrypt(sealed), plain);
  }
  // encrypt still accepts 65536 plaintext bytes, giving 65552.
  EXPECT_EQ(encrypt(std::vector<uint8_t>(65536)).size(), 65552u);
  // The library is told the buffer size: input + 16.
  for (const fake::BlockCall& call : fake::state().blocks) EXPECT_EQ(call.outCapacity, call.inLen + 16);

  // Both operations refuse 0 and 65537 before reaching the library, so the call count stays the
  // same.
  for (size_t bad : {size_t{0}, size_t{65537}}) {
    SCOPED_TRACE(bad);
    const size_t before = fake::state().calls.size();
    EXPECT_EQ(sessionError([&] { encrypt(std::vector<uint8_t>(bad)); }), "密服数据块长度无效。");
    EXPECT_EQ(sessionError([&] { decrypt(std::vector<uint8_t>(bad)); }), "密服数据块长度无效。");
    EXPECT_EQ(fake::state().calls.size(), before);
  }
  session->close();
  // close destroys both handles, the created key's and the queried one's.
  EXPECT_EQ(fake::state().destroyed.size(), 2u);
}

TEST_F(WujSessionTest, KeyIdTextsAreChecked) {
  const std::string lengthError = "SDK 返回的会话密钥标识无效。", textError = "SDK 返回的 Key ID 无效。";
  struct Case {
    const char* what;
    std::string bytes;  // written into the 129-byte buffer
    std::string error;
  };
  // The buffer fits 128 characters and a terminator. An id with no terminator within 129 bytes, or
  // an empty one, gives the length error; a space or a byte above 0x7E gives the text error.
  const Case cases[] = {
      {"128 characters", std::string(128, 'k') + '\0', ""},
      {"129 characters, no terminator", std::string(129, 'k'), lengthError},
      {"empty", std::string(1, '\0'), lengthError},
      {"with a space", std::string("key id") + '\0', textError},
      {"with a byte above 0x7E", std::string("key\x80id") + '\0', textError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake::reset();
    fake::state().keyIdBytes = c.bytes;
    auto session = open();
    std::string keyId;
    EXPECT_EQ(sessionError([&] { keyId = session->createSessionKey("peer").first; }), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(keyId, std::string(128, 'k'));
    }
    // The handle was recorded before the check: close releases it.
    session->close();
    EXPECT_EQ(fake::state().count("DestroyKey"), 1);
    EXPECT_TRUE(fake::state().handles.empty());
  }
}

TEST_F(WujSessionTest, LibraryFailuresBecomeStatusErrors) {
  struct Case {
    const char* what;
    void (*script)(fake::State&);
    int step;  // 0 create, 1 query, 2 encrypt, 3 decrypt
    uint32_t status;
    const char* operation;
  };
  // decryptRc -1 is reported as 0xFFFFFFFF, its 32-bit unsigned value.
  const Case cases[] = {
      {"create", [](fake::State& s) { s.createRc = 0xD000014; }, 0, 0xD000014, "申请会话密钥"},
      {"query", [](fake::State& s) { s.queryRc = 0xC00002; }, 1, 0xC00002, "查询会话密钥"},
      {"encrypt", [](fake::State& s) { s.encryptRc = 0xA00009; }, 2, 0xA00009, "本机加密"},
      {"decrypt", [](fake::State& s) { s.decryptRc = -1; }, 3, 0xFFFFFFFF, "本机解密"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake::reset();
    auto session = open();
    std::string keyId;
    Vesk::Cipher encrypt, decrypt;
    // Later steps need a real key id, an encrypting cipher and a real cipher text, all made before
    // the failure is scripted.
    if (c.step > 0) std::tie(keyId, encrypt) = session->createSessionKey("acct1");
    if (c.step > 2) decrypt = session->queryKey(keyId);
    std::vector<uint8_t> sealed = c.step > 2 ? encrypt(std::vector<uint8_t>(5, 5)) : std::vector<uint8_t>();
    c.script(fake::state());
    try {
      switch (c.step) {
        case 0: session->createSessionKey("acct1"); break;
        case 1: session->queryKey(keyId); break;
        case 2: encrypt(std::vector<uint8_t>(5, 5)); break;
        default: decrypt(sealed); break;
      }
      ADD_FAILURE() << "no StatusError";
    } catch (const StatusError& e) {
      EXPECT_EQ(e.status(), c.status);
      EXPECT_EQ(e.operation(), c.operation);
    }
    // The session stays open until it is closed.
    EXPECT_TRUE(WujSession::active());
  }
}

TEST_F(WujSessionTest, NullHandlesAndOverlongOutputsAreRefused) {
  auto session = open();
  auto [keyId, encrypt] = session->createSessionKey("acct1");
  // With nullHandle set, both create and query refuse the handle the fake returns.
  fake::state().nullHandle = true;
  EXPECT_EQ(sessionError([&] { session->createSessionKey("acct1"); }), "SDK 返回的会话密钥句柄无效。");
  EXPECT_EQ(sessionError([&] { session->queryKey(keyId); }), "SDK 返回的会话密钥句柄无效。");
  // The fake reports one byte more than the input + 16 buffer; exactly input + 16 is accepted.
  fake::state().reportedLength = 5 + 16 + 1;
  EXPECT_EQ(sessionError([&] { encrypt(std::vector<uint8_t>(5)); }), "密服输出长度异常。");
  fake::state().reportedLength = 5 + 16;
  EXPECT_EQ(encrypt(std::vector<uint8_t>(5)).size(), 21u);
  session->close();
  // Null handles are not handed to DestroyKey.
  EXPECT_EQ(fake::state().count("DestroyKey"), 1);
}

TEST_F(WujSessionTest, OperationsOfAClosedOrReleasedSessionReachNothing) {
  auto session = open();
  auto [keyId, encrypt] = session->createSessionKey("acct1");
  Vesk::Cipher decrypt = session->queryKey(keyId);
  session->close();
  // A snapshot of the call log: nothing after close may reach the library.
  const std::vector<std::string> calls = fake::state().calls;
  EXPECT_EQ(sessionError([&] { encrypt(std::vector<uint8_t>(5)); }), "密服会话已关闭。");
  EXPECT_EQ(sessionError([&] { decrypt(std::vector<uint8_t>(16)); }), "密服会话已关闭。");
  EXPECT_EQ(sessionError([&] { session->createSessionKey("acct1"); }), "密服会话已关闭。");
  EXPECT_EQ(sessionError([&] { session->queryKey(keyId); }), "密服会话已关闭。");
  // close twice calls nothing.
  session->close();
  EXPECT_EQ(fake::state().calls, calls);

  // A Cipher does not keep its session open: releasing the only shared_ptr ends it, and the kept
  // cipher then fails without calling Encrypt.
  auto other = open();
  Vesk::Cipher kept = other->createSessionKey("acct1").second;
  other.reset();
  EXPECT_EQ(sessionError([&] { kept(std::vector<uint8_t>(5)); }), "密服会话已关闭。");
  EXPECT_EQ(fake::state().count("Encrypt"), 0);
}

TEST_F(WujSessionTest, AnOperationMayBeItsSessionsLastOwner) {
  auto session = open();
  Vesk::Cipher encrypt = session->createSessionKey("acct1").second;
  std::weak_ptr<WujSession> weak = session;
  // The only other owner lets go while the library call runs: the
  // operation then holds the last reference, and ends the session after the
  // call, once the gate is free (ending it under the gate would deadlock).
  fake::state().onBlock = [&](const fake::BlockCall&) { session.reset(); };
  // 5 bytes encrypt to 16.
  EXPECT_EQ(encrypt(std::vector<uint8_t>(5)).size(), 16u);
  EXPECT_TRUE(weak.expired());
  EXPECT_FALSE(WujSession::active());
  EXPECT_EQ(fake::state().calls.back(), "DeInit");
  // Called again, it finds its session gone.
  EXPECT_EQ(sessionError([&] { encrypt(std::vector<uint8_t>(5)); }), "密服会话已关闭。");
}

TEST_F(WujSessionTest, NoTwoLibraryCallsOverlap) {
  auto session = open();
  auto [keyId, encrypt] = session->createSessionKey("acct1");
  Vesk::Cipher decrypt = session->queryKey(keyId);
  const std::vector<uint8_t> sealed = encrypt(std::vector<uint8_t>(100, 3));
  std::vector<std::thread> threads;
  // Two threads encrypt and two decrypt, 200 times each, while active() is also called; the fake
  // counts any library calls that overlap.
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; i++) {
        if (t % 2)
          EXPECT_EQ(decrypt(sealed).size(), 100u);
        else
          EXPECT_EQ(encrypt(std::vector<uint8_t>(100, 3)).size(), 112u);
        WujSession::active();
      }
    });
  for (std::thread& t : threads) t.join();
  session->close();
  EXPECT_EQ(fake::state().overlaps.load(), 0);
}

TEST_F(WujSessionTest, DataBuffersAreZeroWhenFreed) {
  auto session = open();
  auto [keyId, encrypt] = session->createSessionKey("acct1");
  Vesk::Cipher decrypt = session->queryKey(keyId);
  // Watches the two buffers of each library call until they are freed.
  fake::state().onBlock = [](const fake::BlockCall& call) {
    freeWatch::watch(0, call.in, call.inLen);
    freeWatch::watch(1, call.out, call.outCapacity);
  };
  const std::vector<uint8_t> plain(300, 0xAB);
  std::vector<uint8_t> sealed;
  struct Case {
    const char* what;
    std::function<void()> run;
  };
  // Each case expects both watched buffers, input and output, to be freed with every byte zero,
  // even after a decrypt the library fails.
  const Case cases[] = {
      {"encrypt", [&] { sealed = encrypt(plain); }},
      {"decrypt", [&] { EXPECT_EQ(decrypt(sealed), plain); }},
      {"failed decrypt",
       [&] {
         fake::state().decryptRc = 0xA00006;
         EXPECT_THROW(decrypt(sealed), StatusError);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the free counts so each case is judged alone.
    freeWatch::restart();
    c.run();
    EXPECT_EQ(freeWatch::zeroFrees(), 2);
    EXPECT_EQ(freeWatch::dirtyFrees(), 0);
  }
  // Clears the hook so later calls register no buffers.
  fake::state().onBlock = nullptr;
  session->close();
}

// A failed end of the library poisons the process for good, so these run
// in a child process each.
void checkRestartRequired(bool duringInit) {
  // Exit codes 2 to 7 each mark the check that failed and 0 means all passed; std::_Exit ends the
  // child without running destructors or atexit handlers.
  fake::reset();
  if (duringInit) {
    fake::state().initRc = 0xC00002;
    // Init fails and the DeInit that undoes it fails too, so the StatusError carries DeInit's
    // status and the restart text, not Init's.
    fake::state().deInitRcs = {0xA00002};
    try {
      WujSession::init("acct1", kSettings, fake::api());
      std::_Exit(2);
    } catch (const StatusError& e) {
      if (e.status() != 0xA00002u || e.operation() != "软模块退出，请重新启动应用") std::_Exit(3);
    }
  } else {
    auto session = WujSession::init("acct1", kSettings, fake::api());
    fake::state().deInitRcs = {0xA00002};
    session->close();  // never fails
    if (WujSession::active()) std::_Exit(4);
  }
  // Either way the process stays marked, and every later init is refused with the restart message.
  if (!WujSession::restartRequired()) std::_Exit(5);
  try {
    WujSession::init("acct1", kSettings, fake::api());
    std::_Exit(6);
  } catch (const SessionError& e) {
    if (std::string(e.what()) != "密服组件未正常退出，请重启程序。") std::_Exit(7);
  }
  std::_Exit(0);
}

TEST(WujSessionDeathTest, AFailedEndRefusesEveryLaterSession) {
  // The threadsafe style runs the child by re-executing the test binary, so the marked state stays
  // in the child and the parent's later tests are unaffected.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(checkRestartRequired(true), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(checkRestartRequired(false), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orbelin
