// Both HTTP transports against the stand-in services over real HTTPS on
// 127.0.0.1, white-box, with the time-outs lowered to 1 s. Faults are set
// through the stand-in's control endpoints; every request made to the
// key-address and key services is checked against their header rules.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/saf_error.h"
#include "kelvo_test/local_services_environment.h"
#include "kelvo_test/service_paths.h"
#include "mox/common/util/json.h"
#include "network/net.h"
#include "network/scm_fill_transport.h"
#include "saf_test.h"
#include "tool/config.h"
#include "tool/json_text.h"
#include "tool/scm_fill.h"

namespace {

using Json = nlohmann::json;

using kelvo_test::kQdnsPath;
using kelvo_test::kSpmIdPath;
using kelvo_test::kScmAddPath;

// A request's outcome: the parsed reply, or the per-thread code.
struct Outcome {
  JsonPtr reply;
  uint32_t code = 0;
};

// A header of a journal entry, its name in any case; "" when absent.
std::string header(const Json &entry, const std::string &name) {
  for (const auto &[key, value] : entry["headers"].items()) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0 && value.is_string()) return value.get<std::string>();
  }
  return "";
}

// A port nothing listens on.
int closedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &length);
  close(fd);
  return ntohs(addr.sin_port);
}

class NetTest : public kelvo_test::LocalServicesTest {
 protected:
  void SetUp() override {
    LocalServicesTest::SetUp();
    saf_cfg = {};
    saf_cfg.debug = 1;
    saf_cfg.connect_timeout = 1;
    saf_cfg.timeout = 1;
    saf_cfg.trace_prefix = 16;
    setText(saf_cfg.log_prefix, (home() / "logs").string());
    ASSERT_TRUE(configLog());
    start_ = services().journal()["last"].get<uint64_t>();
  }

  void TearDown() override {
    // Every request to the services kept their header rules.
    for (const Json &entry : requests()) EXPECT_TRUE(entry["violation"].is_null()) << entry.dump();
    Net_setProxy("", "", "");
    saf_cfg = {};
    LocalServicesTest::TearDown();
  }

  template <size_t N>
  static void setText(char (&field)[N], const std::string &text) {
    std::snprintf(field, N, "%s", text.c_str());
  }

  // The journal's entries since the test began.
  Json requests() const { return services().journal(start_)["entries"]; }

  static std::string qdnsUrl() { return services().url("qdns") + kQdnsPath; }

  static void fault(const std::string &path, const std::string &kind, const Json &params = Json::object()) {
    services().addFault({{"path", path}, {"kind", kind}, {"params", params}});
  }

  static Outcome keyAddress(const std::string &url, bool post = true, const NetHeader *extra = nullptr) {
    NetTrace trace;
    EXPECT_TRUE(Net_newTrace(&trace));
    std::vector<NetHeader> headers = {{"traceId", trace.traceId}, {"spanId", trace.spanId}};
    if (extra != nullptr) headers.push_back(*extra);
    JsonPtr body(json_object());
    Json_addStr(body.get(), "spmId", "KS00000000000001");
    Json_addInt(body.get(), "type", 2);
    *_usr_err() = 0;
    json_t *reply = post ? Net_post(url.c_str(), body.get(), headers.data(), static_cast<uint32_t>(headers.size()))
                         : Net_get(url.c_str(), body.get(), headers.data(), static_cast<uint32_t>(headers.size()));
    return {JsonPtr(reply), Saf_lastError()};
  }

  static Outcome fill(int method, const std::string &url) {
    JsonPtr body(json_object());
    Json_addStr(body.get(), "appId", "app");
    *_usr_err() = 0;
    ScmFillLink link = ScmFill_link();
    json_t *reply = ScmFill_sendPack(&link, method, url.c_str(), method == kScmFillPost ? body.get() : nullptr);
    return {JsonPtr(reply), Saf_lastError()};
  }

  std::string logText() const {
    std::string all;
    for (const auto &entry : saftest::fs::directory_iterator(home() / "logs")) all += saftest::readFile(entry.path());
    return all;
  }

  uint64_t start_ = 0;
};

TEST_F(NetTest, KeyAddressRequestIsParsed) {
  Outcome out = keyAddress(qdnsUrl());
  ASSERT_TRUE(out.reply) << std::hex << out.code;
  EXPECT_EQ(Json_getInt(out.reply.get(), "code", 0), 200);
  Json sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["method"], "POST");
  EXPECT_EQ(Json::parse(sent[0]["body"].get<std::string>()), Json::parse(R"({"spmId":"KS00000000000001","type":2})"));
}

