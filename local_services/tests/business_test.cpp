// The business back end: its protocol checks, sign-up, sign-in and the
// password calls, the activation reports, and the rules of publish,
// recipient and authorize; its control calls; the close_early fault.
#include <gtest/gtest.h>

#include "https_client.h"
#include "kelvo_test/local_services_environment.h"

namespace kelvo_test {
namespace {

using Json = nlohmann::json;

// Meets the sign-up password rules exercised below: 9 characters, with letters and a digit.
const char* const kPassword = "secret123";
// Two different 64-digit lowercase hex strings, which is the form publish accepts. The tests rely
// only on that form and on the two strings differing.
const char* const kSha = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const char* const kOtherSha = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

// Every request here is a POST of JSON to /biz/production/<endpoint> on the "biz" listener. Each
// one carries the exact Content-Type and Accept values the protocol test varies, plus an optional
// Bearer token.
class BusinessTest : public LocalServicesTest {
 protected:
  static std::string url(const std::string& endpoint) { return services().url("biz") + "/biz/production/" + endpoint; }

  static std::vector<std::string> headers(const std::string& token = "") {
    std::vector<std::string> out = {"Content-Type: application/json; charset=utf-8", "Accept: application/json"};
    if (!token.empty()) out.push_back("Authorization: Bearer " + token);
    return out;
  }

  static HttpReply post(const std::string& endpoint, const Json& body, const std::string& token = "") {
    HttpRequest request;
    request.url = url(endpoint);
    request.body = body.dump();
    request.headers = headers(token);
    return Https_send(request);
  }

  // The reply's JSON, after checking its status.
  static Json expect(const HttpReply& reply, long status) {
    // A transport failure or a wrong status is recorded without stopping the test, so the caller
    // still gets whatever parsed.
    EXPECT_EQ(reply.result, CURLE_OK);
    EXPECT_EQ(reply.status, status) << reply.body;
    // Parsing does not throw. A body that is not JSON becomes a discarded value and fails the
    // object check instead of aborting.
    Json parsed = Json::parse(reply.body, nullptr, false);
    EXPECT_TRUE(parsed.is_object()) << reply.body;
    return parsed;
  }

  static std::string errorOf(const HttpReply& reply, long status) { return expect(reply, status).value("error", ""); }

  // Reads the latest code issued for the address through the control API. That control call throws
  // std::runtime_error when nothing was mailed, as the reset test checks.
  static std::string mailedCode(const std::string& email) {
    return services().control("GET", "codes?email=" + email)["code"];
  }

  // Signs up through "code" and "login"; returns the login reply.
  static Json signUp(const std::string& email, const std::string& password = kPassword) {
    // The code must be requested first so that mailedCode has something to return. A login body
    // carrying code and confirmPassword is what makes it a sign-up rather than a sign-in.
    expect(post("code", {{"email", email}}), 200);
    return expect(
        post("login",
             {{"email", email}, {"password", password}, {"code", mailedCode(email)}, {"confirmPassword", password}}),
        200);
  }

