// The journal: what it records of each request, and reset.
#include <gtest/gtest.h>

#include <saf_settings.h>

#include "https_client.h"
#include "kelvo_test/oracle.h"
#include "kelvo_test/local_services_environment.h"

namespace kelvo_test {
namespace {

using Json = nlohmann::json;

// Uses LocalServicesTest directly, with the plain client, so each request is journaled exactly as
// it was sent.
class JournalTest : public LocalServicesTest {};

TEST_F(JournalTest, RecordsEachRequestWithWhatWasAnswered) {
  HttpRequest request;
  // The query carries an encoded &, which the journal must keep raw.
  request.url = services().url("qdns") + kKeyAddressPath + "?appId=a%26b&account=x";
  request.body = R"({"spmId":"HW-0001"})";
  request.headers = Https_clientHeaders();
  request.headers.push_back("Authorization: t0123");
  HttpReply reply = Https_send(request);
  ASSERT_EQ(reply.status, 200);

  Json journal = services().journal();
  ASSERT_EQ(journal["entries"].size(), 1u);
  Json entry = journal["entries"][0];
  // The sole entry's seq equals the journal's last, so last is the seq of the newest entry.
  EXPECT_EQ(entry["seq"], journal["last"]);
  EXPECT_EQ(entry["listener"], "qdns");
  EXPECT_EQ(entry["method"], "POST");
  EXPECT_EQ(entry["path"], kKeyAddressPath);
  EXPECT_EQ(entry["query"], "appId=a%26b&account=x");
  EXPECT_EQ(entry["body"], request.body);
  EXPECT_EQ(entry["bodyLength"], request.body.size());
  EXPECT_EQ(entry["status"], 200);
  EXPECT_EQ(entry["replyLength"], reply.body.size());
  EXPECT_TRUE(entry["violation"].is_null());
  EXPECT_TRUE(entry["fault"].is_null());
  for (const std::string& line : request.headers) {
    std::size_t colon = line.find(':');
    // The value starts two characters after the colon, which assumes one space after it, as
    // Https_clientHeaders writes.
    EXPECT_EQ(entry["headers"][line.substr(0, colon)], line.substr(colon + 2)) << line;
  }
  // Only headers the client sent appear, and no server variables such as REMOTE_ADDR.
  EXPECT_FALSE(entry["headers"].contains("REMOTE_ADDR"));
}

TEST_F(JournalTest, NamesTheFaultRuleARequestTook) {
  // addFault returns the rule's id, which the journal entry then names together with the kind.
  std::uint64_t id = services().addFault({{"path", kKeyAddressPath}, {"kind", "code"}, {"params", {{"value", 3001}}}});
  Https_post(services().url("qdns") + kKeyAddressPath, R"({"spmId":"HW-0001"})");
  EXPECT_EQ(services().journal()["entries"].back()["fault"], (Json{{"id", id}, {"kind", "code"}}));
}

TEST_F(JournalTest, KeepsTheFirst64KiBOfABody) {
  // The body is over 70000 bytes; the entry keeps the first 65536 of them while bodyLength gives
  // the full size.
  const std::string body = R"({"spmId":")" + std::string(70000, 'x') + R"("})";
  Https_post(services().url("qdns") + kKeyAddressPath, body);
  Json entry = services().journal()["entries"].back();
  EXPECT_EQ(entry["body"], body.substr(0, 65536));
  EXPECT_EQ(entry["bodyLength"], body.size());
}

TEST_F(JournalTest, ShowsBodiesThatAreNotUtf8) {
  // A cut through a two-byte character at the 64 KiB mark, and bytes that
  // are no UTF-8 at all: the journal still answers, with the bytes replaced.
  for (const std::string& body : {std::string(65535, 'x') + "\xc3\xa9", std::string("\xff\xfe{")}) {
    Https_post(services().url("qdns") + kKeyAddressPath, body);
    Json entry = services().journal()["entries"].back();
    EXPECT_EQ(entry["bodyLength"], body.size());
    // The UTF-8 bytes of the replacement character must appear in place of the bytes that cannot
    // be shown.
    EXPECT_NE(entry["body"].get<std::string>().find("\xef\xbf\xbd"), std::string::npos);
  }
}

TEST_F(JournalTest, KeepsRepeatedHeadersAsAList) {
  HttpRequest request;
  request.url = services().url("kms") + "/somewhere";
  request.headers = {"X-Twice: one", "X-Twice: two"};
  Https_send(request);
  // Repeated headers become one list, in the order they were sent.
  EXPECT_EQ(services().journal()["entries"].back()["headers"]["X-Twice"], (Json{"one", "two"}));
}

TEST_F(JournalTest, SinceGivesOnlyLaterEntries) {
  const std::string url = services().url("qdns") + kKeyAddressPath;
  Https_post(url, R"({"spmId":"A"})");
  std::uint64_t mark = services().journal()["last"];
  Https_post(url, R"({"spmId":"B"})");
  Https_post(url, R"({"spmId":"C"})");
  // journal(mark) gives only entries whose seq is greater than mark, and last moves on by one for
  // each request.
  Json later = services().journal(mark);
  ASSERT_EQ(later["entries"].size(), 2u);
  EXPECT_EQ(later["entries"][0]["body"], R"({"spmId":"B"})");
  EXPECT_EQ(later["entries"][1]["body"], R"({"spmId":"C"})");
  EXPECT_EQ(later["last"], mark + 2);
  // A since value that is not a number makes the control call throw.
  EXPECT_THROW(services().control("GET", "journal?since=x"), std::runtime_error);
}

TEST_F(JournalTest, ResetEmptiesJournalRulesAndSettings) {
  const std::string url = services().url("qdns") + kKeyAddressPath;
  Https_post(url, R"({"spmId":"A"})");
  services().addFault({{"path", "*"}, {"kind", "status"}, {"params", {{"status", 500}}}});
  // The configuration expected right after start and again after reset.
  const Json start = {{"kmsUrl", services().url("kms")},
                      {"dataSource", "1"},
                      {"strict", true},
                      {"appId", "OrbelinLocal"},
                      {"pin", ""},
                      {"expire", 7200},
                      {"wrap", "sm4-ecb"},
                      {"systemId", 1001},
                      {"kmsInfo", {{"kmsId", "kms-local-01"}, {"kmsName", "本地测试密服"}, {"regionCode", "110000"}}},
                      {"calMacIv", oracle::toHex(oracle::fromHex(KELVO_CALMAC_IV_HEX))}};
  EXPECT_EQ(services().control("GET", "config"), start);
  // Every setting is changed, systemId even to null and kmsInfo to a number, so the check after
  // reset shows that each one is restored.
  services().config({{"dataSource", "2"},
                     {"strict", false},
                     {"appId", "Other"},
                     {"pin", "12345678"},
                     {"expire", 1},
                     {"wrap", "xor"},
                     {"systemId", nullptr},
                     {"kmsInfo", 3},
                     {"calMacIv", std::string(32, '0')}});
  std::uint64_t before = services().journal()["last"];

  // Reset empties the journal, the fault rules and the settings.
  services().reset();
  EXPECT_TRUE(services().journal()["entries"].empty());
  EXPECT_TRUE(services().control("GET", "fault")["rules"].empty());
  EXPECT_EQ(services().control("GET", "config"), start);

  // Numbering goes on, so an entry is never mistaken for one from before.
  Https_post(url, R"({"spmId":"B"})");
  Json entries = services().journal()["entries"];
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_GT(entries[0]["seq"], before);
}

// Control calls must leave the journal empty.
TEST_F(JournalTest, ControlRequestsAreNotRecorded) {
  services().info();
  services().control("GET", "config");
  EXPECT_TRUE(services().journal()["entries"].empty());
}

TEST_F(JournalTest, CountsRequestsPerPathUntilReset) {
  const std::string qdns = services().url("qdns") + kKeyAddressPath;
  for (int i = 0; i < 3; i++) Https_post(qdns, R"({"spmId":"HW-0001"})");
  Https_post(services().url("kms") + "/iam-auth/auth/firstRequest", "{}");
  services().info();  // control calls are not counted
  // Counters are keyed by path and count only service requests; the whole object is compared, so
  // no other path may appear.
  EXPECT_EQ(services().control("GET", "counters"), (Json{{"/iam-auth/auth/firstRequest", 1}, {kKeyAddressPath, 3}}));

  services().reset();
  EXPECT_EQ(services().control("GET", "counters"), Json::object());
}

}  // namespace
}  // namespace kelvo_test
