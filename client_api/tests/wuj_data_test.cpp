// The data exports on the fake SAF library (which copies the input through):
// argument, mode and length checks, what reaches the SAF library (algorithm,
// padding, the fixed IV, the factor), the composites' fetch-use-release, and
// the MAC records.
#include <functional>

#include "wuj_fixture.h"

namespace {

// The fixed IV, 7A3E91C05B6D28F4E1097B3AC6D582E0.
const fake_saf::Bytes kFixedIv = {0x7A, 0x3E, 0x91, 0xC0, 0x5B, 0x6D, 0x28, 0xF4,
                                  0xE1, 0x09, 0x7B, 0x3A, 0xC6, 0xD5, 0x82, 0xE0};

// Each test starts with an open session and a session key handle in key, made for "peer". The
// calls and records from setup are forgotten, so a test sees only its own SAF calls and log lines.
class Data : public WujTest {
 protected:
  void SetUp() override {
    WujTest::SetUp();
    openSession();
    // This local buffer hides the member keyId. The new key's id is thrown away, and the member
    // stays zeroed for the composites that write into it.
    char keyId[128];
    // A fatal failure here makes gtest skip the test body, so no case runs without a key.
    ASSERT_EQ(Wuj_CreateSessionKey(const_cast<char *>("peer"), keyId, &key), WUJ_OK);
    forget();
  }