TEST_F(NetTest, RepliesAndFaults) {
  struct Case {
    const char *name;
    const char *kind;
    Json params;
    uint32_t code;  // 0: parsed
  } cases[] = {
      {"reply of 1023 bytes", "pad_to", {{"bytes", 1023}}, 0},
      {"reply of 1024 bytes", "pad_to", {{"bytes", 1024}}, SAF_ERR_NETWORK},
      {"slower than the time-out", "delay", {{"ms", 2000}}, SAF_ERR_NETWORK_TIMEOUT},
      {"200 with an empty body", "status", {{"status", 200}, {"body", ""}}, SAF_ERR_REPLY_UNPARSABLE},
      {"502 with a page", "status", {{"status", 502}, {"body", "<html>Bad Gateway</html>"}}, SAF_ERR_REPLY_UNPARSABLE},
      {"500 with an envelope", "status", {{"status", 500}, {"body", R"({"code":3001,"msg":"x","data":null})"}}, 0},
      {"cut reply", "truncate", Json::object(), SAF_ERR_NETWORK},
  };
  for (const Case &c : cases) {
    services().clearFaults();
    fault(kQdnsPath, c.kind, c.params);
    Outcome out = keyAddress(qdnsUrl());
    if (c.code == 0) {
      EXPECT_TRUE(out.reply) << c.name << std::hex << " " << out.code;
    } else {
      EXPECT_FALSE(out.reply) << c.name;
      EXPECT_EQ(out.code, c.code) << c.name;
    }
  }
}

TEST_F(NetTest, UnreachableOrUntrustedServers) {
  struct Case {
    const char *name;
    std::string url;
    uint32_t code;
  } cases[] = {
      {"closed port", "https://127.0.0.1:" + std::to_string(closedPort()) + kQdnsPath, SAF_ERR_NETWORK},
      {"another CA", services().url("otherca") + kQdnsPath, SAF_ERR_NETWORK},
      {"certificate of another host", services().url("wronghost") + kQdnsPath, SAF_ERR_NETWORK},
      {"server that never speaks", services().url("tarpit") + kQdnsPath, SAF_ERR_NETWORK_TIMEOUT},
  };
  for (const Case &c : cases) {
    Outcome out = keyAddress(c.url);
    EXPECT_FALSE(out.reply) << c.name;
    EXPECT_EQ(out.code, c.code) << c.name;
  }
}

TEST_F(NetTest, RefusedUrlsSendNothing) {
  std::string plain = qdnsUrl();
  plain.replace(0, 5, "http");
  std::string longUrl = services().url("qdns") + "/" + std::string(255, 'x');
  longUrl.resize(256);
  struct Case {
    const char *name;
    std::string url;
    bool post;
  } cases[] = {
      {"plain http POST", plain, true},
      {"plain http GET", plain, false},
      {"URL of 256 characters", longUrl, true},
  };
  for (const Case &c : cases) {
    Outcome out = keyAddress(c.url, c.post);
    EXPECT_FALSE(out.reply) << c.name;
    EXPECT_EQ(out.code, SAF_ERR_NETWORK) << c.name;
  }
  Outcome out = fill(kScmFillGet, "http://127.0.0.1:" + std::to_string(services().port("kms")) + kSpmIdPath);
  EXPECT_EQ(out.code, SAF_ERR_NETWORK);
  EXPECT_TRUE(requests().empty());
  EXPECT_NE(logText().find("plain http refused"), std::string::npos);
}

TEST_F(NetTest, ProxyTunnelsKeyServiceRequestsOnly) {
  const std::string proxy = services().url("proxy");
  ASSERT_TRUE(Net_setProxy(proxy.c_str(), "alice", "alice:pw-Secret-9"));
  // Refused: nothing of it is stored, the setting above stays whole.
  std::string longUrl(300, 'p');
  EXPECT_EQ(SAF_SetProxyServer(longUrl.c_str(), "bob", "bob:other"), SAF_ERR_INVALID_PARAM);
  EXPECT_EQ(SAF_SetProxyServer(proxy.c_str(), std::string(64, 'b').c_str(), "bob:other"), SAF_ERR_INVALID_PARAM);

  Outcome out = keyAddress(qdnsUrl());
  ASSERT_TRUE(out.reply) << std::hex << out.code;
  fault(kSpmIdPath, "status", {{"status", 200}, {"body", R"({"code":200,"data":{}})"}});
  scm_fill_ctx.timeout = 1;
  EXPECT_TRUE(fill(kScmFillGet, services().url("kms") + kSpmIdPath).reply);

  int connects = 0;
  for (const Json &entry : requests()) {
    if (entry["listener"] != "proxy") continue;
    ++connects;
    EXPECT_EQ(entry["method"], "CONNECT");
    EXPECT_EQ(entry["path"], "127.0.0.1:" + std::to_string(services().port("qdns"))) << entry.dump();
    EXPECT_EQ(header(entry, "Proxy-Authorization"), "Basic YWxpY2U6cHctU2VjcmV0LTk=")
        << "the user:password text of the setting";
  }
  EXPECT_EQ(connects, 1) << "the filling request went direct";
  scm_fill_ctx = {};
}

