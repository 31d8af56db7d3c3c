// No password, PIN or token of the desktop program is left in freed memory:
// every block freed during a sign-in and the requests under it is searched
// by the sanitizer's free hook (kelvo_test/freed_secrets.h). Only the copies
// that the list of third-party copies names may hold a secret. A sign-in
// and a sealing through the workflow on the real stack (libWujApi,
// libKelvoSafApi, the soft module on a filled HOME), and the page's
// sign-in, password change and reset through the delegate. The sanitizer
// build only.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "BusinessClient.h"
#include "DelegateHarness.h"
#include "MacAppDelegate.h"
#include "VaultWorkflow.h"
#include "WujSession.h"
#include "kelvo/secret.h"
#include "kelvo_test/filled_homes.h"
#include "kelvo_test/freed_secrets.h"
#include "kelvo_test/local_services_environment.h"

namespace orbelin {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using kelvo_test::FilledHomes;
using kelvo_test::FreedHit;
using kelvo_test::FreedSecrets;

const char kEmail[] = "freed@example.com";
const char kAccount[] = "acctfreed";
// Markers: passwords longer than a string's inline buffer, and a PIN as
// long as the crypto service takes (15), which a string keeps inline, so
// that it is found in the block that holds the string.
const char kPassword[] = "Freed-secret-passw0rd-4c7e1a9b2d5f8a3c";
const char kNewPassword[] = "Freed-secret-passw0rd-9e2b6d1f4a7c3e8b";
const char kResetPassword[] = "Freed-secret-passw0rd-1f5a8c3e6b9d2f7a";
const char kPin[] = "Pin5e7a9c2b4d6f";
// The bearer tokens of the business back end and the key service's access
// tokens, learnt from the stand-in's journal afterwards.
const kelvo_test::TokenShape kBearer{"bearer token", 'b', 48};
const kelvo_test::TokenShape kAccessToken{"access token", 't', 48};

std::vector<kelvo_test::Secret> watched() {
  return {{"password", kPassword}, {"new password", kNewPassword}, {"reset password", kResetPassword}, {"pin", kPin}};
}

// The crypto-service settings a sign-in gives (for the template's fill).
WujSession::Settings settingsOf(const kelvo::LocalServices& services) {
  const Json config = services.control("GET", "config");
  return {{"qdnsUrl", services.url("qdns")}, {"appId", config["appId"]}, {"authCode", services.info()["authCode"]}};
}

TEST(FilledHomes, Make) {
  FilledHomes::clear();
  kelvo_test::LocalServicesEnvironment::services().reset();
  setenv("HOME", FilledHomes::templateHome(kAccount).c_str(), 1);
  try {
    WujSession::init(kAccount, settingsOf(kelvo_test::LocalServicesEnvironment::services()))->close();
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  FilledHomes::saveDevices(kelvo_test::LocalServicesEnvironment::services());
}

// Keeps the compiler from dropping a copy that nothing reads.
void keep(const void* copy) { asm volatile("" : : "r"(copy) : "memory"); }

// A copy freed unwiped on purpose: the hook must see it as ours.
__attribute__((noinline)) void unwipedCopy(const char* secret) {
  std::string copy(secret);
  keep(copy.data());
}

// A page message made in a buffer that never grows and is wiped when it
// goes, so that the test itself frees no copy of a password.
class Message {
 public:
  explicit Message(std::initializer_list<std::string_view> parts) {
    text_.reserve(1024);
    for (std::string_view part : parts) text_.append(part);
  }
  ~Message() { kelvo::wipe(text_); }
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

class FreedSecretsTest : public kelvo_test::LocalServicesTest {
 protected:
  void SetUp() override {
    LocalServicesTest::SetUp();
    FilledHomes::importDevices(services());
    services().config({{"pin", kPin}});
    services().control("POST", "users",
                       {{"email", kEmail}, {"password", kPassword}, {"account", kAccount}, {"activation", "verified"}});
    since_ = services().journal()["last"].get<std::uint64_t>();
  }

  // The tokens the stand-in was sent since SetUp (the journal's
  // Authorization headers).
  std::set<std::string> tokensSent() const {
    std::set<std::string> tokens;
    const Json journal = services().journal(since_);
    for (const Json& entry : journal["entries"]) {
      if (!entry["headers"].contains("Authorization")) continue;
      std::string value = entry["headers"]["Authorization"];
      tokens.insert(value.rfind("Bearer ", 0) == 0 ? value.substr(7) : value);
    }
    return tokens;
  }

  // Fails for every copy of ours of a watched secret or of a token sent,
  // and prints the third-party ones; expects the deliberate copy.
  void expectNoCopyOfOurs(const std::vector<FreedHit>& hits, const std::set<std::string>& tokens) {
    std::vector<FreedHit> secrets;
    for (const FreedHit& hit : hits) {
      bool token = hit.label == kBearer.label || hit.label == kAccessToken.label;
      if (token ? tokens.count(hit.text) != 0 : !hit.calledFrom("unwipedCopy")) secrets.push_back(hit);
    }
    std::cout << "Copies of secrets freed:\n" << kelvo_test::describeAll(secrets);
    EXPECT_TRUE(kelvo_test::oursOnly(secrets).empty()) << kelvo_test::describeAll(kelvo_test::oursOnly(secrets));
    size_t deliberate = 0;
    for (const FreedHit& hit : hits) deliberate += hit.ours() && hit.calledFrom("unwipedCopy");
    EXPECT_EQ(deliberate, 1u) << "the hook did not see the deliberate copy";
    EXPECT_EQ(FreedSecrets::lost(), 0u);
  }

  std::unique_ptr<BusinessClient> client() const {
    return std::make_unique<BusinessClient>(services().url("biz") + "/biz/production/",
                                            services().control("GET", "config")["appId"].get<std::string>(),
                                            services().url("qdns"));
  }

  std::uint64_t since_ = 0;
};

TEST_F(FreedSecretsTest, ASignInAndASealingOnTheStackLeaveSecretsOnlyInThirdPartyCopies) {
  FilledHomes::restore(kAccount, home());
  const fs::path temp = home() / "state" / "tmp";
  fs::create_directories(temp);
  ::chmod(temp.c_str(), 0700);
  const fs::path input = home() / "plain.txt";
  kelvo_test::writeFile(input, std::string(4096, 'p'));
  std::unique_ptr<BusinessClient> api = client();
  VaultWorkflow workflow(*api, VaultWorkflow::hostPlatformTag, temp);
  const std::string email(kEmail);
  std::string password(kPassword);
  kelvo::WipeOnExit<std::string> wipePassword(password);
  std::string failure;
  // The sign-in's reply padded to arrive in several pieces: the body grows
  // while it holds the token.
  services().addFault({{"path", "/biz/production/login"}, {"kind", "pad_to"}, {"params", {{"bytes", 60000}}}});

  FreedSecrets watch(watched(), {kBearer, kAccessToken});
  try {
    api->login(email, password, std::nullopt, std::nullopt);
    workflow.run("encrypt", input, home() / "out", std::nullopt);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  unwipedCopy(kPassword);
  std::vector<FreedHit> hits = watch.stop();

  ASSERT_EQ(failure, "");
  std::set<std::string> tokens = tokensSent();
  EXPECT_EQ(tokens.size(), 2u) << "a bearer token and an access token";
  expectNoCopyOfOurs(hits, tokens);
  api->logout();
}

TEST_F(FreedSecretsTest, ThePagesSignInPasswordChangeAndResetLeaveSecretsOnlyInThirdPartyCopies) {
  FakeUi ui = standInUi(home(), services());
  ManualMainThread main;
  auto delegate = std::make_unique<MacAppDelegate>(ui, main);
  delegate->prepareDirectories();
  // Sends one message and runs the main thread until its reply.
  auto answer = [&](const Message& message) {
    size_t before = ui.scripts.size();
    delegate->userContentController(message.text());
    main.runPending();
    while (ui.scripts.size() == before && main.waitForPost()) main.runPending();
    return ui.scripts.size() > before ? replyOf(ui.scripts.back()) : Json();
  };
  const Message login({R"({"id":1,"action":"login","mail":")", kEmail, R"(","password":")", kPassword, R"("})"});
  const Message change({R"({"id":2,"action":"changePassword","oldPassword":")", kPassword, R"(","password":")",
                        kNewPassword, R"(","confirmPassword":")", kNewPassword, R"("})"});
  const Message code({R"({"id":3,"action":"code","mail":")", kEmail, R"(","purpose":"reset"})"});
  std::optional<Message> reset;

  Json replies[4];
  FreedSecrets watch(watched(), {kBearer, kAccessToken});
  replies[0] = answer(login);
  replies[1] = answer(change);
  replies[2] = answer(code);
  const std::string mailed = services().control("GET", std::string("codes?email=") + kEmail)["code"];
  reset.emplace(std::initializer_list<std::string_view>{R"({"id":4,"action":"reset","mail":")", kEmail, R"(","code":")",
                                                        mailed, R"(","password":")", kResetPassword,
                                                        R"(","confirmPassword":")", kResetPassword, R"("})"});
  replies[3] = answer(*reset);
  unwipedCopy(kPassword);
  std::vector<FreedHit> hits = watch.stop();

  for (const Json& reply : replies) EXPECT_EQ(reply["ok"], true) << reply;
  expectNoCopyOfOurs(hits, tokensSent());
  delegate.reset();
}

}  // namespace
}  // namespace orbelin
