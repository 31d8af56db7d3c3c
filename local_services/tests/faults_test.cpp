// The fault engine: each kind, and which request takes which rule.
#include <gtest/gtest.h>

#include <functional>

#include "https_client.h"
#include "kelvo_test/local_services_environment.h"

namespace kelvo_test {
namespace {

using Json = nlohmann::json;

// Helpers that send to the qdns key-address endpoint and build status rules aimed at it.
class FaultsTest : public LocalServicesTest {
 protected:
  static std::string keyAddressUrl() { return services().url("qdns") + kKeyAddressPath; }

  static HttpReply askKeyAddress(const std::string& body = R"({"spmId":"HW-0001"})") {
    return Https_post(keyAddressUrl(), body);
  }

  // The reply an unfaulted key-address request gets; tests compare it with the parsed body, so
  // spacing and member order do not matter.
  static Json normalReply() {
    return {{"code", 200}, {"msg", "success"}, {"data", {{"kmsUrl", services().url("kms")}, {"dataSource", "1"}}}};
  }

  // The status of each of `n` key-address requests.
  static std::vector<long> statuses(int n, const std::string& body = R"({"spmId":"HW-0001"})") {
    std::vector<long> out;
    for (int i = 0; i < n; i++) out.push_back(askKeyAddress(body).status);
    return out;
  }

