// Two users in real windows, through the page only: Alice signs up, seals
// the sample, opens it again and shares it with Bob; Bob, a second program
// with his own home and session bus, is started with the container Alice
// made for him, signs up and opens it, and is refused Alice's own copy.
// Then Alice meets the back end's failures: a recipient copy that is not
// published, an open that is not confirmed, a damaged container, and a
// sign-in the back end ends. Both programs use the stand-in's business back
// end and one fake crypto service whose keys they share through a folder.
//
// Every state is shot into the artifacts' folder (build/test-artifacts/e2e,
// or ORBELIN_E2E_ARTIFACTS) under the scenario's name, and each step, with
// its file ids, SHA-256 values and time, is written to summary.txt there
// (scripts/run-orbelin prints it). The users' homes are removed with the
// run, so a step names a file in one as <home>/...
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "FakeWujApi.h"
#include "MacAppDelegate.h"
#include "OrbelinDriver.h"
#include "Vesk.h"
#include "kelvo_test/local_services_environment.h"

namespace orbelin::e2e {
namespace {

namespace fs = std::filesystem;
using kelvo_test::LocalServicesEnvironment;

const char* const kAlice = "alice@example.com";
const char* const kBob = "bob@example.com";
const char* const kPassword = "secret pass 1";
// What the second program is told: its container, Alice's own copy, the
// original, the shared key folder (empty: the real client API) and the
// screenshots' folder (one per line).
const char* const kSecondUser = "ORBELIN_E2E_SECOND_USER";

std::string g_subfolder;  // of the artifacts folder: the scenario's shots and summary

const char* const kNoRight = "当前账号没有打开或分享这份文件的权限。";

fs::path summaryFile() { return artifactsFolder() / g_subfolder / "summary.txt"; }

// What a step made, with each path in the program's HOME, which is gone
// once the run ends, written as <home>/...
std::string withoutHome(std::string detail) {
  const std::string home = fs::path(std::getenv("HOME")).string() + "/";
  for (std::size_t at = detail.find(home); at != std::string::npos; at = detail.find(home, at))
    detail.replace(at, home.size(), "<home>/");
  return detail;
}

// One line of the summary: the step, its time and what it made.
class Step {
 public:
  explicit Step(std::string name) : name_(std::move(name)), start_(std::chrono::steady_clock::now()) {}
  void done(const std::string& detail = "") {
    fs::create_directories(summaryFile().parent_path());
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
    std::ofstream(summaryFile(), std::ios::app)
        << name_ << "\t" << ms.count() << " ms\t" << withoutHome(detail) << "\n";
  }