TEST_F(NetTest, SecretsNeverReachTheLog) {
  const std::string proxy = services().url("proxy");
  ASSERT_TRUE(Net_setProxy(proxy.c_str(), "alice", "alice:pw-Secret-9"));
  const NetHeader auth = {"Authorization", "auth-Secret-7"};
  struct Case {
    const char *name;
    std::string body;
    bool parsed;
  } cases[] = {
      {"envelope", R"({"code":200,"msg":"ok","data":{"accessToken":"tok-Secret-1","expire":7200}})", true},
      {"cut", R"({"code":200,"data":{"accessToken":"tok-Secret-2","exp)", false},
      {"no JSON", R"(accessToken: "tok-Secret-3" <html>)", false},
      {"a token in an array, then an escaped name", R"({"accessToken":[" "],"accessToke\u004e":"tok-Secret-4"})", true},
  };
  for (const Case &c : cases) {
    services().clearFaults();
    fault(kQdnsPath, "status", {{"status", 200}, {"body", c.body}});
    Outcome out = keyAddress(qdnsUrl(), true, &auth);
    EXPECT_EQ(static_cast<bool>(out.reply), c.parsed) << c.name;
    fault(kSpmIdPath, "status", {{"status", 200}, {"body", c.body}});
    scm_fill_ctx.timeout = 1;
    fill(kScmFillGet, services().url("kms") + kSpmIdPath);
  }
  std::string log = logText();
  EXPECT_NE(log.find("recv response"), std::string::npos) << "replies are logged, masked";
  for (const char *secret : {"Secret-1", "Secret-2", "Secret-3", "Secret-4", "auth-Secret-7", "pw-Secret-9"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
  scm_fill_ctx = {};
}

TEST_F(NetTest, TraceIdsAreNewForEveryRequest) {
  char trace[64];
  char span[17];
  ASSERT_TRUE(getTraceID(trace));
  ASSERT_TRUE(genUid(span));
  EXPECT_EQ(std::strlen(trace), 19u);
  EXPECT_EQ(std::strncmp(trace, "16-", 3), 0);
  EXPECT_EQ(std::strspn(trace + 3, "0123456789abcdef"), 16u);
  EXPECT_EQ(std::strspn(span, "0123456789abcdef"), 16u);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(keyAddress(qdnsUrl()).reply);
  // The stand-in flags a repeated id as a violation (checked at tear-down).
  EXPECT_EQ(requests().size(), 3u);
}

TEST_F(NetTest, FillingEnvelope) {
  scm_fill_ctx.timeout = 1;
  scm_fill_ctx.fill_len = 2048;
  struct Case {
    const char *name;
    const char *path;
    int method;
    Json params;
    uint32_t code;  // 0: returned
  } cases[] = {
      {"code 200", kSpmIdPath, kScmFillGet, {{"status", 200}, {"body", R"({"code":200,"data":{"spmId":"KS1"}})"}}, 0},
      {"code 200 to the POST", kScmAddPath, kScmFillPost, {{"status", 200}, {"body", R"({"code":200,"data":{}})"}}, 0},
      {"code as text", kSpmIdPath, kScmFillGet, {{"status", 200}, {"body", R"({"code":"200"})"}}, SAF_ERR_KEY_SERVICE},
      {"service code 3001",
       kSpmIdPath,
       kScmFillGet,
       {{"status", 200}, {"body", R"({"code":3001,"msg":"x"})"}},
       SAF_ERR_FILL_KEY_EXHAUSTED},
      {"no code", kSpmIdPath, kScmFillGet, {{"status", 200}, {"body", R"({"msg":"x"})"}}, SAF_ERR_REPLY_UNPARSABLE},
      {"no JSON", kSpmIdPath, kScmFillGet, {{"status", 502}, {"body", "<html/>"}}, SAF_ERR_REPLY_UNPARSABLE},
  };
  for (const Case &c : cases) {
    services().clearFaults();
    fault(c.path, "status", c.params);
    Outcome out = fill(c.method, services().url("kms") + c.path);
    if (c.code == 0) {
      EXPECT_TRUE(out.reply) << c.name << std::hex << " " << out.code;
    } else {
      EXPECT_FALSE(out.reply) << c.name;
      EXPECT_EQ(out.code, c.code) << c.name;
    }
  }
  for (const Json &entry : requests()) {
    EXPECT_EQ(header(entry, "traceId").rfind("16-", 0), 0u) << entry.dump();
    EXPECT_EQ(header(entry, "spanId").size(), 16u) << entry.dump();
    EXPECT_EQ(header(entry, "Content-Type"), "application/json;charset=UTF-8");
    EXPECT_EQ(header(entry, "User-Agent"), "libcurl-agent/1.0");
  }
  scm_fill_ctx = {};
}

}  // namespace
