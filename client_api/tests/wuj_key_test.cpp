// The key exports on the fake SAF library: their argument checks, what the
// SAF library is sent, the codes of a closed library and of SAF failures,
// each logged by the manager and by the export.
#include <functional>

#include "wuj_fixture.h"

namespace {

using KeyCall = std::function<int()>;

class Keys : public WujTest {
 protected:
  char keyId[128] = {};
  KEYHANDLE key = nullptr;
};

TEST_F(Keys, ArgumentsAreCheckedBeforeAnyCall) {
  openSession();
  // Each length is one past the longest the exports accept: the next test passes a 64-character
  // peer and group id and a 128-character key id without error.
  ExactText peer65("", 65, 'p');
  ExactText group65("", 65, 'g');
  ExactText id129("", 129, 'k');
  // The exports take char *, so literals are cast; these cases expect each export to reject the
  // argument before it writes anything.
  char *const empty = const_cast<char *>("");
  char *const name = const_cast<char *>("peer");
  struct Case {
    const char *name;
    KeyCall call;
    Texts errors;
  } cases[] = {
      {"create, no peer", [&] { return Wuj_CreateSessionKey(nullptr, keyId, &key); }, {"入参不可为空"}},
      {"create, no key-id buffer", [&] { return Wuj_CreateSessionKey(name, nullptr, &key); }, {"入参不可为空"}},
      {"create, empty peer", [&] { return Wuj_CreateSessionKey(empty, keyId, &key); }, {"入参不可为空"}},
      {"create, peer of 65", [&] { return Wuj_CreateSessionKey(peer65.get(), keyId, &key); }, {"peerInfo长度错误"}},
      {"query, no id", [&] { return Wuj_QuerySessionKey(nullptr, &key); }, {"KeyID不可为空"}},
      {"query, empty id", [&] { return Wuj_QuerySessionKey(empty, &key); }, {"keyID长度错误"}},
      {"query, id of 129", [&] { return Wuj_QuerySessionKey(id129.get(), &key); }, {"keyID长度错误"}},
      {"group, no id", [&] { return Wuj_CreateGroupKey(nullptr, 0, keyId, &key); }, {"入参不可为空"}},
      {"group, no key-id buffer", [&] { return Wuj_CreateGroupKey(name, 0, nullptr, &key); }, {"入参不可为空"}},
      {"group, empty id", [&] { return Wuj_CreateGroupKey(empty, 0, keyId, &key); }, {"groupID长度错误"}},
      {"group, id of 65", [&] { return Wuj_CreateGroupKey(group65.get(), 0, keyId, &key); }, {"groupID长度错误"}},
      {"group, auth 2", [&] { return Wuj_CreateGroupKey(name, 2, keyId, &key); }, {"认证模式参数错误"}},
      {"group, auth -1", [&] { return Wuj_CreateGroupKey(name, -1, keyId, &key); }, {"认证模式参数错误"}},
      {"group query, no id", [&] { return Wuj_QueryGroupKey(nullptr, &key); }, {"入参不可为空"}},
      {"group query, empty id", [&] { return Wuj_QueryGroupKey(empty, &key); }, {"keyID长度错误"}},
      {"group query, id of 129", [&] { return Wuj_QueryGroupKey(id129.get(), &key); }, {"keyID长度错误"}},
      {"destroy, no handle", [&] { return Wuj_DestroyKey(nullptr); }, {"入参不可为空"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // errors() and calls() are compared whole below, so each case starts with both cleared.
    forget();
    EXPECT_EQ(c.call(), WUJ_ERR_INVALID_PARAM);
    EXPECT_EQ(errors(), c.errors);
    // The streamed message is built only when the check fails, and it names the first SAF function
    // that was reached.
    EXPECT_TRUE(fake_saf::calls().empty()) << fake_saf::calls().at(0).fn;
  }
}

TEST_F(Keys, RequestsCarryTheSessionTokenAndTheirArguments) {
  openSession();
  void *token = sessionToken();
  const std::string peer64(64, 'p');
  ASSERT_EQ(Wuj_CreateSessionKey(const_cast<char *>(peer64.c_str()), keyId, &key), WUJ_OK);
  // The first recorded SAF_JwCreateSessionKey call holds the token, the numeric values and the
  // byte buffers the export sent.
  auto create = fake_saf::calls("SAF_JwCreateSessionKey").at(0);
  EXPECT_EQ(create.token, token);
  // 128 is the size of the keyId buffer the export was given, passed on unchanged.
  EXPECT_EQ(create.values.at("keyIdSize"), 128u);
  // The peer record: type 2 and the account (64 characters fill the field
  // without terminator), every other byte zero.
  JwAppInfo expected{};
  // The record is compared byte for byte over its whole size, so the value-initialised struct must
  // match every unused byte as zero.
  expected.type = 2;
  std::memcpy(expected.account, peer64.data(), 64);
  const auto *e = reinterpret_cast<const uint8_t *>(&expected);
  EXPECT_EQ(create.bytes.at("peer"), fake_saf::Bytes(e, e + sizeof expected));
  EXPECT_NE(key, nullptr);
  // The fake SAF library names each key "key-" followed by its handle's integer value, so this
  // ties the returned id to the returned handle.
  EXPECT_EQ(std::string(keyId), "key-" + std::to_string(reinterpret_cast<uintptr_t>(key)));

  const std::string id128(128, 'i');
  ASSERT_EQ(Wuj_QuerySessionKey(const_cast<char *>(id128.c_str()), &key), WUJ_OK);
  auto query = fake_saf::calls("SAF_JwQuerySessionKey").at(0);
  EXPECT_EQ(query.token, token);
  // The id reaches the SAF library as exactly its 128 characters, with no terminator counted.
  EXPECT_EQ(std::string(query.bytes.at("keyId").begin(), query.bytes.at("keyId").end()), id128);

  const std::string group64(64, 'g');
  ASSERT_EQ(Wuj_CreateGroupKey(const_cast<char *>(group64.c_str()), 1, keyId, &key), WUJ_OK);
  // This covers the other end: a one-character group id with auth mode 0.
  ASSERT_EQ(Wuj_CreateGroupKey(const_cast<char *>("g"), 0, keyId, &key), WUJ_OK);
  auto groups = fake_saf::calls("SAF_JwCreateGroupKey");
  EXPECT_EQ(groups.at(0).values.at("auth"), 1u);
  EXPECT_EQ(groups.at(1).values.at("auth"), 0u);
  EXPECT_EQ(groups.at(0).values.at("keyIdSize"), 128u);
  EXPECT_EQ(std::string(groups.at(0).bytes.at("groupId").begin(), groups.at(0).bytes.at("groupId").end()), group64);

  ASSERT_EQ(Wuj_QueryGroupKey(const_cast<char *>("gid"), &key), WUJ_OK);
  EXPECT_EQ(fake_saf::calls("SAF_JwQueryGroupKey").at(0).token, token);

  EXPECT_EQ(Wuj_DestroyKey(key), WUJ_OK);
  EXPECT_EQ(fake_saf::calls("SAF_JwDestoryKey").at(0).key, key);
  EXPECT_TRUE(errors().empty()) << errors().at(0);
  EXPECT_TRUE(fake_saf::misuses().empty());
}

// No openSession here, so every export meets a library that was never started.
TEST_F(Keys, ClosedLibraryRefusesEveryKeyRequest) {
  char *const name = const_cast<char *>("peer");
  struct Case {
    const char *name;
    KeyCall call;
    Texts errors;
  } cases[] = {
      {"create",
       [&] { return Wuj_CreateSessionKey(name, keyId, &key); },
       {"【创建会话密钥】 未进行初始化应用鉴权", "【申请会话密钥】出错，ret:a00007"}},
      {"query",
       [&] { return Wuj_QuerySessionKey(name, &key); },
       {"【查询会话密钥】 未进行初始化应用鉴权", "查询会话密钥失败，ret:a00007"}},
      {"group",
       [&] { return Wuj_CreateGroupKey(name, 0, keyId, &key); },
       {"【创建组密钥】 未进行初始化应用鉴权", "创建组密钥出错，ret:a00007"}},
      {"group query",
       [&] { return Wuj_QueryGroupKey(name, &key); },
       {"【查询组密钥】 未进行初始化应用鉴权", "查询组密钥，ret:a00007"}},
      {"destroy",
       [&] { return Wuj_DestroyKey(reinterpret_cast<KEYHANDLE>(0x10)); },
       {"【销毁密钥】 未进行初始化应用鉴权", "密钥句柄销毁密钥出错，ret:a00007"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // restart() runs per case so each export meets a library that was not started; two lines are
    // then expected, the manager's refusal first and then the export's ret line.
    restart();
    EXPECT_EQ(c.call(), WUJ_ERR_NOT_INITIALIZED);
    EXPECT_EQ(errors(), c.errors);
    EXPECT_TRUE(fake_saf::calls().empty());
  }
}

// Each case makes one SAF function return one code and expects the export's client code plus two
// lines: safFailure of the manager's prefix with the SAF code, then the export's own ret line.
TEST_F(Keys, SafFailuresAreTranslatedAndLoggedTwice) {
  char *const name = const_cast<char *>("peer");
  struct Case {
    const char *fn;
    SafResultCode code;
    KeyCall call;
    int client;
    Texts errors;
  } cases[] = {
      {"SAF_JwCreateSessionKey",
       0x0A00005A,
       [&] { return Wuj_CreateSessionKey(name, keyId, &key); },
       WUJ_ERR_NETWORK,
       {safFailure("【创建会话密钥】失败,", 0x0A00005A), "【申请会话密钥】出错，ret:c00003"}},
      // An id too long for the 128-byte buffer.
      {"SAF_JwCreateSessionKey",
       0x0A000020,
       [&] { return Wuj_CreateSessionKey(name, keyId, &key); },
       WUJ_ERR_BUFFER_TOO_SMALL,
       {safFailure("【创建会话密钥】失败,", 0x0A000020), "【申请会话密钥】出错，ret:a00009"}},
      {"SAF_JwQuerySessionKey",
       0x0A0000A2,
       [&] { return Wuj_QuerySessionKey(name, &key); },
       WUJ_ERR_NO_PERMISSION,
       {safFailure("【查询会话密钥】,", 0x0A0000A2), "查询会话密钥失败，ret:d000014"}},
      {"SAF_JwCreateGroupKey",
       0x0A00005B,
       [&] { return Wuj_CreateGroupKey(name, 1, keyId, &key); },
       WUJ_ERR_NETWORK_TIMEOUT,
       {safFailure("【创建组密钥】失败,", 0x0A00005B), "创建组密钥出错，ret:c00002"}},
      {"SAF_JwQueryGroupKey",
       0x0A000059,
       [&] { return Wuj_QueryGroupKey(name, &key); },
       WUJ_ERR_REPLY_UNPARSABLE,
       {safFailure("【查询组密钥】,失败,", 0x0A000059), "查询组密钥，ret:c00001"}},
      {"SAF_JwDestoryKey",
       0x0A000005,
       [&] { return Wuj_DestroyKey(reinterpret_cast<KEYHANDLE>(0x10)); },
       WUJ_ERR_INVALID_HANDLE,
       {safFailure("【销毁密钥】失败,", 0x0A000005), "密钥句柄销毁密钥出错，ret:a00005"}},
  };
  for (const Case &c : cases) {
    // std::to_string prints the code in decimal, not in the hex used in the table.
    SCOPED_TRACE(std::string(c.fn) + " " + std::to_string(c.code));
    restart();
    openSession();
    // Only the named function is scripted; every other SAF call the export makes keeps the fake's
    // own answer.
    fake_saf::script(c.fn, c.code);
    EXPECT_EQ(c.call(), c.client);
    EXPECT_EQ(errors(), c.errors);
    // None of these codes triggers a re-login, so SAF_JwLogin is never reached.
    EXPECT_EQ(fake_saf::count("SAF_JwLogin"), 0u) << "only 0x0A000063 asks for a new login";
  }
}

TEST_F(Keys, DestroyingAReleasedKeyReportsTheHandle) {
  openSession();
  ASSERT_EQ(Wuj_CreateSessionKey(const_cast<char *>("peer"), keyId, &key), WUJ_OK);
  ASSERT_EQ(Wuj_DestroyKey(key), WUJ_OK);
  // A second release of the same handle fails with the same client code and ret line as the
  // scripted SAF invalid-handle case above.
  EXPECT_EQ(Wuj_DestroyKey(key), WUJ_ERR_INVALID_HANDLE);
  EXPECT_EQ(errors().back(), "密钥句柄销毁密钥出错，ret:a00005");
  // The create needs one expiry check, so a total of one shows that neither destroy checked the
  // token.
  EXPECT_EQ(fake_saf::count("SAF_JwTokenExpire"), 1u) << "a release needs no token";
}

TEST_F(Keys, NullHandlePointerIsTheSafLibrarysToRefuse) {
  openSession();
  // A null handle pointer passes the export's own checks, reaches the SAF library once, and its
  // refusal comes back as WUJ_ERR_INVALID_PARAM.
  EXPECT_EQ(Wuj_CreateSessionKey(const_cast<char *>("peer"), keyId, nullptr), WUJ_ERR_INVALID_PARAM);
  EXPECT_EQ(fake_saf::count("SAF_JwCreateSessionKey"), 1u);
}

}  // namespace
