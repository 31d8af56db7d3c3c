// The back-end client against the stand-in's business back end over real
// HTTPS (1-s time-out): sign-in and its checks, the request form, status and
// reply handling, transport failures, and sign-out.
#include <gtest/gtest.h>

#include <chrono>

#include "BusinessClient.h"
#include "kelvo_test/local_services_environment.h"

namespace orbelin {
namespace {

using Json = nlohmann::json;
using Map = BusinessClient::Map;
using namespace std::chrono_literals;

const char* const kEmail = "alice@example.com";
const char* const kPassword = "secret123";
// The app id every client is built with; goodReply echoes it so that the reply's appId check
// passes.
const char* const kAppId = "OrbelinLocal";

class BusinessClientTest : public kelvo_test::LocalServicesTest {
 protected:
  void SetUp() override {
    LocalServicesTest::SetUp();
    // Registers the user before each test so that a real login succeeds. Posting the email alone
    // later returns that user's record, which the first test reads userId and account from.
    services().control("POST", "users", {{"email", kEmail}, {"password", kPassword}});
  }

  // The "otherca" and "wronghost" listeners give the same path on servers whose certificate the
  // client must refuse, as the transport test uses.
  static std::string base(const std::string& listener = "biz") { return services().url(listener) + "/biz/production/"; }
  static std::string qdns() { return services().url("qdns"); }
  static BusinessClient client(const std::string& baseUrl = base()) {
    // The 1-s time-out is what makes the 2-s delay fault in the transport test a network error.
    return BusinessClient(baseUrl, kAppId, qdns(), 1s);
  }
  static std::string path(const std::string& endpoint) { return "/biz/production/" + endpoint; }

  static void fault(const std::string& endpoint, const std::string& kind, const Json& params = Json::object()) {
    services().addFault({{"path", path(endpoint)}, {"kind", kind}, {"params", params}});
  }
  // The next login is answered with exactly this reply.
  static void loginReply(const Json& reply) { fault("login", "status", {{"status", 200}, {"body", reply}}); }

  // The login reply the stand-in would send, for the replies tests make up.
  static Json goodReply() {
    // With pin "" and activation "pending" the client signs in unverified. The empty pin is still
    // kept in the settings, as the second case of the pin test shows.
    return {{"token", "b123"},   {"userId", "user-1"}, {"account", "acct1"}, {"appId", kAppId},
            {"qdnsUrl", qdns()}, {"authCode", "QUJD"}, {"pin", ""},          {"activation", "pending"}};
  }

  static Json entries(std::uint64_t since = 0) { return services().journal(since)["entries"]; }
  // The journal's latest entry number; pass it to entries() to see only the requests made after
  // it.
  static std::uint64_t last() { return services().journal()["last"]; }

  // Runs `call` and returns its ServiceError (code, message); fails the
  // test when it does not throw one.
  template <typename F>
  static std::pair<std::string, std::string> failure(F&& call) {
    // Any exception other than ServiceError escapes and fails the test. When nothing throws, the
    // empty pair it returns also makes the caller's EXPECT_EQ fail.
    try {
      call();
    } catch (const ServiceError& e) {
      return {e.code(), e.message()};
    }
    ADD_FAILURE() << "no ServiceError";
    return {};
  }
};

TEST_F(BusinessClientTest, SignsInReportsAndSignsOut) {
  services().config({{"pin", "12345678"}});
  BusinessClient api = client();
  EXPECT_FALSE(api.isActive());
  api.login(kEmail, kPassword, std::nullopt, std::nullopt);
  EXPECT_TRUE(api.isActive());
  EXPECT_EQ(api.email(), kEmail);
  EXPECT_FALSE(api.verified());
  const Json user = services().control("POST", "users", {{"email", kEmail}});
  EXPECT_EQ(api.userId(), user["userId"].get<std::string>());
  EXPECT_EQ(api.account(), user["account"].get<std::string>());
  const Map settings = api.sdkSettings().value();
  EXPECT_EQ(settings.size(), 4u);
  EXPECT_EQ(settings.at("appId"), kAppId);
  EXPECT_EQ(settings.at("qdnsUrl"), qdns());
  EXPECT_EQ(settings.at("pin"), "12345678");
  EXPECT_FALSE(settings.at("authCode").empty());

  // An unrelated event leaves verification unchanged and returns false. "joined" with
  // "linux_joined" returns true and sets verified.
  EXPECT_FALSE(api.observe("status", ""));
  EXPECT_TRUE(api.observe("joined", "linux_joined"));
  EXPECT_TRUE(api.verified());

  // Marked just before logout so that only its own request is counted below.
  const std::uint64_t before = last();
  api.logout();
  EXPECT_FALSE(api.isActive());
  EXPECT_FALSE(api.verified());
  EXPECT_EQ(api.email(), "");
  // After sign-out, userId, account and sdkSettings are all empty.
  EXPECT_FALSE(api.userId() || api.account() || api.sdkSettings());
  Json out = entries(before);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["path"], path("logout"));
  EXPECT_EQ(out[0]["body"], "{}");
  EXPECT_EQ(out[0]["status"], 200);