  KEYHANDLE key = nullptr;
  // The cases pass a capacity through len that can differ from the real size of out. For example,
  // 0xFFFFFFF8 is claimed against 512 bytes. Those cases expect a refusal before anything is
  // written.
  uint8_t in[256] = {};
  uint8_t out[512] = {};
  // Sixteen bytes. FactorOperationsPassModeAndFactorUnchanged checks that exactly these reach the
  // SAF library.
  uint8_t factor[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // The Create composites write the new key's id here. CompositesFetchUseOnceAndRelease zeroes it
  // before each call so the prefix check sees only that call's write.
  char keyId[128] = {};
};

// Every case must be refused with the given code, exactly one ERROR record and no SAF call at all.
// The room rules shown here: encryption needs inLen + 16, so 100 into 115 fails while 116 passes
// in LimitsThemselvesPass. Decryption needs inLen, so 32 into 31 fails. A MAC record needs 144.
TEST_F(Data, ArgumentsModesAndLengthsAreCheckedBeforeAnyCall) {
  // Neither text has a terminator, so a length check that reads past 65 or 129 bytes runs off the
  // heap buffer.
  ExactText peer65("", 65, 'p');
  ExactText id129("", 129, 'k');
  char *const name = const_cast<char *>("peer");
  char *const empty = const_cast<char *>("");
  // Every lambda captures len by reference. The loop loads each case's capacity into it before the
  // call.
  uint32_t len = 0;
  // Shared by every case that fails on output room, whichever export it calls.
  const char *cipherRoom = "密文长度不足，至少需要比明文长度多16字节";
  const char *plainRoom = "明文长度不足，至少需要和密文长度相等";
  // capacity is what len holds on entry, call wraps one export, and code and error are the
  // expected return and the single ERROR record.
  struct Case {
    const char *name;
    uint32_t capacity;
    std::function<int()> call;
    int code;
    const char *error;
  } cases[] = {
      {"encrypt, no key", 512, [&] { return Wuj_Encrypt(nullptr, 0x11, in, 16, out, &len); }, WUJ_ERR_INVALID_PARAM,
       "入参不可为空"},
      {"encrypt, no input", 512, [&] { return Wuj_Encrypt(key, 0x11, nullptr, 16, out, &len); }, WUJ_ERR_INVALID_PARAM,
       "入参不可为空"},
      {"encrypt, no output", 512, [&] { return Wuj_Encrypt(key, 0x11, in, 16, nullptr, &len); }, WUJ_ERR_INVALID_PARAM,
       "入参不可为空"},
      {"encrypt, no length", 512, [&] { return Wuj_Encrypt(key, 0x11, in, 16, out, nullptr); }, WUJ_ERR_INVALID_PARAM,
       "入参不可为空"},
      {"encrypt, mode 0x02", 512, [&] { return Wuj_Encrypt(key, 0x02, in, 16, out, &len); }, WUJ_ERR_INVALID_PARAM,
       "加密模式参数错误"},
      {"encrypt, mode 0x20", 512, [&] { return Wuj_Encrypt(key, 0x20, in, 16, out, &len); }, WUJ_ERR_INVALID_PARAM,
       "加密模式参数错误"},
      {"encrypt, mode 0x12", 512, [&] { return Wuj_Encrypt(key, 0x12, in, 16, out, &len); }, WUJ_ERR_INVALID_PARAM,
       "加密模式参数错误"},
      {"encrypt, mode -1", 512, [&] { return Wuj_Encrypt(key, -1, in, 16, out, &len); }, WUJ_ERR_INVALID_PARAM,
       "加密模式参数错误"},
      {"encrypt, mode 0x111", 512, [&] { return Wuj_Encrypt(key, 0x111, in, 16, out, &len); }, WUJ_ERR_INVALID_PARAM,
       "加密模式参数错误"},
      {"encrypt, 100 into 115", 115, [&] { return Wuj_Encrypt(key, 0x11, in, 100, out, &len); },
       WUJ_ERR_BUFFER_TOO_SMALL, cipherRoom},
      // inLen + 16 would wrap around in 32 bits.
      {"encrypt, 0xFFFFFFF8 into as much", 0xFFFFFFF8,
       [&] { return Wuj_Encrypt(key, 0x11, in, 0xFFFFFFF8, out, &len); }, WUJ_ERR_BUFFER_TOO_SMALL, cipherRoom},
      {"decrypt, no key", 512, [&] { return Wuj_Decrypt(nullptr, 0x11, in, 16, out, &len); }, WUJ_ERR_INVALID_PARAM,
       "入参不可为空"},
      {"decrypt, mode 0x21", 512, [&] { return Wuj_Decrypt(key, 0x21, in, 16, out, &len); }, WUJ_ERR_INVALID_PARAM,
       "加密模式参数错误"},
      {"decrypt, 32 into 31", 31, [&] { return Wuj_Decrypt(key, 0x11, in, 32, out, &len); }, WUJ_ERR_BUFFER_TOO_SMALL,
       plainRoom},
      {"factor encrypt, no factor", 512, [&] { return Wuj_DoEncrypt(key, nullptr, 0x11, in, 16, out, &len); },
       WUJ_ERR_INVALID_PARAM, "入参不可为空"},
      {"factor encrypt, mode 0x02", 512, [&] { return Wuj_DoEncrypt(key, factor, 0x02, in, 16, out, &len); },
       WUJ_ERR_INVALID_PARAM, "加密模式参数错误"},
      // A small output buffer is a bad argument here.
      {"factor encrypt, 100 into 115", 115, [&] { return Wuj_DoEncrypt(key, factor, 0x11, in, 100, out, &len); },
       WUJ_ERR_INVALID_PARAM, cipherRoom},
      {"factor decrypt, no output", 512, [&] { return Wuj_DoDecrypt(key, factor, 0x11, in, 16, nullptr, &len); },
       WUJ_ERR_INVALID_PARAM, "入参不可为空"},
      {"factor decrypt, 32 into 31", 31, [&] { return Wuj_DoDecrypt(key, factor, 0x11, in, 32, out, &len); },
       WUJ_ERR_INVALID_PARAM, plainRoom},
      {"session encrypt, no key id", 512, [&] { return Wuj_SessionKeyEncrypt(name, in, 16, out, &len, nullptr); },
       WUJ_ERR_INVALID_PARAM, "入参不可为空"},
      {"session encrypt, empty peer", 512, [&] { return Wuj_SessionKeyEncrypt(empty, in, 16, out, &len, keyId); },
       WUJ_ERR_INVALID_PARAM, "peerAccount长度错误"},
      {"session encrypt, peer of 65", 512,
       [&] { return Wuj_SessionKeyEncrypt(peer65.get(), in, 16, out, &len, keyId); }, WUJ_ERR_INVALID_PARAM,
       "peerAccount长度错误"},
      {"session encrypt, 16 into 31", 31, [&] { return Wuj_SessionKeyEncrypt(name, in, 16, out, &len, keyId); },
       WUJ_ERR_BUFFER_TOO_SMALL, cipherRoom},
      {"session decrypt, no input", 512, [&] { return Wuj_SessionKeyDecrypt(name, nullptr, 16, out, &len); },
       WUJ_ERR_INVALID_PARAM, "入参不可为空"},
      {"session decrypt, empty id", 512, [&] { return Wuj_SessionKeyDecrypt(empty, in, 16, out, &len); },
       WUJ_ERR_INVALID_PARAM, "keyID长度错误"},
      {"session decrypt, id of 129", 512, [&] { return Wuj_SessionKeyDecrypt(id129.get(), in, 16, out, &len); },
       WUJ_ERR_INVALID_PARAM, "keyID长度错误"},
      {"session decrypt, 32 into 31", 31, [&] { return Wuj_SessionKeyDecrypt(name, in, 32, out, &len); },
       WUJ_ERR_BUFFER_TOO_SMALL, plainRoom},
      {"group encrypt, no group", 512, [&] { return Wuj_GroupKeyEncrypt(nullptr, in, 16, out, &len, keyId); },
       WUJ_ERR_INVALID_PARAM, "入参不可为空"},
      {"group encrypt, group of 65", 512, [&] { return Wuj_GroupKeyEncrypt(peer65.get(), in, 16, out, &len, keyId); },
       WUJ_ERR_INVALID_PARAM, "groupID长度错误"},
      {"group encrypt, 16 into 31", 31, [&] { return Wuj_GroupKeyEncrypt(name, in, 16, out, &len, keyId); },
       WUJ_ERR_BUFFER_TOO_SMALL, cipherRoom},
      {"group decrypt, id of 129", 512, [&] { return Wuj_GroupKeyDecrypt(id129.get(), in, 16, out, &len); },
       WUJ_ERR_INVALID_PARAM, "keyID长度错误"},
      {"group decrypt, 32 into 31", 31, [&] { return Wuj_GroupKeyDecrypt(name, in, 32, out, &len); },
       WUJ_ERR_BUFFER_TOO_SMALL, plainRoom},
      {"MAC, no peer", 144, [&] { return Wuj_GenMacData(nullptr, in, 16, out, &len); }, WUJ_ERR_INVALID_PARAM,
       "入参不可为空"},
      {"MAC, no length", 144, [&] { return Wuj_GenMacData(name, in, 16, out, nullptr); }, WUJ_ERR_INVALID_PARAM,
       "入参不可为空"},
      {"MAC, empty peer", 144, [&] { return Wuj_GenMacData(empty, in, 16, out, &len); }, WUJ_ERR_INVALID_PARAM,
       "peerInfo长度错误"},
      {"MAC, peer of 65", 144, [&] { return Wuj_GenMacData(peer65.get(), in, 16, out, &len); }, WUJ_ERR_INVALID_PARAM,
       "peerInfo长度错误"},
      {"MAC, no user data", 144, [&] { return Wuj_GenMacData(name, in, 0, out, &len); }, WUJ_ERR_INVALID_PARAM,
       "userData长度不可为0"},
      {"MAC, record of 143", 143, [&] { return Wuj_GenMacData(name, in, 16, out, &len); }, WUJ_ERR_BUFFER_TOO_SMALL,
       "macDataLen 长度不足,至少需要144字节"},
      {"verify, no record", 0, [&] { return Wuj_VerifyMacData(nullptr, 144, in, 16); }, WUJ_ERR_INVALID_PARAM,
       "入参不可为空"},
      {"verify, no user data", 0, [&] { return Wuj_VerifyMacData(out, 144, nullptr, 16); }, WUJ_ERR_INVALID_PARAM,
       "入参不可为空"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no recorded calls and no new records, so errors() and calls() see only
    // that case.
    forget();
    len = c.capacity;
    // len is in/out, so the check reads the capacity set just above.
    EXPECT_EQ(c.call(), c.code);
    // Only one record is expected. Argument failures log no second "ret:" summary line, unlike the
    // SAF-side failures in later tests.
    EXPECT_EQ(errors(), Texts{c.error});
    // gtest evaluates the streamed message only when the expectation fails. So at(0) is reached
    // only when a call was made and the list is not empty.
    EXPECT_TRUE(fake_saf::calls().empty()) << fake_saf::calls().at(0).fn;
  }
}

// The mode's cases map as follows: 0x00 gives ECB without padding, 0x01 ECB with padding, 0x10 CBC
// without padding, and 0x11 CBC with padding. So the high nibble picks the algorithm and the low
// one the padding flag. Padded cases use 20 bytes. Unpadded ones use 32, a whole number of blocks,
// because unpadded encryption refuses other lengths.
TEST_F(Data, ModeByteBecomesAlgorithmAndPaddingUnderTheFixedIv) {
  struct Case {
    int mode;
    uint32_t alg, padding;
    uint32_t inLen;
  } cases[] = {
      {0x00, SAF_ALG_SM4_ECB, 0, 32},
      {0x01, SAF_ALG_SM4_ECB, 1, 20},
      {0x10, SAF_ALG_SM4_CBC, 0, 32},
      {0x11, SAF_ALG_SM4_CBC, 1, 20},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mode);
    for (const char *fn : {"SAF_JwEncrypt", "SAF_JwDecrypt"}) {
      forget();
      // Exactly the encryption room: for 20 bytes, 36. Decryption needs only 20, so the same
      // capacity serves both.
      uint32_t len = c.inLen + 16;
      // fn names the SAF function whose recorded call is checked. It also picks which export is
      // called.
      const bool encrypting = std::string(fn) == "SAF_JwEncrypt";
      const int r = encrypting ? Wuj_Encrypt(key, c.mode, in, c.inLen, out, &len)
                               : Wuj_Decrypt(key, c.mode, in, c.inLen, out, &len);
      ASSERT_EQ(r, WUJ_OK) << fn;
      // at(0) is the first call of that name since forget().
      const auto call = fake_saf::calls(fn).at(0);
      EXPECT_EQ(call.key, key);
      EXPECT_EQ(call.values.at("alg"), c.alg);
      EXPECT_EQ(call.values.at("padding"), c.padding);
      EXPECT_EQ(call.values.at("inLen"), c.inLen);
      // ECB too gets the IV; the SAF library ignores it there.
      EXPECT_EQ(call.values.at("ivLen"), 16u);
      EXPECT_EQ(call.bytes.at("iv"), kFixedIv);
      // The fake copies input to output, so it reports inLen. The export must hand that value back
      // through len unchanged.
      EXPECT_EQ(len, c.inLen) << "the length written, as the SAF library set it";
    }
  }
}

// 0x10 is CBC without padding, and 20 is not a multiple of 16. The export refuses before the SAF
// library with two records: the reason, then the summary carrying the return code.
TEST_F(Data, UnpaddedEncryptionNeedsWholeBlocks) {
  uint32_t len = sizeof out;
  EXPECT_EQ(Wuj_Encrypt(key, 0x10, in, 20, out, &len), WUJ_ERR_INVALID_PARAM);
  EXPECT_EQ(errors(), (Texts{"0填充模式下，加密数据长度必须是16的倍数", "数据加密出错，ret:a00006"}));
  EXPECT_EQ(fake_saf::count("SAF_JwEncrypt"), 0u);
  // Decryption leaves a length that does not fit the mode to the SAF library.
  len = sizeof out;
  EXPECT_EQ(Wuj_Decrypt(key, 0x10, in, 20, out, &len), WUJ_OK);
}

// Each case sits exactly on a room limit, or just above it for the MAC. Each must succeed and log
// no error.
TEST_F(Data, LimitsThemselvesPass) {
  struct Case {
    const char *name;
    uint32_t capacity;
    std::function<int(uint32_t *)> call;
  } cases[] = {
      {"encrypt 100 into 116", 116, [&](uint32_t *len) { return Wuj_Encrypt(key, 0x11, in, 100, out, len); }},
      {"decrypt 32 into 32", 32, [&](uint32_t *len) { return Wuj_Decrypt(key, 0x11, in, 32, out, len); }},
      {"factor encrypt 100 into 116", 116,
       [&](uint32_t *len) { return Wuj_DoEncrypt(key, factor, 0x11, in, 100, out, len); }},
      {"factor decrypt 32 into 32", 32,
       [&](uint32_t *len) { return Wuj_DoDecrypt(key, factor, 0x11, in, 32, out, len); }},
      {"MAC record of 144", 144,
       [&](uint32_t *len) { return Wuj_GenMacData(const_cast<char *>("peer"), in, 16, out, len); }},
      {"MAC record of 200", 200,
       [&](uint32_t *len) { return Wuj_GenMacData(const_cast<char *>("peer"), in, 16, out, len); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    forget();
    uint32_t len = c.capacity;
    EXPECT_EQ(c.call(&len), WUJ_OK);
    // As above, errors().at(0) is evaluated only when the list is not empty.
    EXPECT_TRUE(errors().empty()) << errors().at(0);
  }
}

// The factor exports hand the mode to the SAF library as a single "mode" value, not split into
// algorithm and padding. They also pass all 16 factor bytes. A capacity of 48 covers 32 + 16 for
// encryption.
TEST_F(Data, FactorOperationsPassModeAndFactorUnchanged) {
  for (int mode : {0x00, 0x01, 0x10, 0x11}) {
    for (const char *fn : {"SAF_DoEncrypt", "SAF_DoDecrypt"}) {
      SCOPED_TRACE(std::string(fn) + " " + std::to_string(mode));
      forget();
      uint32_t len = 48;
      const int r = std::string(fn) == "SAF_DoEncrypt" ? Wuj_DoEncrypt(key, factor, mode, in, 32, out, &len)
                                                       : Wuj_DoDecrypt(key, factor, mode, in, 32, out, &len);
      ASSERT_EQ(r, WUJ_OK);
      const auto call = fake_saf::calls(fn).at(0);
      // The cast matches the type in which the fake records the values.
      EXPECT_EQ(call.values.at("mode"), static_cast<uint64_t>(mode));
      EXPECT_EQ(call.bytes.at("factor"), fake_saf::Bytes(factor, factor + 16));
      EXPECT_EQ(call.key, key);
    }
  }
}

// The first half lets the token run out. Encryption still succeeds, with no expiry query and no
// login. The second half closes the library. The old key handle is then refused by every data
// export with WUJ_ERR_NOT_INITIALIZED, two records and no SAF call.
TEST_F(Data, DataOperationsNeedASessionButNoToken) {
  // A token long expired does not stop them, and they never log in.
  fake_saf::setSecondsLeft(0);
  uint32_t len = sizeof out;
  ASSERT_EQ(Wuj_Encrypt(key, 0x11, in, 32, out, &len), WUJ_OK);
  EXPECT_EQ(fake_saf::count("SAF_JwTokenExpire"), 0u);
  EXPECT_EQ(fake_saf::count("SAF_JwLogin"), 0u);

  // key survives as a value but now refers to a closed session.
  Wuj_DeInit();
  forget();
  struct Case {
    std::function<int()> call;
    Texts errors;
  } cases[] = {
      {[&] { return Wuj_Encrypt(key, 0x11, in, 32, out, &len); },
       {"【加密数据】 未进行初始化应用鉴权", "数据加密出错，ret:a00007"}},
      {[&] { return Wuj_Decrypt(key, 0x11, in, 32, out, &len); },
       {"【解密数据】 未进行初始化应用鉴权", "数据解密出错，ret:a00007"}},
      {[&] { return Wuj_DoEncrypt(key, factor, 0x11, in, 32, out, &len); },
       {"【加密数据】 未进行初始化应用鉴权", "混淆密钥加密出错，ret:a00007"}},
      {[&] { return Wuj_DoDecrypt(key, factor, 0x11, in, 32, out, &len); },
       {"【解密数据】 未进行初始化应用鉴权", "混淆密钥解密出错，ret:a00007"}},
  };
  for (const auto &c : cases) {
    // The last expected record differs in every case, so it names the case.
    SCOPED_TRACE(c.errors.back());
    forget();
    // An earlier call may have changed len, so each call gets the full capacity again.
    len = sizeof out;
    EXPECT_EQ(c.call(), WUJ_ERR_NOT_INITIALIZED);
    EXPECT_EQ(errors(), c.errors);
    EXPECT_TRUE(fake_saf::calls().empty());
  }
}

// The fake answers decryption with this SAF code. The export must report WUJ_ERR_BUFFER_TOO_SMALL.
// It logs the manager's SAF failure record (tag, SAF text, decimal code) and then the summary.
TEST_F(Data, SafFailureOfADataOperation) {
  fake_saf::script("SAF_JwDecrypt", 0x0A000020);
  uint32_t len = sizeof out;
  EXPECT_EQ(Wuj_Decrypt(key, 0x11, in, 32, out, &len), WUJ_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(errors(), (Texts{safFailure("【解密数据】出错，", 0x0A000020), "数据解密出错，ret:a00009"}));
}

// Each composite fetches a key (create or query), runs one encrypt or decrypt in CBC with padding
// under the fixed IV, and destroys that same key. Three phases are checked per case: success; a
// failing data step, where the key is still destroyed once and WUJ_ERR_FAIL comes back; and a
// failing key step, where there is no data call, no destroy, and WUJ_ERR_NETWORK comes back.
TEST_F(Data, CompositesFetchUseOnceAndRelease) {
  // One name serves as peer, group id and key id. Its length passes every limit checked above.
  char *const name = const_cast<char *>("peer-or-id");
  struct Case {
    const char *name;
    const char *keyFn;
    const char *cryptFn;
    std::function<int(uint32_t *)> call;
    const char *keyText;
    const char *cryptText;
  } cases[] = {
      {"session encrypt", "SAF_JwCreateSessionKey", "SAF_JwEncrypt",
       [&](uint32_t *len) { return Wuj_SessionKeyEncrypt(name, in, 20, out, len, keyId); },
       "【申请会话密钥】出错，ret:", "【会话密钥加密】出错，ret:"},
      {"session decrypt", "SAF_JwQuerySessionKey", "SAF_JwDecrypt",
       [&](uint32_t *len) { return Wuj_SessionKeyDecrypt(name, in, 32, out, len); },
       "【获取会话密钥】出错，ret:", "【会话密钥解密】出错，ret:"},
      {"group encrypt", "SAF_JwCreateGroupKey", "SAF_JwEncrypt",
       [&](uint32_t *len) { return Wuj_GroupKeyEncrypt(name, in, 20, out, len, keyId); },
       "【创建组密钥】出错，ret:", "【组密钥加密】出错，ret:"},
      {"group decrypt", "SAF_JwQueryGroupKey", "SAF_JwDecrypt",
       [&](uint32_t *len) { return Wuj_GroupKeyDecrypt(name, in, 32, out, len); },
       "【获取组密钥】出错，ret:", "【组密钥解密】出错，ret:"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Success: key, one operation with mode 0x11, release of that key.
    forget();
    std::memset(keyId, 0, sizeof keyId);
    // 512 bytes is room enough for 20 + 16 on encryption and 32 on decryption.
    uint32_t len = sizeof out;
    ASSERT_EQ(c.call(&len), WUJ_OK);
    Texts order;
    // Token expiry queries are left out. The order check then holds however often the composite
    // asks for the token's expiry.
    for (const auto &call : fake_saf::calls())
      if (call.fn != "SAF_JwTokenExpire") order.push_back(call.fn);
    EXPECT_EQ(order, (Texts{c.keyFn, c.cryptFn, "SAF_JwDestoryKey"}));
    const auto crypt = fake_saf::calls(c.cryptFn).at(0);
    EXPECT_EQ(crypt.values.at("alg"), SAF_ALG_SM4_CBC);
    EXPECT_EQ(crypt.values.at("padding"), 1u);
    EXPECT_EQ(crypt.bytes.at("iv"), kFixedIv);
    // The handle released is the one the data step used.
    EXPECT_EQ(fake_saf::calls("SAF_JwDestoryKey").at(0).key, crypt.key);
    // Only the Create variants write a new key id. It must begin with "key-", since rfind at
    // position 0 tests a prefix.
    if (std::string(c.keyFn).find("Create") != std::string::npos) {
      EXPECT_EQ(std::string(keyId).rfind("key-", 0), 0u) << "the new key id is left";
    }
    // The group key is requested with an "auth" value of 0.
    if (std::string(c.keyFn) == "SAF_JwCreateGroupKey") {
      EXPECT_EQ(fake_saf::calls(c.keyFn).at(0).values.at("auth"), 0u);
    }

    // The data step fails: the key is still released, its code returned.
    forget();
    // Scripted answers persist until the fake is reset, so each phase relies on the reset at the
    // end of the loop.
    fake_saf::script(c.cryptFn, 0x0A000001);
    len = sizeof out;
    EXPECT_EQ(c.call(&len), WUJ_ERR_FAIL);
    EXPECT_EQ(fake_saf::count("SAF_JwDestoryKey"), 1u);
    EXPECT_EQ(errors().back(), std::string(c.cryptText) + "a00001");

    // The key step fails: nothing else happens.
    forget();
    fake_saf::script(c.keyFn, 0x0A00005A);
    len = sizeof out;
    // This SAF code from the key step must come back as WUJ_ERR_NETWORK.
    EXPECT_EQ(c.call(&len), WUJ_ERR_NETWORK);
    EXPECT_EQ(fake_saf::count(c.cryptFn), 0u);
    EXPECT_EQ(fake_saf::count("SAF_JwDestoryKey"), 0u);
    EXPECT_EQ(errors().back(), std::string(c.keyText) + "c00003");
    // The scripts are cleared and the library is reopened, so the next case starts like SetUp did.
    fake_saf::reset();
    restart();
    openSession();
  }
  EXPECT_TRUE(fake_saf::misuses().empty());
}

// The record comes back as 144 bytes. The SAF library receives the session's login token, the data
// length, the full capacity (200) and the peer as a JwAppInfo of type 2 naming "peer".
TEST_F(Data, MacRecordsUnderTheSessionToken) {
  uint8_t mac[200];
  uint32_t macLen = sizeof mac;
  ASSERT_EQ(Wuj_GenMacData(const_cast<char *>("peer"), in, 16, mac, &macLen), WUJ_OK);
  EXPECT_EQ(macLen, 144u);
  const auto gen = fake_saf::calls("SAF_GenMacData").at(0);
  EXPECT_EQ(gen.token, sessionToken());
  EXPECT_EQ(gen.values.at("len"), 16u);
  EXPECT_EQ(gen.values.at("macDataLen"), 200u);
  JwAppInfo peer;
  // The fake keeps the peer argument as raw bytes. Copying them into the struct reads its fields.
  std::memcpy(&peer, gen.bytes.at("peer").data(), sizeof peer);
  EXPECT_EQ(peer.type, 2u);
  EXPECT_STREQ(peer.account, "peer");

  // A record shorter than 144 bytes is the SAF library's to refuse.
  ASSERT_EQ(Wuj_VerifyMacData(mac, 100, in, 16), WUJ_OK);
  // The 100 reaches the SAF library as it was given.
  EXPECT_EQ(fake_saf::calls("SAF_VerifyMacData").at(0).values.at("macDataLen"), 100u);
  fake_saf::script("SAF_VerifyMacData", 0x0A000001);  // a MAC that does not match
  EXPECT_EQ(Wuj_VerifyMacData(mac, 144, in, 16), WUJ_ERR_FAIL);
  EXPECT_EQ(errors(), (Texts{safFailure("【检验认证数据】失败,", 0x0A000001), "验证用户认证数据失败，ret:a00001"}));
}

// With the library closed, both MAC exports find no application record and so no token. They
// return WUJ_ERR_INVALID_HANDLE, not the WUJ_ERR_NOT_INITIALIZED of the data exports, log three
// records and make no SAF call.
TEST_F(Data, MacRecordsWithoutASessionLackTheToken) {
  Wuj_DeInit();
  forget();
  uint8_t mac[144];
  uint32_t macLen = sizeof mac;
  EXPECT_EQ(Wuj_GenMacData(const_cast<char *>("peer"), in, 16, mac, &macLen), WUJ_ERR_INVALID_HANDLE);
  EXPECT_EQ(errors(),
            (Texts{"未找到量子app应用", "【生成认证数据】获取Token句柄失败", "生成用户认证数据失败，ret:a00005"}));
  forget();
  EXPECT_EQ(Wuj_VerifyMacData(mac, 144, in, 16), WUJ_ERR_INVALID_HANDLE);
  EXPECT_EQ(errors(),
            (Texts{"未找到量子app应用", "【检验认证数据】获取Token句柄失败", "验证用户认证数据失败，ret:a00005"}));
  EXPECT_TRUE(fake_saf::calls().empty());
}

}  // namespace