  // Creates or changes a user directly through the control API, without the sign-up steps. The
  // reply describes the resulting user.
  static Json user(const Json& changes) { return services().control("POST", "users", changes); }
};

TEST_F(BusinessTest, RefusesRequestsOutsideTheProtocol) {
  // A valid token is obtained first, so that each case below breaks only the one rule it names.
  const std::string token = signUp("a@example.com")["token"];
  struct Case {
    const char* what;
    std::string method;
    std::vector<std::string> headers;
    std::string body;
    long status;
    std::string error;
  };
  const std::vector<std::string> good = headers(token);
  // Every case sends to the report endpoint. Breaking the method, the exact Content-Type, the
  // single Accept or the object body whose members are all strings gives 400 bad_request. A
  // missing, unknown or non-Bearer token gives 401 unauthorized.
  const Case cases[] = {
      {"GET", "GET", good, "", 400, "bad_request"},
      {"DELETE", "DELETE", good, "", 400, "bad_request"},
      {"other Content-Type",
       "POST",
       {"Content-Type: application/json", "Accept: application/json", "Authorization: Bearer " + token},
       "{}",
       400,
       "bad_request"},
      {"no Accept",
       "POST",
       {"Content-Type: application/json; charset=utf-8", "Authorization: Bearer " + token},
       "{}",
       400,
       "bad_request"},
      {"Accept twice",
       "POST",
       {"Content-Type: application/json; charset=utf-8", "Accept: application/json", "Accept: application/json",
        "Authorization: Bearer " + token},
       "{}",
       400,
       "bad_request"},
      {"array body", "POST", good, "[]", 400, "bad_request"},
      {"not JSON", "POST", good, "{", 400, "bad_request"},
      {"number member", "POST", good, R"({"fileId":"f","event":1})", 400, "bad_request"},
      {"no token", "POST", headers(), "{}", 401, "unauthorized"},
      {"unknown token", "POST", headers("b0123"), "{}", 401, "unauthorized"},
      {"not Bearer",
       "POST",
       {"Content-Type: application/json; charset=utf-8", "Accept: application/json", "Authorization: Basic " + token},
       "{}",
       401,
       "unauthorized"},
  };
  // Journal entries are counted from this point, so the sign-up requests above are left out of the
  // comparison.
  const std::uint64_t since = services().journal()["last"];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpRequest request;
    request.method = c.method;
    request.url = url("report");
    request.headers = c.headers;
    request.body = c.body;
    EXPECT_EQ(errorOf(Https_send(request), c.status), c.error);
  }
  // The protocol breaks are flagged; a missing token is not one.
  Json entries = services().journal(since)["entries"];
  // One journal entry per case, in the same order, so entry i describes cases[i].
  ASSERT_EQ(entries.size(), std::size(cases));
  for (std::size_t i = 0; i < entries.size(); i++)
    EXPECT_EQ(entries[i]["violation"].is_null(), cases[i].status == 401) << cases[i].what;
}

TEST_F(BusinessTest, SignUpSignsInWithTheCryptoServiceSettings) {
  // Config changes apply from the next login reply on, which echoes appId and pin back.
  services().config({{"appId", "AppUnderTest"}, {"pin", "12345678"}});
  Json reply = signUp("new@example.com");
  EXPECT_EQ(reply["appId"], "AppUnderTest");
  EXPECT_EQ(reply["pin"], "12345678");
  EXPECT_EQ(reply["qdnsUrl"], services().url("qdns"));
  EXPECT_FALSE(reply["authCode"].get<std::string>().empty());
  EXPECT_EQ(reply["activation"], "pending");
  const std::string account = reply["account"];
  EXPECT_FALSE(account.empty());
  // The account is 1 to 50 alphanumeric characters, the same limits the control API enforces
  // later, where 51 characters or a hyphen are refused.
  EXPECT_LE(account.size(), 50u);
  EXPECT_TRUE(std::all_of(account.begin(), account.end(), [](unsigned char c) { return std::isalnum(c); }));

  // The token works; a sign-in gives another one for the same user.
  EXPECT_EQ(expect(post("report", {{"activation", "status"}, {"detail", ""}}, reply["token"]), 200)["activation"],
            "pending");
  // The address is matched without regard to case, so the upper-cased form signs in to the same
  // user with a new token.
  Json again = expect(post("login", {{"email", "NEW@example.com"}, {"password", kPassword}}), 200);
  EXPECT_NE(again["token"], reply["token"]);
  EXPECT_EQ(again["userId"], reply["userId"]);
  EXPECT_EQ(again["account"], reply["account"]);
}

TEST_F(BusinessTest, SignUpAndSignInRefusals) {
  signUp("taken@example.com");
  user({{"email", "off@example.com"}, {"password", kPassword}, {"disabled", true}});
  expect(post("code", {{"email", "fresh@example.com"}}), 200);
  // One code serves every case below, and only the final successful sign-up consumes it.
  const std::string code = mailedCode("fresh@example.com");

  auto signUpBody = [&](const std::string& email, const std::string& password, const std::string& confirm,
                        const std::string& withCode) {
    return Json{{"email", email}, {"password", password}, {"code", withCode}, {"confirmPassword", confirm}};
  };
  struct Case {
    const char* what;
    Json body;
    long status;
    const char* error;
  };
  // Password rules shown by the cases: 8 to 128 characters with at least one letter and one digit.
  // The 129-character case is 2 + 127. The wrong code is whichever of two fixed values differs
  // from the real one, so it can never match by chance. A body without code is a sign-in, and any
  // purpose other than the known ones is a bad request.
  const Case cases[] = {
      {"bad address", signUpBody("fresh@", kPassword, kPassword, code), 400, "invalid_email"},
      {"mismatch", signUpBody("fresh@example.com", kPassword, "secret124", code), 400, "password_mismatch"},
      {"7 characters", signUpBody("fresh@example.com", "abc1234", "abc1234", code), 400, "password_length"},
      {"no digit", signUpBody("fresh@example.com", "abcdefgh", "abcdefgh", code), 400, "password_length"},
      {"no letter", signUpBody("fresh@example.com", "12345678", "12345678", code), 400, "password_length"},
      {"129 characters",
       signUpBody("fresh@example.com", "a1" + std::string(127, 'x'), "a1" + std::string(127, 'x'), code), 400,
       "password_length"},
      {"wrong code", signUpBody("fresh@example.com", kPassword, kPassword, code == "000000" ? "000001" : "000000"), 400,
       "invalid_or_expired_code"},
      {"password set", signUpBody("taken@example.com", kPassword, kPassword, code), 409, "password_already_set"},
      {"disabled", signUpBody("off@example.com", kPassword, kPassword, code), 403, "registration_disabled"},
      {"wrong password", {{"email", "taken@example.com"}, {"password", "secret124"}}, 401, "invalid_credentials"},
      {"unknown", {{"email", "nobody@example.com"}, {"password", kPassword}}, 401, "invalid_credentials"},
      {"disabled login", {{"email", "off@example.com"}, {"password", kPassword}}, 403, "registration_disabled"},
      {"no password", {{"email", "taken@example.com"}}, 400, "bad_request"},
      {"other purpose",
       {{"email", "taken@example.com"}, {"password", kPassword}, {"purpose", "x"}},
       400,
       "bad_request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A sign-up for an address whose password is already set gets 409, while a disabled address
    // gets 403 for both sign-up and sign-in.
    EXPECT_EQ(errorOf(post("login", c.body), c.status), c.error);
  }
  // 128 characters are allowed, and the refusals did not use the code up.
  const std::string longest = "a1" + std::string(126, 'x');
  // The string is 2 + 126 = 128 characters, the largest length accepted.
  EXPECT_EQ(expect(post("login", signUpBody("fresh@example.com", longest, longest, code)), 200)["activation"],
            "pending");
  // A code is used once.
  EXPECT_EQ(errorOf(post("login", signUpBody("fresh2@example.com", kPassword, kPassword, code)), 400),
            "invalid_or_expired_code");
}

// Covers both password paths on login. purpose "reset" needs a code that was mailed with purpose
// "reset". purpose "change" needs the caller's token and the current password.
TEST_F(BusinessTest, ResetAndChangeSetANewPassword) {
  const std::string token = signUp("r@example.com")["token"];
  // A sign-up code does not reset, and a reset code is mailed only to a user.
  expect(post("code", {{"email", "r@example.com"}}), 200);
  Json reset = {{"email", "r@example.com"},
                {"password", "newpass12"},
                {"code", mailedCode("r@example.com")},
                {"confirmPassword", "newpass12"},
                {"purpose", "reset"}};
  // A code mailed without a purpose is refused for a reset, even though it is the latest code for
  // the address.
  EXPECT_EQ(errorOf(post("login", reset), 400), "invalid_or_expired_code");
  // Asking for a reset code for an unknown address still answers 200, but no code is stored, so
  // the control lookup throws.
  expect(post("code", {{"email", "ghost@example.com"}, {"purpose", "reset"}}), 200);
  EXPECT_THROW(services().control("GET", "codes?email=ghost@example.com"), std::runtime_error);

  expect(post("code", {{"email", "r@example.com"}, {"purpose", "reset"}}), 200);
  EXPECT_EQ(services().control("GET", "codes?email=r@example.com")["purpose"], "reset");
  reset["code"] = mailedCode("r@example.com");
  // A successful reset replies with an empty object, and after it only the new password signs in.
  EXPECT_TRUE(expect(post("login", reset), 200).empty());
  EXPECT_EQ(errorOf(post("login", {{"email", "r@example.com"}, {"password", kPassword}}), 401), "invalid_credentials");
  expect(post("login", {{"email", "r@example.com"}, {"password", "newpass12"}}), 200);

  Json change = {
      {"purpose", "change"}, {"oldPassword", "wrong1234"}, {"password", "third1234"}, {"confirmPassword", "third1234"}};
  // Without a token, the change fails as unauthorized before the old password is checked. With the
  // token, a wrong old password gives 403 wrong_password. The mismatch check comes only after the
  // old password is right.
  EXPECT_EQ(errorOf(post("login", change), 401), "unauthorized");
  EXPECT_EQ(errorOf(post("login", change, token), 403), "wrong_password");
  change["oldPassword"] = "newpass12";
  change["confirmPassword"] = "third1235";
  EXPECT_EQ(errorOf(post("login", change, token), 400), "password_mismatch");
  change["confirmPassword"] = "third1234";
  expect(post("login", change, token), 200);
  expect(post("login", {{"email", "r@example.com"}, {"password", "third1234"}}), 200);
}

TEST_F(BusinessTest, ReportsRecordEventsAndJoinedVerifies) {
  Json a = signUp("a@example.com");
  const std::string token = a["token"];
  // Activation reports move the account's state: "pending" keeps it pending, and "joined" turns it
  // to verified, which the next sign-in also shows. File events accept "opened" but not "lost",
  // and they need both fileId and event.
  EXPECT_EQ(
      expect(post("report", {{"activation", "pending"}, {"detail", "linux_0x00D00002"}}, token), 200)["activation"],
      "pending");
  EXPECT_EQ(expect(post("report", {{"activation", "joined"}, {"detail", "linux_joined"}}, token), 200)["activation"],
            "verified");
  EXPECT_EQ(expect(post("login", {{"email", "a@example.com"}, {"password", kPassword}}), 200)["activation"],
            "verified");
  EXPECT_TRUE(expect(post("report", {{"fileId", "f1"}, {"event", "opened"}}, token), 200).empty());
  EXPECT_EQ(errorOf(post("report", {{"fileId", "f1"}, {"event", "lost"}}, token), 400), "bad_request");
  EXPECT_EQ(errorOf(post("report", {{"fileId", "f1"}}, token), 400), "bad_request");

  // The control view records the three accepted reports in order. It keeps the raw "joined" status
  // rather than "verified", and refused reports are absent.
  const Json events = services().control("GET", "files")["events"];
  const Json expected = Json::array({
      {{"userId", a["userId"]}, {"activation", "pending"}, {"detail", "linux_0x00D00002"}},
      {{"userId", a["userId"]}, {"activation", "joined"}, {"detail", "linux_joined"}},
      {{"userId", a["userId"]}, {"fileId", "f1"}, {"event", "opened"}},
  });
  EXPECT_EQ(events, expected);
}

TEST_F(BusinessTest, PublishRecipientAndAuthorize) {
  // Three signed-up users plus one disabled user made through the control API.
  Json a = signUp("a@example.com"), b = signUp("b@example.com"), c = signUp("c@example.com");
  user({{"email", "off@example.com"}, {"password", kPassword}, {"disabled", true}});
  const std::string ta = a["token"], tb = b["token"], tc = c["token"];

  // The recipient lookup ignores case. A disabled user gets the same 404 as an address that does
  // not exist.
  Json found = expect(post("recipient", {{"email", "B@example.com"}}, ta), 200);
  EXPECT_EQ(found, (Json{{"recipientId", b["userId"]}, {"account", b["account"]}}));
  EXPECT_EQ(errorOf(post("recipient", {{"email", "nobody@example.com"}}, ta), 404), "unknown_recipient");
  EXPECT_EQ(errorOf(post("recipient", {{"email", "off@example.com"}}, ta), 404), "unknown_recipient");

  // A seals f1 for itself and shares f2 (copied from f1) with B.
  expect(post("publish", {{"fileId", "f1"}, {"recipientId", a["userId"]}, {"sha256", kSha}}, ta), 200);
  expect(
      post("publish", {{"fileId", "f2"}, {"recipientId", b["userId"]}, {"sha256", kOtherSha}, {"sourceId", "f1"}}, ta),
      200);
  struct Refusal {
    const char* what;
    Json body;
    std::string token;
    long status;
    const char* error;
  };
  // A copy's sourceId must name a file published to the publisher itself. C cannot copy A's f1,
  // and an unknown f9 gets the same 403. The digest must be 64 lowercase hex digits, and fileId is
  // required.
  const Refusal refusals[] = {
      {"unknown recipient",
       {{"fileId", "f3"}, {"recipientId", "user-none"}, {"sha256", kSha}},
       ta,
       404,
       "unknown_recipient"},
      {"source of another",
       {{"fileId", "f3"}, {"recipientId", c["userId"]}, {"sha256", kSha}, {"sourceId", "f1"}},
       tc,
       403,
       "private_source_required"},
      {"unknown source",
       {{"fileId", "f3"}, {"recipientId", c["userId"]}, {"sha256", kSha}, {"sourceId", "f9"}},
       ta,
       403,
       "private_source_required"},
      {"sha256 upper case",
       {{"fileId", "f3"}, {"recipientId", c["userId"]}, {"sha256", std::string(64, 'A')}},
       ta,
       400,
       "bad_request"},
      {"no fileId", {{"recipientId", c["userId"]}, {"sha256", kSha}}, ta, 400, "bad_request"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(errorOf(post("publish", r.body, r.token), r.status), r.error);
  }
  // B may copy what was published for it.
  expect(post("publish", {{"fileId", "f4"}, {"recipientId", c["userId"]}, {"sha256", kSha}, {"sourceId", "f2"}}, tb),
         200);

  struct Open {
    const char* what;
    const char* fileId;
    const char* sha256;
    std::string token;
    bool allowed;
  };
  // authorize admits only the recipient of a file, and only with that file's exact digest. The
  // owner of a copy published to someone else is denied, as is the right user with the wrong
  // digest.
  const Open opens[] = {
      {"own copy", "f1", kSha, ta, true},       {"shared copy", "f2", kOtherSha, tb, true},
      {"A's copy by B", "f1", kSha, tb, false}, {"shared copy by A", "f2", kOtherSha, ta, false},
      {"other digest", "f2", kSha, tb, false},  {"outsider", "f1", kSha, tc, false},
      {"unknown file", "f9", kSha, ta, false},
  };
  for (const Open& o : opens) {
    SCOPED_TRACE(o.what);
    HttpReply reply = post("authorize", {{"fileId", o.fileId}, {"sha256", o.sha256}}, o.token);
    if (o.allowed)
      EXPECT_TRUE(expect(reply, 200).empty());
    else
      EXPECT_EQ(errorOf(reply, 403), "access_denied");
  }

  // Three publishes were accepted, f1, f2 and f4, and the refusals added none. Index 1 is f2, with
  // its source recorded.
  const Json publishes = services().control("GET", "files")["publishes"];
  ASSERT_EQ(publishes.size(), 3u);
  EXPECT_EQ(publishes[1], (Json{{"owner", a["userId"]},
                                {"fileId", "f2"},
                                {"recipient", b["userId"]},
                                {"sha256", kOtherSha},
                                {"source", "f1"}}));
}

TEST_F(BusinessTest, SignOutAndDisablingEndATokensLife) {
  const std::string ta = signUp("a@example.com")["token"], tb = signUp("b@example.com")["token"];
  // Logout makes the token invalid at once, so a second logout gets 401. Disabling a user through
  // the control API also ends that user's existing token.
  EXPECT_TRUE(expect(post("logout", Json::object(), ta), 200).empty());
  EXPECT_EQ(errorOf(post("logout", Json::object(), ta), 401), "unauthorized");
  user({{"email", "b@example.com"}, {"disabled", true}});
  EXPECT_EQ(errorOf(post("recipient", {{"email", "a@example.com"}}, tb), 401), "unauthorized");
}

TEST_F(BusinessTest, ControlMakesAndChangesUsersAndRegistersFiles) {
  // The control API takes the given fields as they are. The reply shows the defaults: activation
  // pending, disabled false, and passwordSet true because a password was supplied.
  Json made = user({{"email", "ctl@example.com"},
                    {"password", kPassword},
                    {"account", "Acct42"},
                    {"userId", "u-42"},
                    {"provisioning", "pending"}});
  EXPECT_EQ(made, (Json{{"email", "ctl@example.com"},
                        {"userId", "u-42"},
                        {"account", "Acct42"},
                        {"activation", "pending"},
                        {"disabled", false},
                        {"provisioning", "pending"},
                        {"passwordSet", true}}));
  Json login = expect(post("login", {{"email", "ctl@example.com"}, {"password", kPassword}}), 200);
  EXPECT_EQ(login["account"], "Acct42");
  // The control API can also change the activation and provisioning of an existing user.
  EXPECT_EQ(user({{"email", "ctl@example.com"}, {"activation", "verified"}, {"provisioning", "active"}})["activation"],
            "verified");

  // A user registered without a password signs up to set one.
  user({{"email", "nopw@example.com"}});
  // A user made without a password cannot sign in, even with an empty one. signUp then succeeds
  // because no password is set, unlike the 409 case for an address that has one.
  EXPECT_EQ(errorOf(post("login", {{"email", "nopw@example.com"}, {"password", ""}}), 401), "invalid_credentials");
  EXPECT_EQ(signUp("nopw@example.com")["activation"], "pending");

  // Each body breaks one control rule: no email, a non-alphanumeric or 51-character account, an
  // unknown provisioning value, a non-boolean disabled, an unknown member, changing an existing
  // user's account, or reusing another user's account.
  for (const Json& bad :
       {Json{{"password", kPassword}}, Json{{"email", "x@example.com"}, {"account", "a-b"}},
        Json{{"email", "x@example.com"}, {"account", std::string(51, 'a')}},
        Json{{"email", "x@example.com"}, {"provisioning", "done"}},
        Json{{"email", "x@example.com"}, {"disabled", "yes"}}, Json{{"email", "x@example.com"}, {"colour", "red"}},
        Json{{"email", "ctl@example.com"}, {"account", "Other"}},
        Json{{"email", "y@example.com"}, {"account", "Acct42"}}}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_THROW(user(bad), std::runtime_error);
  }
  EXPECT_THROW(services().control("GET", "codes?email=never@example.com"), std::runtime_error);

  // Registers f7 directly, with u-42 as both owner and recipient. The login token of that user can
  // then open it, and a body with only fileId is refused.
  services().control("POST", "files",
                     {{"owner", "u-42"}, {"fileId", "f7"}, {"recipient", made["userId"]}, {"sha256", kSha}});
  EXPECT_TRUE(expect(post("authorize", {{"fileId", "f7"}, {"sha256", kSha}}, login["token"]), 200).empty());
  EXPECT_THROW(services().control("POST", "files", {{"fileId", "f8"}}), std::runtime_error);

  // A reset forgets users, codes, tokens and files.
  services().reset();
  // After a reset, a token issued before it is unknown, and the files view holds empty lists.
  EXPECT_EQ(errorOf(post("recipient", {{"email", "ctl@example.com"}}, login["token"]), 401), "unauthorized");
  EXPECT_EQ(services().control("GET", "files"), (Json{{"publishes", Json::array()}, {"events", Json::array()}}));
}

TEST_F(BusinessTest, CloseEarlyEndsTheConnectionBeforeAnyReply) {
  // A close_early fault on the code path ends the connection before any reply. The client gets a
  // transport error and status 0, and the journal records status 0 together with the fault's kind.
  services().addFault({{"path", "/biz/production/code"}, {"kind", "close_early"}});
  HttpReply reply = post("code", {{"email", "a@example.com"}});
  EXPECT_NE(reply.result, CURLE_OK);
  EXPECT_EQ(reply.status, 0);
  Json entries = services().journal()["entries"];
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["status"], 0);
  EXPECT_EQ(entries[0]["fault"]["kind"], "close_early");
  // The next request is served.
  expect(post("code", {{"email", "a@example.com"}}), 200);
}

}  // namespace
}  // namespace kelvo_test