  // Signed out: logout sends nothing, an authenticated post sends nothing.
  api.logout();
  EXPECT_EQ(failure([&] {
              api.post("publish", {{"fileId", "f"}}, true);
            }),
            (std::pair<std::string, std::string>{"session_expired", "请重新登录。"}));
  EXPECT_EQ(entries(before).size(), 1u);
}

TEST_F(BusinessClientTest, SendsTheExactHeadersAndACompactBody) {
  BusinessClient api = client();
  api.login(kEmail, kPassword, std::nullopt, std::nullopt);
  api.post("recipient", {{"email", kEmail}}, true);
  api.post("code", {{"email", "x\"y@example.com"}}, false);

  // Three requests: the login, the authenticated recipient post and the unauthenticated code post,
  // in that order.
  Json out = entries();
  ASSERT_EQ(out.size(), 3u);
  struct Case {
    const char* body;
    bool bearer;
  };
  // Bodies are compact, with members in key order. The escaped quote shows that a text is
  // re-encoded, not pasted in.
  const Case cases[] = {
      {R"({"email":"alice@example.com","password":"secret123"})", false},
      {R"({"email":"alice@example.com"})", true},
      {R"({"email":"x\"y@example.com"})", false},
  };
  for (size_t i = 0; i < out.size(); i++) {
    SCOPED_TRACE(out[i]["path"].get<std::string>());
    EXPECT_EQ(out[i]["method"], "POST");
    EXPECT_EQ(out[i]["body"], cases[i].body);
    // Content-Length is worked out from the expected body, so any extra byte in the sent body
    // fails the match.
    Json expected = {{"Accept", "application/json"},
                     {"Content-Length", std::to_string(std::string_view(cases[i].body).size())},
                     {"Content-Type", "application/json; charset=utf-8"},
                     {"Host", "127.0.0.1:" + std::to_string(services().port("biz"))}};
    if (cases[i].bearer) expected["Authorization"] = "Bearer b";
    Json headers = out[i]["headers"];
    if (cases[i].bearer) {
      ASSERT_TRUE(headers.contains("Authorization"));
      EXPECT_TRUE(headers["Authorization"].get<std::string>().starts_with("Bearer b"));
      headers["Authorization"] = "Bearer b";
    }
    // Compared as plain objects: the order of the headers is not checked.
    EXPECT_EQ(nlohmann::json(headers), nlohmann::json(expected));
  }
}

TEST_F(BusinessClientTest, LoginSendsACodeOnlyWhenOneIsGiven) {
  struct Case {
    std::optional<std::string> code, confirm;
    const char* body;
  };
  // Without a code, or with an empty one, the confirmation is dropped even when given. With a code
  // but no confirmation, confirmPassword is sent as "".
  const Case cases[] = {
      {std::nullopt, "x", R"({"email":"alice@example.com","password":"secret123"})"},
      {"", "x", R"({"email":"alice@example.com","password":"secret123"})"},
      {"123456", std::nullopt,
       R"({"code":"123456","confirmPassword":"","email":"alice@example.com","password":"secret123"})"},
      {"123456", "secret123",
       R"({"code":"123456","confirmPassword":"secret123","email":"alice@example.com","password":"secret123"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const std::uint64_t before = last();
    BusinessClient api = client();
    try {
      api.login(kEmail, kPassword, c.code, c.confirm);
    } catch (const ServiceError&) {
      // A made-up code is refused; only the request matters here.
    }
    Json out = entries(before);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]["body"], c.body);
  }
}