  // update overwrites top-level members, so changes can add times, skip or when, or replace path,
  // kind or params; e.g. {"times", 2} keeps the 503 status and lets it apply twice.
  static Json statusRule(int status, const Json& changes = Json::object()) {
    Json rule = {{"path", kKeyAddressPath}, {"kind", "status"}, {"params", {{"status", status}}}};
    rule.update(changes);
    return rule;
  }
};

TEST_F(FaultsTest, StatusAnswersCannedRepliesOnAnyPath) {
  struct Case {
    const char* listener;
    const char* path;
    Json params;
    long status;
    std::string body;
  };
  // Rules are not cleared between cases, but each applies to one request by default, so each
  // request takes only its own case's rule. A JSON body is sent compactly with its keys sorted,
  // and the last case gets a canned reply on a path with no endpoint.
  const Case cases[] = {
      {"qdns", kKeyAddressPath, {{"status", 200}}, 200, ""},
      {"qdns",
       kKeyAddressPath,
       {{"status", 502}, {"body", "<html>Bad Gateway</html>"}, {"contentType", "text/html"}},
       502,
       "<html>Bad Gateway</html>"},
      {"kms",
       "/iam-auth/auth/firstRequest",
       {{"status", 500}, {"body", {{"code", 3001}, {"msg", "no fill left"}, {"data", nullptr}}}},
       500,
       R"({"code":3001,"data":null,"msg":"no fill left"})"},
      {"kms", "/nothing/here", {{"status", 200}, {"body", {{"code", 200}}}}, 200, R"({"code":200})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.dump());
    services().addFault({{"path", c.path}, {"kind", "status"}, {"params", c.params}});
    HttpReply reply = Https_post(services().url(c.listener) + c.path, R"({"spmId":"HW-0001"})");
    ASSERT_EQ(reply.result, CURLE_OK);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
  }
}

TEST_F(FaultsTest, CodeReplacesTheEnvelopesCode) {
  // The value replaces code as given, whatever its type: "200" stays a string and so differs from
  // the normal numeric 200.
  for (Json value : {Json(3001), Json("200"), Json(-1)}) {
    SCOPED_TRACE(value.dump());
    services().addFault({{"path", kKeyAddressPath}, {"kind", "code"}, {"params", {{"value", value}}}});
    Json expected = normalReply();
    expected["code"] = value;
    EXPECT_EQ(Json::parse(askKeyAddress().body), expected);
  }
}

TEST_F(FaultsTest, MemberKindsDropAndSetMembersOfTheReply) {
  struct Case {
    Json rule;
    std::function<void(Json&)> expect;  // turns the normal reply into the expected one
  };
  // Each path is dot-separated from the top of the reply; expect edits normalReply into the reply
  // the rule should produce.
  const Case cases[] = {
      {{{"kind", "drop_member"}, {"params", {{"path", "data.kmsUrl"}}}}, [](Json& r) { r["data"].erase("kmsUrl"); }},
      {{{"kind", "drop_member"}, {"params", {{"path", "msg"}}}}, [](Json& r) { r.erase("msg"); }},
      {{{"kind", "set_member"}, {"params", {{"path", "data.dataSource"}, {"value", 2}}}},
       [](Json& r) { r["data"]["dataSource"] = 2; }},
      {{{"kind", "set_member"}, {"params", {{"path", "data.extra"}, {"value", {{"a", nullptr}}}}}},
       [](Json& r) {
         r["data"]["extra"] = {{"a", nullptr}};
       }},
      // A path through a member that is missing or not an object changes nothing.
      {{{"kind", "set_member"}, {"params", {{"path", "nothing.here"}, {"value", 1}}}}, [](Json&) {}},
      {{{"kind", "set_member"}, {"params", {{"path", "msg.here"}, {"value", 1}}}}, [](Json&) {}},
      {{{"kind", "drop_member"}, {"params", {{"path", "data.nothing"}}}}, [](Json&) {}},
      // "plain." paths belong to the filling service's inner record.
      {{{"kind", "drop_member"}, {"params", {{"path", "plain.data"}}}}, [](Json&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule.dump());
    Json rule = c.rule;
    // Every case aims at the key-address endpoint, and its one-shot rule is taken by the request
    // below.
    rule["path"] = kKeyAddressPath;
    services().addFault(rule);
    Json expected = normalReply();
    c.expect(expected);
    EXPECT_EQ(Json::parse(askKeyAddress().body), expected);
  }
}

TEST_F(FaultsTest, RespellChangesTheTextNotTheValue) {
  services().addFault({{"path", kKeyAddressPath},
                       {"kind", "respell"},
                       {"params", {{"from", "\"kmsUrl\""}, {"to", "\"kms\\u0055rl\""}}}});
  HttpReply reply = askKeyAddress();
  EXPECT_NE(reply.body.find(R"("kms\u0055rl":)"), std::string::npos) << reply.body;
  EXPECT_EQ(Json::parse(reply.body), normalReply());

  // A rule for scmAdd's Plain leaves the reply as it is.
  services().addFault({{"path", kKeyAddressPath},
                       {"kind", "respell"},
                       {"params", {{"from", "\"kmsUrl\""}, {"to", "x"}, {"in", "plain"}}}});
  EXPECT_EQ(Json::parse(askKeyAddress().body), normalReply());

  // An empty from, a missing to and in set to body are each refused when the rule is added.
  for (const Json& params :
       {Json({{"from", ""}, {"to", "x"}}), Json({{"from", "a"}}), Json({{"from", "a"}, {"to", "b"}, {"in", "body"}})}) {
    SCOPED_TRACE(params.dump());
    EXPECT_THROW(services().addFault({{"path", "*"}, {"kind", "respell"}, {"params", params}}), std::runtime_error);
  }
}

TEST_F(FaultsTest, DelayHoldsTheReplyBackAndThenAnswers) {
  // A 3000 ms hold outlasts the 200 ms client timeout; the next rule's 100 ms hold is short enough
  // to answer normally.
  services().addFault({{"path", kKeyAddressPath}, {"kind", "delay"}, {"params", {{"ms", 3000}}}});
  HttpRequest request;
  request.url = keyAddressUrl();
  request.body = R"({"spmId":"HW-0001"})";
  request.headers = Https_clientHeaders();
  request.timeoutMs = 200;
  EXPECT_EQ(Https_send(request).result, CURLE_OPERATION_TIMEDOUT);

  services().addFault({{"path", kKeyAddressPath}, {"kind", "delay"}, {"params", {{"ms", 100}}}});
  HttpReply reply = askKeyAddress();
  ASSERT_EQ(reply.result, CURLE_OK);
  EXPECT_EQ(Json::parse(reply.body), normalReply());
}

TEST_F(FaultsTest, PadToFillsTheObjectWithSpacesToTheExactLength) {
  const std::string plain = askKeyAddress().body;
  // 1023, 1024 and one byte over the normal reply are tried; the body must be exactly that long,
  // still end in '}' and parse to the normal reply, so the spaces go inside the object.
  for (std::size_t bytes : {std::size_t(1023), std::size_t(1024), plain.size() + 1}) {
    SCOPED_TRACE(bytes);
    services().addFault({{"path", kKeyAddressPath}, {"kind", "pad_to"}, {"params", {{"bytes", bytes}}}});
    HttpReply reply = askKeyAddress();
    ASSERT_EQ(reply.body.size(), bytes);
    EXPECT_EQ(reply.body.back(), '}');
    EXPECT_EQ(Json::parse(reply.body), normalReply());
  }
  // A reply already longer than asked is left as it is.
  services().addFault({{"path", kKeyAddressPath}, {"kind", "pad_to"}, {"params", {{"bytes", 10}}}});
  EXPECT_EQ(askKeyAddress().body, plain);
}

TEST_F(FaultsTest, OversizeStreamsAChunkedBodyOfTheGivenSize) {
  // 5 MiB plus 7, i.e. 5,242,887 bytes; the body must still parse to the normal reply, and the
  // journal records the same length as replyLength.
  const std::size_t bytes = 5 * 1024 * 1024 + 7;
  services().addFault({{"path", kKeyAddressPath}, {"kind", "oversize"}, {"params", {{"bytes", bytes}}}});
  HttpReply reply = askKeyAddress();
  ASSERT_EQ(reply.result, CURLE_OK);
  ASSERT_EQ(reply.body.size(), bytes);
  EXPECT_EQ(Json::parse(reply.body), normalReply());
  Json entry = services().journal()["entries"].back();
  EXPECT_EQ(entry["replyLength"], bytes);
}

TEST_F(FaultsTest, TruncateSendsLessThanItAnnounces) {
  // Default params, send 0 and send 10: curl reports a partial file each time, and when send is
  // given the body holds exactly that many bytes.
  for (Json params : {Json::object(), Json{{"send", 0}}, Json{{"send", 10}}}) {
    SCOPED_TRACE(params.dump());
    services().addFault({{"path", kKeyAddressPath}, {"kind", "truncate"}, {"params", params}});
    HttpReply reply = askKeyAddress();
    EXPECT_EQ(reply.result, CURLE_PARTIAL_FILE);
    if (params.contains("send")) {
      EXPECT_EQ(reply.body.size(), params["send"].get<std::size_t>());
    }
  }
}

TEST_F(FaultsTest, TimesSkipAndWhenChooseTheRequestsARuleTakes) {
  struct Case {
    const char* name;
    Json rule;  // added to statusRule(503)
    std::vector<long> statuses;
  };
  // Tracing skip 1, times 2: the first request only spends the skip and gets 200, the next two
  // take the rule and get 503. A when value of "present" needs the member to exist, any other
  // value must equal it, and a member the body lacks never matches.
  const Case cases[] = {
      {"one by default", Json::object(), {503, 200, 200}},
      {"times 2", {{"times", 2}}, {503, 503, 200}},
      {"always", {{"times", -1}}, {503, 503, 503}},
      {"skip 1", {{"skip", 1}}, {200, 503, 200}},
      {"skip 1, times 2", {{"skip", 1}, {"times", 2}}, {200, 503, 503}},
      {"when present", {{"when", {{"spmId", "present"}}}, {"times", -1}}, {503, 503, 503}},
      {"when value", {{"when", {{"spmId", "HW-0002"}}}, {"times", -1}}, {200, 200, 200}},
      {"when absent member", {{"when", {{"account", "present"}}}}, {200, 200, 200}},
      {"other path", {{"path", "/somewhere/else"}}, {200, 200, 200}},
      {"every path", {{"path", "*"}}, {503, 200, 200}},
      {"other listener", {{"path", "*"}, {"listener", "kms"}}, {200, 200, 200}},
      {"this listener", {{"path", "*"}, {"listener", "qdns"}}, {503, 200, 200}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing first matters, since a times -1 rule from the previous case would otherwise still
    // answer.
    services().clearFaults();
    services().addFault(statusRule(503, c.rule));
    EXPECT_EQ(statuses(3), c.statuses);
  }
}

TEST_F(FaultsTest, WhenMatchesMembersOfTheBody) {
  services().addFault({{"path", kKeyAddressPath},
                       {"kind", "status"},
                       {"params", {{"status", 503}}},
                       {"times", -1},
                       {"when", {{"account", "alice"}, {"type", 2}}}});
  // Every member of when must match, here a string and a number; a body with another account or
  // without these members gets 200.
  EXPECT_EQ(statuses(1, R"({"account":"alice","appId":"app","type":2})"), std::vector<long>{503});
  EXPECT_EQ(statuses(1, R"({"account":"bob","appId":"app","type":2})"), std::vector<long>{200});
  EXPECT_EQ(statuses(1, R"({"spmId":"alice"})"), std::vector<long>{200});
  EXPECT_EQ(statuses(1, "not json"), std::vector<long>{400});  // refused by the endpoint, no rule
}

TEST_F(FaultsTest, RulesAreTriedInTheOrderAdded) {
  services().addFault(statusRule(501));
  services().addFault(statusRule(502));
  // 501 and 502 are one-shot: the first request takes the first rule, the second the next, the
  // third none.
  EXPECT_EQ(statuses(3), (std::vector<long>{501, 502, 200}));

  // A rule still skipping lets the request on to the rules after it.
  services().addFault(statusRule(503, {{"skip", 1}}));
  services().addFault(statusRule(504));
  // First request: the 503 rule only spends its skip, so 504 answers; second: 504 is used up and
  // 503 applies; third: 200.
  EXPECT_EQ(statuses(3), (std::vector<long>{504, 503, 200}));
}

TEST_F(FaultsTest, ControlListsAndRemovesRules) {
  // addFault returns the id by which the rule is listed and deleted.
  std::uint64_t first = services().addFault(statusRule(501, {{"times", -1}}));
  std::uint64_t second = services().addFault(statusRule(502));
  askKeyAddress();
  Json rules = services().control("GET", "fault")["rules"];
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0]["id"], first);
  // The always rule took the single request, so it shows applied 1 and the rule after it 0.
  EXPECT_EQ(rules[0]["applied"], 1);
  EXPECT_EQ(rules[0]["times"], -1);
  EXPECT_EQ(rules[1]["id"], second);
  EXPECT_EQ(rules[1]["applied"], 0);

  services().control("DELETE", "fault?id=" + std::to_string(first));
  // With the always rule gone, the one-shot 502 answers once and then no rule does.
  EXPECT_EQ(statuses(2), (std::vector<long>{502, 200}));
  // Deleting an id that is already gone is refused.
  EXPECT_THROW(services().control("DELETE", "fault?id=" + std::to_string(first)), std::runtime_error);

  services().addFault(statusRule(501));
  services().clearFaults();
  EXPECT_TRUE(services().control("GET", "fault")["rules"].empty());
  EXPECT_EQ(statuses(1), std::vector<long>{200});
}

TEST_F(FaultsTest, ControlIsNeverFaulted) {
  // A catch-all rule that never runs out; info and journal still succeed, so control requests are
  // not matched against rules.
  services().addFault({{"path", "*"}, {"kind", "status"}, {"params", {{"status", 500}}}, {"times", -1}});
  EXPECT_NO_THROW(services().info());
  EXPECT_NO_THROW(services().journal());
}

TEST_F(FaultsTest, RefusesMalformedRules) {
  // Each change turns a valid 503 rule into a malformed one, and addFault throws for every case.
  const std::pair<const char*, Json> cases[] = {
      {"unknown kind", {{"kind", "explode"}}},
      {"path without slash", {{"path", "kms/api"}}},
      {"path not text", {{"path", 1}}},
      {"times 0", {{"times", 0}}},
      {"times -2", {{"times", -2}}},
      {"times text", {{"times", "1"}}},
      {"skip -1", {{"skip", -1}}},
      {"when not object", {{"when", Json::array({"spmId"})}}},
      {"when empty", {{"when", Json::object()}}},
      {"params not object", {{"params", 503}}},
      {"status out of range", {{"params", {{"status", 99}}}}},
      {"status missing", {{"params", Json::object()}}},
      {"unknown member", {{"limit", 1}}},
      {"unknown listener", {{"listener", "nope"}}},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    EXPECT_THROW(services().addFault(statusRule(503, change)), std::runtime_error);
  }
  // Kind-specific checks: params each kind needs, their types, and member paths with an empty name
  // or a trailing dot.
  const std::pair<const char*, Json> kinds[] = {
      {"delay without ms", {{"kind", "delay"}, {"params", Json::object()}}},
      {"pad_to of 0 bytes", {{"kind", "pad_to"}, {"params", {{"bytes", 0}}}}},
      {"oversize without bytes", {{"kind", "oversize"}, {"params", Json::object()}}},
      {"code of an object", {{"kind", "code"}, {"params", {{"value", Json::object()}}}}},
      {"truncate send text", {{"kind", "truncate"}, {"params", {{"send", "5"}}}}},
      {"drop_member without path", {{"kind", "drop_member"}, {"params", Json::object()}}},
      {"drop_member path with an empty name", {{"kind", "drop_member"}, {"params", {{"path", "data..keyHash"}}}}},
      {"drop_member path ending in a dot", {{"kind", "drop_member"}, {"params", {{"path", "data."}}}}},
      {"set_member without value", {{"kind", "set_member"}, {"params", {{"path", "data.keyHash"}}}}},
      {"set_member path not text", {{"kind", "set_member"}, {"params", {{"path", 1}, {"value", 1}}}}},
  };
  for (const auto& [name, change] : kinds) {
    SCOPED_TRACE(name);
    EXPECT_THROW(services().addFault(statusRule(503, change)), std::runtime_error);
  }
  // A refused rule is not kept: after all these throws the list is empty.
  EXPECT_TRUE(services().control("GET", "fault")["rules"].empty());
}

}  // namespace
}  // namespace kelvo_test