 private:
  std::string name_;
  std::chrono::steady_clock::time_point start_;
};

std::string text(const json_t* object, const char* name) {
  const json_t* value = json_object_get(object, name);
  return json_is_string(value) ? json_string_value(value) : "<not a string>";
}

std::string contentOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The program's own logic against the stand-in's back end, with the fake
// crypto service keeping its keys in keyFolder, or with the client API
// library itself when keyFolder is empty.
OrbelinDriver::Options scenarioOptions(const std::string& name, const fs::path& keyFolder) {
  kelvo::LocalServices& services = LocalServicesEnvironment::services();
  OrbelinDriver::Options options = OrbelinDriver::optionsFor(name);
  useBackEnd(options.resources, services);
  fake::reset();
  fake::state().keyFolder = keyFolder;
  const WujApi* wuj = keyFolder.empty() ? &WujApi::exports() : &fake::api();
  options.delegate = [wuj](Ui& ui, MainThread& mainThread) {
    return std::make_unique<MacAppDelegate>(ui, mainThread, *wuj);
  };
  return options;
}

// The workflow's temporary folder holds nothing between steps.
void expectNoTemporaryFiles() {
  fs::path temporary = fs::path(g_get_user_data_dir()) / "Pellomir" / "tmp";
  EXPECT_TRUE(fs::is_directory(temporary));
  EXPECT_TRUE(fs::is_empty(temporary)) << temporary;
}

// Clicks the control id and waits for the reply it asked for; the reply.
Json::Ptr clickAndWait(OrbelinDriver& d, const std::string& id) {
  std::string before = d.eval("window.__e2e.replies.length");
  d.click(id);
  EXPECT_TRUE(d.waitForScript("window.__e2e.replies.length > " + before + " && document.body.dataset.busy === 'false'"))
      << "no reply to #" << id;
  return d.evalJson("window.__e2e.replies[window.__e2e.replies.length - 1]");
}

std::string workspaceMessage(OrbelinDriver& d) {
  Json::Ptr message = d.evalJson("[document.getElementById('workspaceMessage').textContent]");
  return json_string_value(json_array_get(message.get(), 0));
}

// The sign-in page as every way back to it leaves it: the sign-in tab, and
// no code or password in any form (the e-mail address may stay).
void expectNothingOfTheLastUser(OrbelinDriver& d) {
  EXPECT_EQ(d.eval("document.getElementById('signInView').dataset.mode"), "\"login\"");
  EXPECT_EQ(d.eval("Array.from(document.querySelectorAll('#code, input[type=password]'))"
                   ".filter(function (f) { return f.value !== ''; }).map(function (f) { return f.id; }).join(' ')"),
            "\"\"");
}

std::string fileRows(OrbelinDriver& d) { return d.eval("document.querySelectorAll('#fileList li').length"); }

// Signs up with the code the back end mailed and passes the crypto-service
// check: the workspace.
void signUp(OrbelinDriver& d, const std::string& mail) {
  kelvo::LocalServices& services = LocalServicesEnvironment::services();
  d.click("tabSignup");
  d.fill("mail", mail);
  clickAndWait(d, "sendCode");
  std::string code = services.control(
      "GET", "codes?email=" + mail.substr(0, mail.find('@')) + "%40" + mail.substr(mail.find('@') + 1))["code"];
  d.fill("code", code);
  d.fill("password", kPassword);
  d.fill("confirmPassword", kPassword);
  d.click("signupButton");
  ASSERT_TRUE(d.waitForView("workspace"));
  ASSERT_TRUE(d.waitUntilIdle());
}

// The data of a process reply that succeeded: the produced file's record,
// whose file exists.
Json::Ptr produced(const Json::Ptr& reply, fs::path& file) {
  EXPECT_TRUE(json_is_true(json_object_get(reply.get(), "ok"))) << text(reply.get(), "error");
  json_t* data = json_object_get(reply.get(), "data");
  file = fs::path(text(data, "folder")) / text(data, "name");
  EXPECT_TRUE(fs::is_regular_file(file)) << file;
  return Json::Ptr(json_incref(data));
}

std::string userIdOf(const std::string& mail) {
  return LocalServicesEnvironment::services().control("POST", "users", {{"email", mail}})["userId"];
}

// Waits for the child process pid; its exit status (-1 when it did not end).
int waitForChild(OrbelinDriver& d, GPid pid) {
  struct Exit {
    bool done = false;
    int status = -1;
  } exit;
  g_child_watch_add(
      pid,
      [](GPid child, gint raw, gpointer data) {
        auto* e = static_cast<Exit*>(data);
        e->status = g_spawn_check_wait_status(raw, nullptr) ? 0 : raw;
        e->done = true;
        g_spawn_close_pid(child);
      },
      &exit);
  EXPECT_TRUE(d.waitUntil([&] { return exit.done; }, std::chrono::minutes(5)));
  return exit.status;
}

// The scenario, its shots and summary in the artifacts' subfolder; the
// crypto service as scenarioOptions takes keyFolder.
void aliceSharesWithBob(const std::string& subfolder, const fs::path& keyFolder) {
  kelvo::LocalServices& services = LocalServicesEnvironment::services();
  // An instance of scripts/run-orbelin is fresh and holds its own user.
  if (!LocalServicesEnvironment::attached()) services.reset();
  std::error_code ignored;
  g_subfolder = subfolder;
  fs::remove_all(artifactsFolder() / g_subfolder, ignored);
  useArtifactsSubfolder(g_subfolder);
  OrbelinDriver::Options options = scenarioOptions(subfolder, keyFolder);
  const fs::path sample = options.resources / Ui::sampleResource;
  const std::string sampleHash = Vesk::sha256Hex(sample);
  // Bob's address is known to the back end before he signs up, so that he
  // can be named as a recipient.
  services.control("POST", "users", {{"email", kBob}});

  fs::path sealed, shared;
  OrbelinDriver driver(options);
  int status = driver.run([&](OrbelinDriver& d) {
    Step start("Alice: program started, sign-in shown");
    ASSERT_TRUE(d.waitForStart());
    d.snapshot("alice-signIn");
    start.done();

    Step signup("Alice: signed up, crypto service checked, workspace");
    signUp(d, kAlice);
    EXPECT_EQ(d.eval("document.getElementById('version').textContent.length > 0"), "true");
    d.snapshot("alice-workspace");
    signup.done("user " + userIdOf(kAlice));

    Step pickSample("Alice: sample file added");
    Json::Ptr sampleReply = clickAndWait(d, "sampleFile");
    std::string sampleId = text(json_object_get(sampleReply.get(), "data"), "id");
    EXPECT_EQ(fileRows(d), "1");
    d.snapshot("alice-sample");
    pickSample.done("sample sha256 " + sampleHash);

    Step seal("Alice: sample sealed");
    Json::Ptr record = produced(clickAndWait(d, "process-" + sampleId), sealed);
    EXPECT_EQ(sealed.parent_path().filename(), "我的密文");
    EXPECT_EQ(sealed.extension(), ".vesk");
    EXPECT_TRUE(json_is_true(json_object_get(record.get(), "encrypted")));
    EXPECT_EQ(text(record.get(), "kind"), "本人密文");
    std::string sealedId = text(record.get(), "id");
    expectNoTemporaryFiles();
    d.snapshot("alice-sealed");
    seal.done("file id " + sealed.stem().string() + ", container sha256 " + Vesk::sha256Hex(sealed));

    Step open("Alice: container opened");
    fs::path opened;
    produced(clickAndWait(d, "process-" + sealedId), opened);
    EXPECT_EQ(opened.parent_path().filename(), "已解密");
    EXPECT_EQ(opened.filename(), "Orbelin示例.txt");
    EXPECT_EQ(contentOf(opened), contentOf(sample));
    expectNoTemporaryFiles();
    d.snapshot("alice-opened");
    open.done("opened sha256 " + Vesk::sha256Hex(opened) +
              (Vesk::sha256Hex(opened) == sampleHash ? " (equal)" : " (DIFFERS)"));

    Step share("Alice: sample shared with Bob");
    d.fill("recipient-" + sampleId, kBob);
    Json::Ptr sharedRecord = produced(clickAndWait(d, "share-" + sampleId), shared);
    EXPECT_EQ(shared.parent_path().filename(), "分享给他人");
    EXPECT_EQ(text(sharedRecord.get(), "kind"), "收件人分享包");
    EXPECT_EQ(text(sharedRecord.get(), "recipient"), kBob);
    fs::path ownFolder = shared.parent_path() / "本人密文";
    ASSERT_TRUE(fs::is_directory(ownFolder));
    EXPECT_EQ(std::distance(fs::directory_iterator(ownFolder), fs::directory_iterator()), 1);
    expectNoTemporaryFiles();
    d.snapshot("alice-shared");
    share.done("file id " + shared.stem().string() + ", container sha256 " + Vesk::sha256Hex(shared));

    Step logout("Alice: signed out");
    d.click("logout");
    ASSERT_TRUE(d.waitForView("signIn"));
    ASSERT_TRUE(d.waitUntilIdle());
    EXPECT_EQ(fileRows(d), "0");
    expectNothingOfTheLastUser(d);
    d.snapshot("alice-signedOut");
    logout.done();

    // Bob: the same test program in the second user's part, with a home and
    // session bus of its own (else its launch would reach Alice's program),
    // attached to this stand-in through the environment.
    std::string told = shared.string() + "\n" + sealed.string() + "\n" + sample.string() + "\n" + keyFolder.string() +
                       "\n" + g_subfolder + "\n";
    setenv(kSecondUser, told.c_str(), 1);
    std::string self = fs::read_symlink("/proc/self/exe");
    const char* argv[] = {"dbus-run-session",
                          "--",
                          self.c_str(),
                          "--gtest_also_run_disabled_tests",
                          "--gtest_filter=TwoUsers.DISABLED_BobsProgram",
                          nullptr};
    GPid pid = 0;
    GError* error = nullptr;
    ASSERT_TRUE(g_spawn_async(nullptr, const_cast<char**>(argv), nullptr,
                              static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr,
                              nullptr, &pid, &error))
        << (error ? error->message : "");
    unsetenv(kSecondUser);
    EXPECT_EQ(waitForChild(d, pid), 0) << "Bob's program failed (its output is above)";

    // Alice again, and what the back end does wrong.
    Step again("Alice: signed in again");
    d.click("tabLogin");
    d.fill("mail", kAlice);
    d.fill("password", kPassword);
    d.click("loginButton");
    ASSERT_TRUE(d.waitForView("workspace"));
    ASSERT_TRUE(d.waitUntilIdle());
    again.done();

    const nlohmann::json failed = {{"status", 500}, {"body", {{"error", "unavailable"}}}};
    Step partial("Alice: recipient copy not published (share_partial)");
    services.addFault({{"path", "/biz/production/publish"}, {"kind", "status"}, {"params", failed}, {"skip", 1}});
    sampleReply = clickAndWait(d, "sampleFile");
    sampleId = text(json_object_get(sampleReply.get(), "data"), "id");
    d.fill("recipient-" + sampleId, kBob);
    Json::Ptr reply = clickAndWait(d, "share-" + sampleId);
    EXPECT_EQ(text(reply.get(), "code"), "share_partial");
    EXPECT_NE(workspaceMessage(d).find("分享未完成"), std::string::npos) << workspaceMessage(d);
    EXPECT_EQ(d.eval("document.body.dataset.view"), "\"workspace\"");
    services.clearFaults();
    expectNoTemporaryFiles();
    d.snapshot("alice-share-partial");
    partial.done(workspaceMessage(d));

    Step unconfirmed("Alice: opened, report refused (audit_unconfirmed)");
    services.addFault(
        {{"path", "/biz/production/report"}, {"kind", "status"}, {"params", failed}, {"when", {{"event", "opened"}}}});
    d.delegate().deliverIncoming(sealed);
    ASSERT_TRUE(d.waitForScript("window.__e2e.incoming.length === 1"));
    std::string incomingId = text(d.evalJson("window.__e2e.incoming[0]").get(), "id");
    reply = clickAndWait(d, "process-" + incomingId);
    EXPECT_EQ(text(reply.get(), "code"), "audit_unconfirmed");
    EXPECT_NE(workspaceMessage(d).find("审计回执未确认"), std::string::npos) << workspaceMessage(d);
    services.clearFaults();
    expectNoTemporaryFiles();
    d.snapshot("alice-audit-unconfirmed");
    unconfirmed.done(workspaceMessage(d));

    // A byte of the last data record's MAC flipped; the back end knows the
    // damaged container's hash, so only the container itself can refuse it.
    Step damaged("Alice: damaged container refused");
    std::string bytes = contentOf(sealed);
    bytes[bytes.size() - 50] ^= 0x01;
    fs::path broken = testFolder(subfolder) / "broken.vesk";
    std::ofstream(broken, std::ios::binary) << bytes;
    const std::string aliceId = userIdOf(kAlice);
    services.control("POST", "files",
                     {{"owner", aliceId},
                      {"fileId", sealed.stem().string()},
                      {"recipient", aliceId},
                      {"sha256", Vesk::sha256Hex(broken)}});
    d.delegate().deliverIncoming(broken);
    ASSERT_TRUE(d.waitForScript("window.__e2e.incoming.length === 2"));
    incomingId = text(d.evalJson("window.__e2e.incoming[1]").get(), "id");
    reply = clickAndWait(d, "process-" + incomingId);
    EXPECT_EQ(text(reply.get(), "error"), Vesk::FormatError::description);
    EXPECT_EQ(workspaceMessage(d), Vesk::FormatError::description);
    int failedEvents = 0;
    const nlohmann::json files = services.control("GET", "files");
    for (const nlohmann::json& event : files["events"]) {
      if (event.value("event", "") == "failed" && event.value("fileId", "") == sealed.stem().string()) ++failedEvents;
    }
    EXPECT_EQ(failedEvents, 1);
    expectNoTemporaryFiles();
    d.snapshot("alice-format-error");
    damaged.done("container sha256 " + Vesk::sha256Hex(broken) + ": " + workspaceMessage(d));

    Step ended("Alice: publish answered 401, back to sign-in");
    // What the page may hold by then: a code and a password change begun.
    d.fill("code", "123456");
    d.click("changePassword");
    d.fill("oldPassword", kPassword);
    d.fill("newPassword", "another pass 2");
    services.addFault({{"path", "/biz/production/publish"},
                       {"kind", "status"},
                       {"params", {{"status", 401}, {"body", {{"error", "unauthorized"}}}}}});
    d.click("process-" + sampleId);
    ASSERT_TRUE(d.waitForView("signIn"));
    ASSERT_TRUE(d.waitUntilIdle());
    services.clearFaults();
    expectNoTemporaryFiles();
    expectNothingOfTheLastUser(d);
    d.snapshot("alice-signIn-401");
    Json::Ptr message = d.evalJson("[document.getElementById('signInMessage').textContent]");
    ended.done(json_string_value(json_array_get(message.get(), 0)));
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(fake::state().overlaps.load(), 0);

  // No step names a file of the run's folder (Bob's home is in it too),
  // which is gone once the run ends; a saved file is named in <home>.
  const std::string runFolder = std::getenv("ORBELIN_E2E_ROOT");
  std::istringstream summary(contentOf(summaryFile()));
  int inHome = 0;
  for (std::string line; std::getline(summary, line);) {
    EXPECT_EQ(line.find(runFolder), std::string::npos) << line;
    if (line.find("<home>/") != std::string::npos) ++inHome;
  }
  EXPECT_GT(inHome, 0) << "no step names a file it saved";
}

TEST(TwoUsers, AliceSharesWithBobWhoOpensIt) {
  fs::path keyFolder = testFolder("two-users") / "keys";
  fs::create_directories(keyFolder);
  aliceSharesWithBob("two-users", keyFolder);
}

// The same through the whole stack: the client API library, the SAF
// library and its soft module, filled by and logged in to the stand-in's
// key services.
TEST(TwoUsers, OverTheWholeCryptoStack) { aliceSharesWithBob("two-users-stack", ""); }

// Bob's program, started by the scenario above (disabled on its own).
TEST(TwoUsers, DISABLED_BobsProgram) {
  const char* told = std::getenv(kSecondUser);
  ASSERT_NE(told, nullptr) << "run by TwoUsers.AliceSharesWithBobWhoOpensIt only";
  std::istringstream lines(told);
  std::string container, alicesCopy, original, keyFolder;
  std::getline(lines, container);
  std::getline(lines, alicesCopy);
  std::getline(lines, original);
  std::getline(lines, keyFolder);
  std::getline(lines, g_subfolder);
  ASSERT_TRUE(LocalServicesEnvironment::attached());
  useArtifactsSubfolder(g_subfolder);

  OrbelinDriver::Options options = scenarioOptions("bob", keyFolder);
  options.arguments = {container};
  OrbelinDriver driver(options);
  int status = driver.run([&](OrbelinDriver& d) {
    Step start("Bob: program started with his container");
    ASSERT_TRUE(d.waitForStart());
    d.snapshot("bob-signIn");
    start.done("file id " + fs::path(container).stem().string());

    Step signup("Bob: signed up, his container waiting in the list");
    signUp(d, kBob);
    ASSERT_TRUE(d.waitForScript("document.querySelectorAll('#fileList li').length === 1"));
    std::string id = text(d.evalJson("window.__e2e.incoming[0]").get(), "id");
    d.snapshot("bob-workspace");
    signup.done("user " + userIdOf(kBob));

    Step open("Bob: Alice's container opened");
    fs::path opened;
    produced(clickAndWait(d, "process-" + id), opened);
    EXPECT_EQ(opened.filename(), "Orbelin示例.txt");
    EXPECT_EQ(contentOf(opened), contentOf(original));
    expectNoTemporaryFiles();
    d.snapshot("bob-opened");
    open.done("opened sha256 " + Vesk::sha256Hex(opened) +
              (Vesk::sha256Hex(opened) == Vesk::sha256Hex(original) ? " (equal)" : " (DIFFERS)"));

    // Alice's own copy, chosen in the file chooser: the back end refuses.
    Step refused("Bob: Alice's own copy refused");
    std::string before = d.eval("window.__e2e.replies.length");
    d.click("pickFile");
    GtkFileChooser* panel = nullptr;
    ASSERT_TRUE(d.waitUntil([&] {
      GList* windows = gtk_window_list_toplevels();
      for (GList* w = windows; w; w = w->next) {
        if (GTK_IS_FILE_CHOOSER(w->data) && gtk_widget_get_mapped(GTK_WIDGET(w->data)))
          panel = GTK_FILE_CHOOSER(w->data);
      }
      g_list_free(windows);
      return panel != nullptr;
    }));
    gtk_file_chooser_set_filename(panel, alicesCopy.c_str());
    ASSERT_TRUE(d.waitUntil([&] {
      gchar* name = gtk_file_chooser_get_filename(panel);
      bool there = name && fs::path(name) == alicesCopy;
      g_free(name);
      return there;
    }));
    d.snapshotScreen("bob-chooser");
    gtk_dialog_response(GTK_DIALOG(panel), GTK_RESPONSE_ACCEPT);
    ASSERT_TRUE(
        d.waitForScript("window.__e2e.replies.length > " + before + " && document.body.dataset.busy === 'false'"));
    Json::Ptr picked = d.evalJson("window.__e2e.replies[window.__e2e.replies.length - 1].data");
    EXPECT_EQ(text(picked.get(), "name"), fs::path(alicesCopy).filename().string());
    Json::Ptr reply = clickAndWait(d, "process-" + text(picked.get(), "id"));
    EXPECT_EQ(text(reply.get(), "code"), "access_denied");
    EXPECT_EQ(workspaceMessage(d), kNoRight);
    expectNoTemporaryFiles();
    d.snapshot("bob-access-denied");
    refused.done(workspaceMessage(d));

    d.click("logout");
    ASSERT_TRUE(d.waitForView("signIn"));
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace orbelin::e2e