// Cases that break two members show which check comes first. "no token" also empties userId yet
// reports the token, and "account with -" also changes appId yet reports the account. So the order
// is token, id, account, appId and qdnsUrl, then authCode.
TEST_F(BusinessClientTest, LoginChecksTheReplyInOrderAndStaysSignedOut) {
  struct Case {
    const char* what;
    Json changes;      // members replaced (null: removed)
    const char* code;  // "" for success
    std::string message;
  };
  const std::string noId = "后台未返回有效账号标识。";
  const std::string badAccount = "平台返回的业务账号格式异常，请核对该邮箱的开通记录。";
  const std::string badSdk = "后台返回的量子平台接入配置无效。";
  // An empty userId is not replaced by recipientId, but an absent one is. 50 characters is the
  // longest account accepted, and a trailing "/" on qdnsUrl counts as a different URL.
  const Case cases[] = {
      {"no token", {{"token", nullptr}, {"userId", ""}}, "invalid_response", "后台登录响应无效。"},
      {"empty token", {{"token", ""}}, "invalid_response", "后台登录响应无效。"},
      {"empty userId, good recipientId", {{"userId", ""}, {"recipientId", "user-2"}}, "invalid_response", noId},
      {"neither id", {{"userId", nullptr}, {"account", "a-b"}}, "invalid_response", noId},
      {"51-character account", {{"account", std::string(51, 'a')}}, "invalid_business_account", badAccount},
      {"account with -", {{"account", "a-b"}, {"appId", "x"}}, "invalid_business_account", badAccount},
      {"empty account", {{"account", ""}}, "invalid_business_account", badAccount},
      {"account an array", {{"account", Json::array({"a"})}}, "invalid_business_account", badAccount},
      {"other appId", {{"appId", "Other"}, {"authCode", nullptr}}, "invalid_sdk", badSdk},
      {"no appId", {{"appId", nullptr}}, "invalid_sdk", badSdk},
      {"other qdnsUrl", {{"qdnsUrl", qdns() + "/"}}, "invalid_sdk", badSdk},
      {"no authCode", {{"authCode", nullptr}}, "invalid_sdk", "后台缺少正式接入参数 authCode。"},
      {"empty authCode", {{"authCode", ""}}, "invalid_sdk", "后台缺少正式接入参数 authCode。"},
      {"recipientId only", {{"userId", nullptr}, {"recipientId", "user-2"}}, "", ""},
      {"50-character account", {{"account", std::string(50, 'Z')}}, "", ""},
  };
  // One client serves every case. It signs in for real before the made-up reply, so each failure
  // case proves that a failed login leaves it signed out.
  BusinessClient api = client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Signed in before each case: a failed login must sign out.
    api.login(kEmail, kPassword, std::nullopt, std::nullopt);
    Json reply = goodReply();
    // A null value in changes erases that member; any other value replaces or adds it.
    for (const auto& [key, value] : c.changes.items()) {
      if (value.is_null())
        reply.erase(key);
      else
        reply[key] = value;
    }
    loginReply(reply);
    // An empty code marks a case that must succeed.
    if (*c.code) {
      EXPECT_EQ(failure([&] { api.login(kEmail, kPassword, std::nullopt, std::nullopt); }),
                (std::pair<std::string, std::string>{c.code, c.message}));
      EXPECT_FALSE(api.isActive());
      EXPECT_FALSE(api.userId() || api.account() || api.sdkSettings());
    } else {
      api.login(kEmail, kPassword, std::nullopt, std::nullopt);
      EXPECT_TRUE(api.isActive());
    }
  }
}

TEST_F(BusinessClientTest, LoginTakesPinAndActivationAsSent) {
  struct Case {
    Json changes;
    bool hasPin;
    bool verified;
  };
  // Only the exact text "verified" counts, so "Verified" does not. The second case keeps
  // goodReply's empty pin, which still appears in the settings; only an absent pin removes it.
  const Case cases[] = {
      {{{"pin", "12345678"}, {"activation", "verified"}}, true, true},
      {{{"activation", "Verified"}}, true, false},
      {{{"pin", nullptr}, {"activation", nullptr}}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.changes.dump());
    Json reply = goodReply();
    for (const auto& [key, value] : c.changes.items()) {
      if (value.is_null())
        reply.erase(key);
      else
        reply[key] = value;
    }
    loginReply(reply);
    BusinessClient api = client();
    api.login(kEmail, kPassword, std::nullopt, std::nullopt);
    const Map settings = api.sdkSettings().value();
    EXPECT_EQ(settings.count("pin"), c.hasPin ? 1u : 0u);
    if (c.hasPin) {
      EXPECT_EQ(settings.at("pin"), reply["pin"].get<std::string>());
    }
    EXPECT_EQ(api.verified(), c.verified);
    EXPECT_EQ(api.userId(), "user-1");
    EXPECT_EQ(api.account(), "acct1");
  }
}

TEST_F(BusinessClientTest, StatusAndReplyHandling) {
  // One byte over the 65536-byte reply limit, which the flattening test shows is still accepted.
  const std::string tooLong(65537, ' ');
  struct Case {
    const char* what;
    Json rule;  // kind and params on the "publish" path
    const char* code;
    std::string message;
    bool signedOut;
  };
  // Builds a "status" rule with that code and body; the loop adds the "publish" path.
  auto status = [](int s, Json body) { return Json{{"kind", "status"}, {"params", {{"status", s}, {"body", body}}}}; };
  const std::string denied = "当前账号没有打开或分享这份文件的权限。";
  // Only 401 signs out. The code comes from the body's "error" when it is a text, else it is "",
  // while the message is always built from the status number. A 302 is not followed, and JSON with
  // duplicate members or trailing text is refused.
  const Case cases[] = {
      // A 401 signs out whatever its body, and raises that body's error.
      {"401 JSON", status(401, {{"error", "session_gone"}}), "session_gone",
       "服务暂时无法完成操作（401），请稍后重试。", true},
      {"401 empty", status(401, ""), "", "服务暂时无法完成操作（401），请稍后重试。", true},
      {"65537-byte 401", status(401, tooLong), "invalid_response", "后台响应超过限制。", true},
      {"403 access_denied", status(403, {{"error", "access_denied"}}), "access_denied", denied, false},
      {"403 private_source_required", status(403, {{"error", "private_source_required"}}), "private_source_required",
       denied, false},
      {"500 not JSON", status(500, "<html>oops</html>"), "", "服务暂时无法完成操作（500），请稍后重试。", false},
      {"error not a text", status(400, {{"error", 7}}), "", "服务暂时无法完成操作（400），请稍后重试。", false},
      {"302", status(302, ""), "", "服务暂时无法完成操作（302），请稍后重试。", false},
      {"65537-byte 2xx",
       {{"kind", "pad_to"}, {"params", {{"bytes", 65537}}}},
       "invalid_response",
       "后台响应超过限制。",
       false},
      {"65537-byte 4xx", status(404, tooLong), "invalid_response", "后台响应超过限制。", false},
      {"oversize stream",
       {{"kind", "oversize"}, {"params", {{"bytes", 1 << 20}}}},
       "invalid_response",
       "后台响应超过限制。",
       false},
      {"empty 2xx", status(200, ""), "invalid_response", "后台响应格式错误。", false},
      {"2xx array", status(200, Json::array({1})), "invalid_response", "后台响应格式错误。", false},
      {"2xx duplicate member", status(200, R"({"a":"1","a":"2"})"), "invalid_response", "后台响应格式错误。", false},
      {"2xx trailing text", status(200, R"({"a":"1"} x)"), "invalid_response", "后台响应格式错误。", false},
  };
  // Each case gets a fresh, signed-in client, and its fault is cleared afterwards so it cannot
  // reach the next case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BusinessClient api = client();
    api.login(kEmail, kPassword, std::nullopt, std::nullopt);
    Json rule = c.rule;
    rule["path"] = path("publish");
    services().addFault(rule);
    EXPECT_EQ(failure([&] {
                api.post("publish", {{"fileId", "f"}}, true);
              }),
              (std::pair<std::string, std::string>{c.code, c.message}));
    EXPECT_EQ(api.isActive(), !c.signedOut);
    services().clearFaults();
  }
}

TEST_F(BusinessClientTest, RepliesFlattenIntoTexts) {
  BusinessClient api = client();
  struct Case {
    const char* body;
    Map expected;
  };
  const Case cases[] = {
      {R"({"s":"text","i":42,"n":-9007199254740993,"r":1.5,"e":1e21,"t":true,"f":false,"z":null,"a":[1],"o":{}})",
       {{"s", "text"}, {"i", "42"}, {"n", "-9007199254740993"}, {"r", "1.5"}, {"e", "1e+21"}, {"t", "1"}, {"f", "0"}}},
      {R"({"tenth":0.1,"third":0.3333333333333333,"u":"\u4e2d"})",
       {{"tenth", "0.1"}, {"third", "0.3333333333333333"}, {"u", "中"}}},
      {"{}", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    fault("code", "status", {{"status", 200}, {"body", c.body}, {"contentType", "application/json"}});
    EXPECT_EQ(api.post("code", {{"email", kEmail}}, false), c.expected);
  }
  // 65536 bytes is still within the limit.
  fault("code", "pad_to", {{"bytes", 65536}});
  // The padded 65536-byte reply is accepted and flattens to no members.
  EXPECT_EQ(api.post("code", {{"email", kEmail}}, false), Map{});
}

TEST_F(BusinessClientTest, TransportFailuresAreNetworkErrors) {
  struct Case {
    const char* what;
    std::string base;
    Json rule;  // on the login path; null for none
  };
  // Each case fails in a different layer, but every one must come back as code "network", with the
  // detail in parentheses after the fixed message. The 2-s delay outlasts the 1-s time-out, and
  // port 1 has nothing listening.
  const Case cases[] = {
      {"closed before the headers", base(), {{"kind", "close_early"}}},
      {"cut-off reply", base(), {{"kind", "truncate"}, {"params", {{"send", 10}}}}},
      {"2-s delay", base(), {{"kind", "delay"}, {"params", {{"ms", 2000}}}}},
      {"other CA", base("otherca"), nullptr},
      {"wrong host", base("wronghost"), nullptr},
      {"nothing listening", "https://127.0.0.1:1/biz/production/", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.rule.is_null()) {
      Json rule = c.rule;
      rule["path"] = path("login");
      services().addFault(rule);
    }
    BusinessClient api = client(c.base);
    auto [code, message] = failure([&] { api.login(kEmail, kPassword, std::nullopt, std::nullopt); });
    EXPECT_EQ(code, "network");
    EXPECT_TRUE(message.starts_with("无法连接业务后台，请检查网络后重试。(")) << message;
    EXPECT_TRUE(message.ends_with(")")) << message;
    EXPECT_FALSE(api.isActive());
    services().clearFaults();
  }
}

TEST_F(BusinessClientTest, BaseAddressesOtherThanHttpsWithAHostAreRefused) {
  const std::string port = std::to_string(services().port("biz"));
  // Each of these is refused before any request is made, which the empty journal below confirms: a
  // non-HTTPS scheme, no scheme, no host, an empty text and "::".
  for (const std::string& bad : {"http://127.0.0.1:" + port + "/biz/production/", std::string("127.0.0.1/biz/"),
                                 std::string("https:///biz/production/"), std::string(""), std::string("::")}) {
    SCOPED_TRACE(bad);
    BusinessClient api = client(bad);
    EXPECT_EQ(failure([&] { api.login(kEmail, kPassword, std::nullopt, std::nullopt); }),
              (std::pair<std::string, std::string>{"invalid_url", "后台地址无效。"}));
  }
  EXPECT_TRUE(entries().empty());
  // The scheme may be written in capitals; the endpoint resolves beneath the path.
  BusinessClient api = client("HTTPS://127.0.0.1:" + port + "/biz/production/");
  api.login(kEmail, kPassword, std::nullopt, std::nullopt);
  EXPECT_EQ(entries()[0]["path"], path("login"));
}

TEST_F(BusinessClientTest, LogoutSignsOutWhateverTheBackEndAnswers) {
  // A 500 and a connection closed early both still end with the client signed out.
  for (const Json& rule : {Json{{"kind", "status"}, {"params", {{"status", 500}}}}, Json{{"kind", "close_early"}}}) {
    SCOPED_TRACE(rule.dump());
    BusinessClient api = client();
    api.login(kEmail, kPassword, std::nullopt, std::nullopt);
    Json withPath = rule;
    withPath["path"] = path("logout");
    services().addFault(withPath);
    api.logout();
    EXPECT_FALSE(api.isActive());
    services().clearFaults();
  }
}

TEST_F(BusinessClientTest, A401ToAnUnauthenticatedRequestKeepsTheSignIn) {
  BusinessClient api = client();
  api.login(kEmail, kPassword, std::nullopt, std::nullopt);
  // The code post is unauthenticated, so this 401 raises its error but, unlike the authenticated
  // 401 cases, keeps the sign-in.
  fault("code", "status", {{"status", 401}, {"body", {{"error", "invalid_credentials"}}}});
  EXPECT_EQ(failure([&] {
              api.post("code", {{"email", kEmail}}, false);
            }),
            (std::pair<std::string, std::string>{"invalid_credentials", "邮箱或密码有误。首次使用请先注册。"}));
  EXPECT_TRUE(api.isActive());
  // A 401 to login itself leaves the client signed out (login cleared it first).
  EXPECT_EQ(failure([&] { api.login(kEmail, "wrong1234", std::nullopt, std::nullopt); }).first, "invalid_credentials");
  EXPECT_FALSE(api.isActive());
}

}  // namespace
}  // namespace orbelin
