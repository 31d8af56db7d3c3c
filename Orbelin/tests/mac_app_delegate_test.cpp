// The program's logic as the page meets it, without a display: a fake Ui
// records every script, the main thread's queue runs when the test runs it,
// and the back-end client talks to the stand-in's business back end over
// HTTPS, with the fake client API as the crypto service. Back-end bodies
// are read from the stand-in's journal.
#include "MacAppDelegate.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>

#include "DelegateHarness.h"
#include "FakeWujApi.h"
#include "PageScripts.h"
#include "kelvo_test/local_services_environment.h"

namespace orbelin {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// The one password given to every user these tests create in the local services and sent at
// sign-in; the wrong-password cases use other texts.
const char* const kPassword = "secret123";
const char* const kAlice = "alice@example.com";
const char* const kBob = "bob@example.com";
// Error texts the replies must carry word for word. kGone answers any file id the file map cannot
// resolve to an existing file: never registered, dropped at logout, or registered but deleted
// since.
const std::string kGone = "文件已移动或删除，请重新选择。";
// The saveFolder refusal for a relative or blank path, and for a directory member that is absent
// or not a string.
const std::string kInvalidDir = "请填写本机文件夹的完整路径，或使用“选择文件夹”。";
// Given when a folder path is not UTF-8 and would have to go to the page, whether from the folder
// panel or as the output folder at init.
const std::string kUnprintable = "无法处理该文件名。";
// The process refusal, with code session_expired, both before any sign-in and after signing in a
// user whose activation is still pending.
const std::string kNotSignedIn = "请先登录并完成量子安全服务检测。";

// One back-end request as the stand-in received it.
struct Call {
  // The request path with the "/biz/production/" prefix cut off, so "/biz/production/login" is
  // kept as "login".
  std::string endpoint;
  // Parsed from the journal's text, so comparing bodies compares JSON values rather than spellings
  // or member order.
  Json body;
  // Both endpoint and body must match, so an expected list of calls fixes their order and count as
  // well.
  bool operator==(const Call&) const = default;
};

// Lets gtest print a Call in failure messages as its endpoint, then its body as compact JSON.
std::ostream& operator<<(std::ostream& out, const Call& call) {
  return out << call.endpoint << " " << call.body.dump();
}

// Each test gets a fresh home folder and local services from LocalServicesTest. The fixture owns
// the recording Ui, the hand-run main thread and the delegate, and builds requests whose ids rise
// from 1.
class MacAppDelegateTest : public kelvo_test::LocalServicesTest {
 protected:
  void SetUp() override {
    // Runs first, because home() and services() below need the base class's set-up.
    LocalServicesTest::SetUp();
    // Clears the fake crypto API's counters, hooks and return codes so nothing set by an earlier
    // test carries over.
    fake::reset();
    root_ = home();
    ui_ = standInUi(root_, services());
    // Five bytes, so a picked record of this file reports size 5, and decrypting its container
    // gives "hello" back.
    kelvo_test::writeFile(root_ / "plain.txt", "hello");
    // Saved before start(), because prepareDirectories changes the working directory and TearDown
    // must put it back.
    previous_ = fs::current_path();
    delegate_ = start(ui_, main_);
  }

  void TearDown() override {
    // The delegate goes first, so nothing it started still runs while the directory is restored
    // and the services are torn down.
    delegate_.reset();
    fs::current_path(previous_);
    // The fake crypto API's overlap counter must still read zero once the delegate has gone.
    EXPECT_EQ(fake::state().overlaps.load(), 0);
    LocalServicesTest::TearDown();
  }

  // The delegate as launch leaves it: created, its folders prepared.
  static std::unique_ptr<MacAppDelegate> start(FakeUi& ui, ManualMainThread& main) {
    auto delegate = std::make_unique<MacAppDelegate>(ui, main, fake::api());
    // Makes the program's folders, clears old temporaries and changes into the state folder, as
    // FoldersArePreparedAtStartUp checks.
    delegate->prepareDirectories();
    return delegate;
  }

  // Posts message and returns the scripts it caused at once.
  std::vector<std::string> send(const std::string& message) {
    // Taking the count before the call lets only the scripts this message caused be returned, not
    // earlier ones.
    size_t before = ui_.scripts.size();
    // The page's message entry point. Main-thread actions write their script inside this call;
    // worker actions write theirs later, through the main thread's queue.
    delegate_->userContentController(message);
    return {ui_.scripts.begin() + static_cast<std::ptrdiff_t>(before), ui_.scripts.end()};
  }

  Json request(const std::string& action, Json members = Json::object()) {
    // Overwrites any id in members. Each request gets a new id, and lastId_ always names the
    // newest; the first one in a test is 1.
    members["id"] = ++lastId_;
    members["action"] = action;
    return members;
  }

  // The reply given at once, on the main thread.
  Json now(const std::string& action, const Json& members = Json::object()) {
    std::vector<std::string> scripts = send(request(action, members).dump());
    // Exactly one script means the action was answered on the main thread, inside the send.
    EXPECT_EQ(scripts.size(), 1u) << action;
    // With no script a null Json comes back, so the caller's checks fail instead of reading past
    // an empty vector.
    return scripts.empty() ? Json() : replyOf(scripts.back());
  }

  // Runs the main thread's queue until the next script arrives.
  Json nextReply() {
    size_t before = ui_.scripts.size();
    // Already queued work runs first. After that, the loop waits for further posts and stops when
    // a script arrives or waitForPost returns false.
    main_.runPending();
    while (ui_.scripts.size() == before && main_.waitForPost()) main_.runPending();
    // Exactly one new script: a second one would mean the action answered twice.
    EXPECT_EQ(ui_.scripts.size(), before + 1);
    return ui_.scripts.size() > before ? replyOf(ui_.scripts.back()) : Json();
  }

  // The reply of a worker action: nothing at once, then one reply.
  Json later(const std::string& action, const Json& members = Json::object()) {
    // An immediate script would show the action ran on the main thread rather than on the worker.
    EXPECT_TRUE(send(request(action, members).dump()).empty()) << action << " answered at once";
    return nextReply();
  }

  // A user of the back end, signed in through the page.
  Json signIn(const std::string& email, const std::string& activation = "verified") {
    // Creates the user directly in the back end; "verified" makes the sign-in reply ready, while
    // "pending" leaves the crypto-service check to run.
    services().control("POST", "users", {{"email", email}, {"password", kPassword}, {"activation", activation}});
    Json reply = later("login", {{"mail", email}, {"password", kPassword}});
    EXPECT_EQ(reply["ok"], true) << reply;
    return reply;
  }

  // The record of a file chosen in the open panel.
  Json pick(const fs::path& file) {
    // The panel opens with no reply yet. answerPanel then writes the reply at once, so the last
    // script is taken without running the queue.
    EXPECT_TRUE(send(request("pick").dump()).empty());
    ui_.answerPanel(file);
    Json reply = replyOf(ui_.scripts.back());
    EXPECT_EQ(reply["ok"], true) << reply;
    // The record that process and reveal take: id, name, size, encrypted and folder.
    return reply["data"];
  }

  Json process(const Json& record, const std::string& mode, const std::string& recipient = "") {
    Json members{{"fileId", record["id"]}, {"mode", mode}};
    // An empty recipient leaves the member out, which is how the "no recipient" refusal is
    // reached.
    if (!recipient.empty()) members["recipient"] = recipient;
    return later("process", members);
  }

  // The number of the journal's newest entry; calls made after it are read back with callsSince.
  static std::uint64_t mark() { return services().journal()["last"]; }

  // The business back end's requests since `since`, in order.
  static std::vector<Call> callsSince(std::uint64_t since) {
    std::vector<Call> calls;
    const Json journal = services().journal(since);
    for (const Json& entry : journal["entries"]) {
      // The journal also holds other listeners; only the business back end's requests count here.
      if (entry["listener"] != "biz") continue;
      // The cut is the prefix's length, 16 characters, taken on trust that each biz path starts
      // with it.
      calls.push_back({entry["path"].get<std::string>().substr(std::string("/biz/production/").size()),
                       Json::parse(entry["body"].get<std::string>())});
    }
    return calls;
  }

  fs::path documents() const { return root_ / "Documents" / "Orbelin"; }
  fs::path stateDir() const { return root_ / "data" / "Pellomir"; }

  static std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code error;
    // The error_code form yields an empty set for a missing folder instead of throwing.
    for (const auto& entry : fs::directory_iterator(folder, error)) names.insert(entry.path().filename());
    return names;
  }

  fs::path root_;
  fs::path previous_;
  FakeUi ui_;
  ManualMainThread main_;
  std::unique_ptr<MacAppDelegate> delegate_;
  // Raised by request(), so after a request it is the id that request's reply must echo.
  int64_t lastId_ = 0;
};

// ---------------------------------------------------------------------------
// Which messages are answered, and the busy rule

TEST_F(MacAppDelegateTest, MessagesWithoutANumericIdOrAStringActionGetNoReply) {
  // Each message lacks an integer id in int64 range or a string action, holds the id key twice, or
  // is not a JSON object at all. Every one is dropped without an error reply.
  for (const char* message : {
           R"({"action": "versionInfo"})",
           R"({"id": "1", "action": "versionInfo"})",
           R"({"id": true, "action": "versionInfo"})",
           R"({"id": null, "action": "versionInfo"})",
           R"({"id": 1, "action": 7})",
           R"({"id": 1, "action": true})",
           R"({"id": 1})",
           R"({"id": 1e19, "action": "versionInfo"})",
           R"({"id": -1e300, "action": "login"})",
           R"({"id": 1, "action": "versionInfo", "id": 2})",
           R"([1, "versionInfo"])",
           R"("versionInfo")",
           "not json",
       }) {
    EXPECT_TRUE(send(message).empty()) << message;
  }
  // Running the queue shows no reply was posted for later either.
  main_.runPending();
  EXPECT_TRUE(ui_.scripts.empty());
}

// A fractional id is cut toward zero: 3.9 echoes 3 and -2.5 echoes -2. 9007199254740993 is 2^53 +
// 1, which a double cannot hold, so its exact echo shows the id never passed through a double.
// INT64_MIN is taken whole.
TEST_F(MacAppDelegateTest, RepliesEchoTheIdTakenAsAnInteger) {
  struct Case {
    const char* id;
    int64_t echoed;
  };
  for (Case c : {Case{"7", 7}, Case{"3.9", 3}, Case{"-2.5", -2}, Case{"9007199254740993", 9007199254740993},
                 Case{"-9223372036854775808", INT64_MIN}}) {
    // The id is spliced in as written, so the JSON text keeps the exact digits.
    std::vector<std::string> scripts = send(std::string(R"({"action": "versionInfo", "id": )") + c.id + "}");
    ASSERT_EQ(scripts.size(), 1u) << c.id;
    EXPECT_EQ(replyOf(scripts[0])["id"].get<int64_t>(), c.echoed) << c.id;
  }
}

TEST_F(MacAppDelegateTest, ARequestInFlightMakesEveryOtherBusyUnderItsOwnId) {
  // A worker action, then a panel: each keeps the page busy until it ends.
  services().control("POST", "users", {{"email", kAlice}, {"password", kPassword}});
  struct Case {
    const char* what;
    std::function<void()> begin;  // starts the request that stays in flight
    std::function<Json()> end;    // lets it end and returns its reply
  };
  const Case cases[] = {
      {"worker",
       [&] {
         // The login stays in flight until nextReply runs the main thread's queue.
         EXPECT_TRUE(send(request("login", {{"mail", kAlice}, {"password", kPassword}}).dump()).empty());
       },
       [&] { return nextReply(); }},
      {"panel", [&] { EXPECT_TRUE(send(request("pick").dump()).empty()); },
       [&] {
         // Cancelling ends the panel; its reply is written at once.
         ui_.answerPanel(std::nullopt);
         return replyOf(ui_.scripts.back());
       }},
  };
  for (const Case& c : cases) {
    c.begin();
    // The in-flight request's id, which its final reply must carry even after the busy replies
    // used newer ids.
    const int64_t first = lastId_;
    for (const char* action : {"versionInfo", "logout", "pick"}) {
      Json busy = now(action);
      // Each busy reply carries the refused request's own id, not the in-flight one.
      EXPECT_EQ(busy["id"], lastId_) << c.what;
      EXPECT_EQ(busy["ok"], false) << c.what;
      EXPECT_EQ(busy["error"], "正在处理上一项操作。") << c.what;
      EXPECT_EQ(busy["code"], "busy") << c.what;
      // A refusal has no data member at all, unlike a success with null data.
      EXPECT_FALSE(busy.contains("data")) << c.what;
    }
    Json ended = c.end();
    EXPECT_EQ(ended["id"], first) << c.what;
    EXPECT_EQ(ended["ok"], true) << c.what << ended;
    // Once the first request ends, the busy state is gone.
    EXPECT_EQ(now("versionInfo")["ok"], true) << c.what << ": free again";
  }
  // Only the panel case's own pick opened a panel; the pick refused as busy opened none.
  EXPECT_EQ(ui_.panels.size(), 1u);  // the busy "pick" opened none
}

// ---------------------------------------------------------------------------
// Replies of the main-thread actions

TEST_F(MacAppDelegateTest, RepliesHaveTheirShapeAndSignedInFollowsTheClient) {
  Json version = now("versionInfo");
  // The whole reply shape: error and code are empty strings on success, and signedIn is always
  // present.
  EXPECT_EQ(version, (Json{{"id", lastId_},
                           {"ok", true},
                           {"error", ""},
                           {"code", ""},
                           {"signedIn", false},
                           {"data", {{"platform", "Linux x86_64"}, {"version", "0.1.0"}}}}));
  Json init = now("init");
  // With no folder saved, the chosen folder and the default are both the Orbelin folder under
  // Documents.
  EXPECT_EQ(init["data"], (Json{{"dir", documents().string()}, {"defaultDir", documents().string()}}));
  EXPECT_EQ(init["signedIn"], false);

  EXPECT_EQ(signIn(kAlice)["signedIn"], true);
  EXPECT_EQ(now("init")["signedIn"], true);
  Json logout = later("logout");
  EXPECT_EQ(logout["ok"], true);
  // logout answers with a data member that is present but null.
  EXPECT_TRUE(logout["data"].is_null() && logout.contains("data"));
  EXPECT_EQ(logout["signedIn"], false);
  EXPECT_EQ(now("versionInfo")["signedIn"], false);
}

TEST_F(MacAppDelegateTest, PanelsFilesAndTheFileViewer) {
  // A cancelled pick has null data; a chosen file becomes a record.
  EXPECT_TRUE(send(request("pick").dump()).empty());
  ASSERT_EQ(ui_.panels.size(), 1u);
  // Each panel is recorded as its kind and starting folder.
  EXPECT_EQ(ui_.panels[0].first, Ui::PanelKind::file);
  ui_.answerPanel(std::nullopt);
  Json cancelled = replyOf(ui_.scripts.back());
  EXPECT_EQ(cancelled["ok"], true);
  // A cancelled pick is a success with null data, not a failure.
  EXPECT_TRUE(cancelled.contains("data") && cancelled["data"].is_null());

  Json record = pick(root_ / "plain.txt");
  std::string id = record["id"];
  EXPECT_EQ(id.size(), 32u);
  // Ids are 32 upper-case hexadecimal characters.
  EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  // folder is the file's parent; size is the five bytes of "hello".
  EXPECT_EQ(record,
            (Json{{"id", id}, {"name", "plain.txt"}, {"size", 5}, {"encrypted", false}, {"folder", root_.string()}}));
  // Each pick registers a new id, even for the same file.
  EXPECT_NE(pick(root_ / "plain.txt")["id"], id);  // the same file twice: two ids

  // A pick whose file has gone by the time the panel ends.
  EXPECT_TRUE(send(request("pick").dump()).empty());
  // gone.txt was never written, so the reply carries the system's text for the missing file and an
  // empty code.
  ui_.answerPanel(root_ / "gone.txt");
  Json gone = replyOf(ui_.scripts.back());
  EXPECT_EQ(gone["ok"], false);
  EXPECT_EQ(gone["error"], "No such file or directory");
  EXPECT_EQ(gone["code"], "");

  Json revealed = now("reveal", {{"fileId", id}});
  EXPECT_EQ(revealed["ok"], true);
  // A successful reveal has no data member.
  EXPECT_FALSE(revealed.contains("data"));
  EXPECT_EQ(ui_.revealed, std::vector<fs::path>{root_ / "plain.txt"});
  fs::remove(root_ / "plain.txt");
  // The id registered before the deletion and two ids never registered all get the same refusal,
  // and none reaches the file viewer.
  for (const std::string& fileId : {id, std::string(32, '0'), std::string()}) {
    Json refused = now("reveal", {{"fileId", fileId}});
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["error"], kGone);
    EXPECT_EQ(refused["code"], "");
  }
  EXPECT_EQ(ui_.revealed.size(), 1u);

  // The sample resource, then without it.
  Json sample = now("sample");
  EXPECT_EQ(sample["data"]["name"], "Orbelin示例.txt");
  EXPECT_EQ(sample["data"]["folder"], ui_.resources.string());
  // Removing the resource turns the next sample request into a refusal with an empty code.
  fs::remove(ui_.resources / Ui::sampleResource);
  Json noSample = now("sample");
  EXPECT_EQ(noSample["error"], "未找到示例文件。");
  EXPECT_EQ(noSample["code"], "");

  // The folder panel starts at the requested folder, else the output folder.
  send(request("pickFolder", {{"directory", "/srv/x"}}).dump());
  // The chosen folder comes back as the reply's data.
  ui_.answerPanel(root_);
  EXPECT_EQ(replyOf(ui_.scripts.back())["data"], root_.string());
  // A directory that is not a string does not stop the panel; it starts at the output folder
  // instead.
  send(request("pickFolder", {{"directory", 5}}).dump());
  ui_.answerPanel(std::nullopt);
  EXPECT_TRUE(replyOf(ui_.scripts.back())["data"].is_null());
  // Six panels: four file picks, then the two folder panels at indexes 4 and 5.
  ASSERT_EQ(ui_.panels.size(), 6u);
  EXPECT_EQ(ui_.panels[4], std::make_pair(Ui::PanelKind::folder, fs::path("/srv/x")));
  EXPECT_EQ(ui_.panels[5], std::make_pair(Ui::PanelKind::folder, documents()));
}

TEST_F(MacAppDelegateTest, OnlyHttpsAddressesGoToTheBrowser) {
  for (const char* url : {"https://orbelin.example/", "https://orbelin.example:8443/a?b=c#d", "http://orbelin.example/",
                          "HTTPS://orbelin.example/", "https:///path", "https://", "javascript:alert(1)",
                          "https://a b/", "https://a\x01/", "", "ftp://orbelin.example/"}) {
    // Every address gets ok with no data, refused or not. Only the browser rule decides what
    // opens, so the upper-case scheme and the empty host stay shut.
    Json reply = now("official", {{"url", url}});
    EXPECT_EQ(reply["ok"], true) << url;
    EXPECT_FALSE(reply.contains("data")) << url;
  }
  // An absent url member is also answered ok and opens nothing.
  Json absent = now("official");
  EXPECT_EQ(absent["ok"], true);
  EXPECT_EQ(ui_.opened, (std::vector<std::string>{"https://orbelin.example/", "https://orbelin.example:8443/a?b=c#d"}));
}

// ---------------------------------------------------------------------------
// Linux file names are bytes

TEST_F(MacAppDelegateTest, NamesThatAreNotUtf8AreShownLossilyAndUsedAsTheyAre) {
  signIn(kAlice);
  Json sealed = process(pick(root_ / "plain.txt"), "encrypt");
  ASSERT_EQ(sealed["ok"], true) << sealed;
  // Byte 0xFF cannot appear in UTF-8, so this name is not valid text.
  const fs::path strange = root_ / "x\xff.vesk";
  // The container is copied under the odd name so it can be picked and decrypted from there.
  fs::copy_file(fs::path(sealed["data"]["folder"].get<std::string>()) / sealed["data"]["name"].get<std::string>(),
                strange);

  Json record = pick(strange);
  // Shown with U+FFFD, bytes EF BF BD, in place of the bad byte.
  EXPECT_EQ(record["name"], "x\xef\xbf\xbd.vesk");
  EXPECT_EQ(record["encrypted"], true);
  // The decryption reads the file through its real bytes, not the shown name, or it would not find
  // it.
  Json opened = process(record, "decrypt");  // through the real path
  ASSERT_EQ(opened["ok"], true) << opened;
  EXPECT_EQ(opened["data"]["name"], "plain.txt");
  EXPECT_EQ(kelvo_test::readFile(documents() / "已解密" / "plain.txt"), "hello");

  // A folder the page would send back cannot be sent lossily.
  send(request("pickFolder").dump());
  // A folder goes back to the page as a path, so a lossy name would point somewhere else; it is
  // refused instead.
  ui_.answerPanel(root_ / "bad\xff");
  EXPECT_EQ(replyOf(ui_.scripts.back()),
            (Json{{"id", lastId_}, {"ok", false}, {"error", kUnprintable}, {"code", ""}, {"signedIn", true}}));

  // A file arriving from outside is shown the same way.
  delegate_->pageDidFinishLoading();
  delegate_->deliverIncoming(strange);
  EXPECT_NE(ui_.scripts.back().find("\"name\":\"x\xef\xbf\xbd.vesk\""), std::string::npos) << ui_.scripts.back();
}

// Built without the fixture, so the documents folder can have a name that is not UTF-8.
TEST(MacAppDelegateFolders, AnOutputFolderNotInUtf8CannotBeOffered) {
  kelvo_test::TempDir dir;
  ManualMainThread main;
  FakeUi ui;
  ui.resources = fs::path(dir.path()) / "resources";  // no settings
  // The data folder, then the documents folder; the second holds byte 0xFF.
  ui.folders = {fs::path(dir.path()) / "data", fs::path(dir.path()) / "Doc\xff"};
  // prepareDirectories changes the working directory, so it is saved here and restored after the
  // block.
  fs::path previous = fs::current_path();
  {
    // Scoped so the delegate is destroyed before the working directory is restored.
    MacAppDelegate delegate(ui, main, fake::api());
    delegate.prepareDirectories();
    delegate.userContentController(R"({"id": 3, "action": "init"})");
    ASSERT_EQ(ui.scripts.size(), 1u);
    // init would have to offer the output folder to the page, so it refuses with kUnprintable.
    EXPECT_EQ(replyOf(ui.scripts[0]),
              (Json{{"id", 3}, {"ok", false}, {"error", kUnprintable}, {"code", ""}, {"signedIn", false}}));
  }
  fs::current_path(previous);
}

// ---------------------------------------------------------------------------
// Folders

// The mode bits of a folder.
unsigned modeOf(const fs::path& folder) {
  struct stat st {};
  ::stat(folder.c_str(), &st);
  // Keeps the permission, set-id and sticky bits and drops the file-type bits.
  return st.st_mode & 07777;
}

TEST_F(MacAppDelegateTest, FoldersArePreparedAtStartUp) {
  EXPECT_TRUE(fs::is_directory(documents()));
  // prepareDirectories leaves the process working in the state folder's Production folder.
  EXPECT_EQ(fs::current_path(), stateDir() / "Production");

  // The program's own folders are the user's alone from their mkdir; the
  // user folders above them, made at the start too, have the default mode.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // With a mask of 022, for example, given is 0755.
  const unsigned own = 0700, given = 0777 & ~mask;
  for (auto [folder, mode] :
       {std::pair{stateDir(), own}, std::pair{stateDir() / "Production", own}, std::pair{stateDir() / "tmp", own},
        std::pair{documents(), own}, std::pair{root_ / "data", given}, std::pair{root_ / "Documents", given}}) {
    EXPECT_EQ(modeOf(folder), mode) << folder;
  }
  // Folders that are there keep their modes at the next start.
  for (const fs::path& folder : {stateDir(), documents()}) ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  delegate_.reset();
  delegate_ = start(ui_, main_);
  // Existing folders are not chmodded again.
  for (const fs::path& folder : {stateDir(), documents()}) EXPECT_EQ(modeOf(folder), 0755u) << folder;

  // What a killed run left in the temporary folder goes at the next start;
  // nothing else there is touched.
  kelvo_test::writeFile(stateDir() / "tmp" / "orbel-0F1E2D3C-4B5A-4968-8776-8594A3B2C1D0.tmp", "left");
  kelvo_test::writeFile(stateDir() / "tmp" / "keep.txt", "mine");
  delegate_.reset();
  delegate_ = start(ui_, main_);
  // Only the leftover temporary is removed; keep.txt stays.
  EXPECT_EQ(namesIn(stateDir() / "tmp"), std::set<std::string>{"keep.txt"});
}

TEST_F(MacAppDelegateTest, SaveFolderSetsAndRemembersTheStandardisedFolder) {
  struct Case {
    std::string typed;
    fs::path saved;
  };
  const std::string root = root_.string();
  const Case cases[] = {
      {"  " + root + "/x/../y \n", root_ / "y"},
      {"\t" + root + "/a/./b//c/\r\n", root_ / "a" / "b" / "c"},
      {root + "/新 文件夹\xe3\x80\x80", root_ / "新 文件夹"},
  };
  for (const Case& c : cases) {
    Json reply = now("saveFolder", {{"directory", c.typed}});
    EXPECT_EQ(reply, (Json{{"id", lastId_},
                           {"ok", true},
                           {"error", ""},
                           {"code", ""},
                           {"signedIn", false},
                           {"data", c.saved.string()}}));
    EXPECT_TRUE(fs::is_directory(c.saved));
    // The state file holds the bare path, with no newline.
    EXPECT_EQ(kelvo_test::readFile(stateDir() / "output-folder.txt"), c.saved.string());
    EXPECT_EQ(now("init")["data"]["dir"], c.saved.string());
    // The file was replaced through a temporary name, which is gone.
    EXPECT_EQ(namesIn(stateDir()), (std::set<std::string>{"Production", "output-folder.txt", "tmp"}));
  }

  // The next start finds it again.
  delegate_.reset();
  delegate_ = start(ui_, main_);
  // The last folder saved is read back at start, and the default stays the documents folder.
  EXPECT_EQ(now("init")["data"], (Json{{"dir", (root_ / "新 文件夹").string()}, {"defaultDir", documents().string()}}));
}

// What a writer killed before its rename left beside the state file goes
// at the first write; a temporary that a writer holds, and every other
// file, stay.
TEST_F(MacAppDelegateTest, TheFirstStateWriteRemovesTemporariesThatNobodyHolds) {
  // These differ from the removed name by being held, by a suffix of another length, or by another
  // base name.
  const char* const kept[] = {"output-folder.txt.Held01", "output-folder.txt.long123", "output-folder.txt.",
                              "other.txt.Ab12Cd"};
  for (const char* name : kept) kelvo_test::writeFile(stateDir() / name, "kept");
  kelvo_test::writeFile(stateDir() / "output-folder.txt.Ab12Cd", "left by a killed writer");
  // The exclusive flock stands for a writer still holding its temporary.
  const int held = ::open((stateDir() / kept[0]).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // The save is the first state write of this run, so the clean-up happens during it.
  EXPECT_EQ(now("saveFolder", {{"directory", (root_ / "chosen").string()}})["ok"], true);
  ::close(held);
  std::set<std::string> expected(std::begin(kept), std::end(kept));
  expected.insert({"Production", "tmp", "output-folder.txt"});
  // Only output-folder.txt.Ab12Cd, which nobody held, is missing.
  EXPECT_EQ(namesIn(stateDir()), expected);
  EXPECT_EQ(kelvo_test::readFile(stateDir() / "output-folder.txt"), (root_ / "chosen").string());
  // A folder the save had to create gets mode 0700, like the program's own folders.
  EXPECT_EQ(modeOf(root_ / "chosen"), 0700u);  // made for the program's output
}

TEST_F(MacAppDelegateTest, SaveFolderRefusesWhatIsNotAFullLocalPath) {
  // An empty regular file, so the last two cases meet a file where a folder is needed.
  kelvo_test::writeFile(root_ / "a-file", "");
  struct Case {
    Json directory;  // null: the member is absent
    std::string error;
  };
  const Case cases[] = {
      {"~/x", kInvalidDir},
      {"rel", kInvalidDir},
      {"  ./rel ", kInvalidDir},
      {" \n ", kInvalidDir},
      {nullptr, kInvalidDir},
      {7, kInvalidDir},
      {(root_ / "a-file").string(), "Not a directory"},
      {(root_ / "a-file" / "below").string(), "Not a directory"},
  };
  for (const Case& c : cases) {
    Json members = Json::object();
    if (!c.directory.is_null()) members["directory"] = c.directory;
    Json reply = now("saveFolder", members);
    EXPECT_EQ(reply["ok"], false) << c.directory;
    EXPECT_EQ(reply["error"], c.error) << c.directory;
    EXPECT_EQ(reply["code"], "") << c.directory;
    EXPECT_FALSE(reply.contains("data")) << c.directory;
  }
  // After every refusal the output folder is still the default one.
  EXPECT_EQ(now("init")["data"]["dir"], documents().string());
  // No refusal writes the state file.
  EXPECT_FALSE(fs::exists(stateDir() / "output-folder.txt"));
}

TEST_F(MacAppDelegateTest, ARememberedFolderThatIsNoLongerUsableGivesTheDefault) {
  const std::string unusable[] = {
      (root_ / "removed").string(),    // gone
      (root_ / "plain.txt").string(),  // not a folder
      "relative/folder",               // not a full path
      (root_ / "bad\xff").string(),    // not UTF-8
      " \n",                           // empty
  };
  // The odd-named folder exists, so it fails on its encoding alone.
  fs::create_directory(root_ / "bad\xff");
  for (const std::string& remembered : unusable) {
    kelvo_test::writeFile(stateDir() / "output-folder.txt", remembered);
    // A restart is needed to make the delegate read the state file again.
    delegate_.reset();
    delegate_ = start(ui_, main_);
    EXPECT_EQ(now("init")["data"]["dir"], documents().string()) << remembered;
    // Falling back to the default does not rewrite the remembered folder.
    EXPECT_EQ(kelvo_test::readFile(stateDir() / "output-folder.txt"), remembered);  // unchanged
  }
}

// ---------------------------------------------------------------------------
// Files from outside the page

TEST_F(MacAppDelegateTest, OnlyTheLastFileOpenedBeforeLoadingArrivesAfterADelay) {
  // first.txt exists; ignored.txt is never written.
  kelvo_test::writeFile(root_ / "first.txt", "1");
  delegate_->openFiles({root_ / "first.txt", root_ / "ignored.txt"});
  // A later call replaces a file an earlier call left pending.
  delegate_->openFiles({root_ / "plain.txt"});
  // An empty list leaves the pending file as it is.
  delegate_->openFiles({});
  main_.runPending();
  // Nothing reaches the page before it has loaded, even when the queue runs.
  EXPECT_TRUE(ui_.scripts.empty());

  delegate_->pageDidFinishLoading();
  // Loading posts the delivery after 150 ms instead of sending it at once.
  EXPECT_EQ(main_.delays, std::vector<std::chrono::milliseconds>{150ms});
  main_.runPending();
  ASSERT_EQ(ui_.scripts.size(), 1u);
  const std::string prefix = "window.__orbelIncoming && window.__orbelIncoming(";
  ASSERT_TRUE(ui_.scripts[0].starts_with(prefix));
  // The record is the text between the prefix and the closing parenthesis.
  Json record = Json::parse(ui_.scripts[0].substr(prefix.size(), ui_.scripts[0].size() - prefix.size() - 1));
  EXPECT_EQ(record["name"], "plain.txt");
  // The delivered file is in the file map, so its id can be revealed.
  EXPECT_EQ(now("reveal", {{"fileId", record["id"]}})["ok"], true);  // in the file map

  // Once loaded, a file is delivered at once, a second load delivers
  // nothing, and a file that has vanished becomes a note.
  delegate_->openFiles({root_ / "first.txt"});
  EXPECT_NE(ui_.scripts.back().find("\"name\":\"first.txt\""), std::string::npos);
  delegate_->pageDidFinishLoading();
  // No second delayed post: the pending file was delivered only once.
  EXPECT_EQ(main_.delays.size(), 1u);
  delegate_->deliverIncoming(root_ / "vanished.txt");
  // A vanished file becomes a failure script carrying the system's error text.
  EXPECT_EQ(ui_.scripts.back(), PageScripts::incomingFailed("No such file or directory"));

  // Drags only tell the page.
  delegate_->dragHover(true);
  // Drag events send a script to the page and nothing more.
  EXPECT_EQ(ui_.scripts.back(), PageScripts::dragState(true));
  delegate_->dropRejected("请拖入单个文件", "可先将文件夹压缩后再选择。");
  EXPECT_EQ(ui_.scripts.back(), PageScripts::note("请拖入单个文件", "可先将文件夹压缩后再选择。"));
}

// ---------------------------------------------------------------------------
// The worker's actions

TEST_F(MacAppDelegateTest, CodeSendsThePurposeOnlyForAReset) {
  services().control("POST", "users", {{"email", kAlice}, {"password", kPassword}});
  struct Case {
    Json purpose;  // null: absent
    Json body;
  };
  // Only the exact text "reset" sends a purpose. Other case, other words, a number or no member
  // send the email alone.
  const Case cases[] = {
      {"reset", {{"email", kAlice}, {"purpose", "reset"}}},
      {"signup", {{"email", kAlice}}},
      {"Reset", {{"email", kAlice}}},
      {5, {{"email", kAlice}}},
      {nullptr, {{"email", kAlice}}},
  };
  for (const Case& c : cases) {
    Json members{{"mail", kAlice}};
    if (!c.purpose.is_null()) members["purpose"] = c.purpose;
    // A new mark for each case, so each one's call is checked on its own.
    std::uint64_t since = mark();
    Json reply = later("code", members);
    EXPECT_EQ(reply["ok"], true) << c.purpose << reply;
    // code answers with a data member that is present but null.
    EXPECT_TRUE(reply.contains("data") && reply["data"].is_null());
    EXPECT_EQ(callsSince(since), (std::vector<Call>{{"code", c.body}})) << c.purpose;
  }
}

TEST_F(MacAppDelegateTest, SignUpAndSignInSendWhatTheirFormsHold) {
  // Sign-up with the mailed code: signed in, not yet verified.
  later("code", {{"mail", kBob}, {"purpose", "signup"}});
  // The local services reveal the code they sent, so the sign-up can use it.
  std::string code = services().control("GET", "codes?email=bob%40example.com")["code"];
  std::uint64_t since = mark();
  Json signedUp =
      later("signup", {{"mail", kBob}, {"password", kPassword}, {"code", code}, {"confirmPassword", kPassword}});
  EXPECT_EQ(signedUp["ok"], true) << signedUp;
  EXPECT_EQ(signedUp["signedIn"], true);
  // Signed in but not ready, because the new user still has to be verified.
  EXPECT_EQ(signedUp["data"], (Json{{"ready", false}}));
  EXPECT_EQ(
      callsSince(since),
      (std::vector<Call>{
          {"login", {{"email", kBob}, {"password", kPassword}, {"code", code}, {"confirmPassword", kPassword}}}}));

  // Sign-up without a code is a plain sign-in; sign-in ignores a code.
  services().control("POST", "users", {{"email", kAlice}, {"password", kPassword}, {"activation", "verified"}});
  for (const char* action : {"signup", "login"}) {
    since = mark();
    // A confirmPassword that differs is not checked here and is not sent.
    Json members{{"mail", kAlice}, {"password", kPassword}, {"confirmPassword", "other"}};
    // A code on a sign-in is left out of the body.
    if (std::string(action) == "login") members["code"] = "123456";
    Json reply = later(action, members);
    EXPECT_EQ(reply["data"], (Json{{"ready", true}})) << action << reply;
    EXPECT_EQ(callsSince(since), (std::vector<Call>{{"login", {{"email", kAlice}, {"password", kPassword}}}}))
        << action;
  }

  // The back end's refusal reaches the page with its code, signed out.
  Json refused = later("login", {{"mail", kAlice}, {"password", "wrong1234"}});
  // The back end's code passes through as it is, and signedIn goes back to false.
  EXPECT_EQ(refused, (Json{{"id", lastId_},
                           {"ok", false},
                           {"error", "邮箱或密码有误。首次使用请先注册。"},
                           {"code", "invalid_credentials"},
                           {"signedIn", false}}));
}

TEST_F(MacAppDelegateTest, PasswordChangesAndResetsSendTheirBodies) {
  signIn(kAlice);
  std::uint64_t since = mark();
  Json changed = later("changePassword", {{"oldPassword", kPassword},
                                          {"password", "newpass456"},
                                          {"confirmPassword", "newpass456"},
                                          {"mail", "ignored@example.com"}});
  EXPECT_EQ(changed["ok"], true) << changed;
  EXPECT_TRUE(changed["data"].is_null());
  // Without confirmPassword, the body still holds it as an empty string.
  Json wrong = later("changePassword", {{"oldPassword", "notmine1"}, {"password", "x"}});
  EXPECT_EQ(wrong["code"], "wrong_password");
  EXPECT_EQ(wrong["error"], "原密码有误，请重新输入。");

  later("code", {{"mail", kAlice}, {"purpose", "reset"}});
  std::string code = services().control("GET", "codes?email=alice%40example.com")["code"];
  Json reset =
      later("reset", {{"mail", kAlice}, {"password", "again789x"}, {"code", code}, {"confirmPassword", "again789x"}});
  EXPECT_EQ(reset["ok"], true) << reset;
  // In order: both changes, the reset's code and the reset, each to the endpoint named.
  EXPECT_EQ(
      callsSince(since),
      (std::vector<Call>{
          {"login",
           {{"purpose", "change"},
            {"oldPassword", kPassword},
            {"password", "newpass456"},
            {"confirmPassword", "newpass456"}}},
          {"login", {{"purpose", "change"}, {"oldPassword", "notmine1"}, {"password", "x"}, {"confirmPassword", ""}}},
          {"code", {{"email", kAlice}, {"purpose", "reset"}}},
          {"login",
           {{"email", kAlice},
            {"password", "again789x"},
            {"code", code},
            {"confirmPassword", "again789x"},
            {"purpose", "reset"}}},
      }));
}

TEST_F(MacAppDelegateTest, ProbeReportsTheCryptoServiceCheck) {
  // A pending activation, so probe runs the crypto-service check instead of finding the user
  // ready.
  signIn(kAlice, "pending");
  fake::state().createRc = 0xD00002;  // the key service still provisions the user
  std::uint64_t since = mark();
  Json pending = later("probe");
  EXPECT_EQ(pending["data"],
            (Json{{"ready", false}, {"retry", true}, {"message", "工单已受理，量子平台仍在开通服务。"}}));
  // The report's detail is "linux_0x" followed by the fake's createRc in eight hexadecimal digits.
  EXPECT_EQ(callsSince(since).back(), (Call{"report", {{"activation", "pending"}, {"detail", "linux_0x00D00002"}}}));

  fake::state().createRc = 0;
  Json joined = later("probe");
  // With the fake returning 0, the check succeeds and nothing is retried.
  EXPECT_EQ(joined["data"], (Json{{"ready", true}, {"retry", false}, {"message", ""}}));
}

TEST_F(MacAppDelegateTest, ProcessPutsEachModesResultInItsFolder) {
  signIn(kAlice);
  services().control("POST", "users", {{"email", kBob}, {"password", kPassword}});
  Json plain = pick(root_ / "plain.txt");

  Json sealed = process(plain, "encrypt");
  ASSERT_EQ(sealed["ok"], true) << sealed;
  // The encrypted result is a new record for the container.
  Json container = sealed["data"];
  EXPECT_EQ(container["kind"], "本人密文");
  EXPECT_EQ(container["encrypted"], true);
  EXPECT_EQ(container["folder"], (documents() / "我的密文").string());
  EXPECT_FALSE(container.contains("recipient"));
  // The container is registered in the file map and can be revealed.
  EXPECT_EQ(now("reveal", {{"fileId", container["id"]}})["ok"], true);  // registered

  Json opened = process(container, "decrypt");
  ASSERT_EQ(opened["ok"], true) << opened;
  EXPECT_EQ(opened["data"]["kind"], "已解密");
  EXPECT_EQ(opened["data"]["folder"], (documents() / "已解密").string());
  EXPECT_EQ(kelvo_test::readFile(documents() / "已解密" / "plain.txt"), "hello");

  // "share" takes a plain file and a container alike.
  for (const Json& record : {plain, container}) {
    Json shared = process(record, "share", kBob);
    ASSERT_EQ(shared["ok"], true) << shared;
    EXPECT_EQ(shared["data"]["kind"], "收件人分享包");
    EXPECT_EQ(shared["data"]["recipient"], kBob);
    EXPECT_EQ(shared["data"]["folder"], (documents() / "分享给他人").string());
  }
  // Sharing the plain file also leaves one container in a subfolder of the share folder.
  EXPECT_EQ(namesIn(documents() / "分享给他人" / "本人密文").size(), 1u);  // the plain file's own copy
}

TEST_F(MacAppDelegateTest, ProcessRefusesWhatDoesNotFit) {
  Json plain = pick(root_ / "plain.txt");
  struct Refusal {
    std::string code;
    std::string error;
  };
  // Checks that a refusal has no data member, and returns its code and error for the checks that
  // follow.
  auto refusal = [](const Json& reply) {
    EXPECT_EQ(reply["ok"], false);
    EXPECT_FALSE(reply.contains("data"));
    return Refusal{reply["code"], reply["error"]};
  };
  auto expect = [](const Refusal& got, const std::string& code, const std::string& error, const char* what) {
    EXPECT_EQ(got.code, code) << what;
    EXPECT_EQ(got.error, error) << what;
  };
  expect(refusal(process(plain, "encrypt")), "session_expired", kNotSignedIn, "before sign-in");
  signIn(kAlice, "pending");
  expect(refusal(process(plain, "encrypt")), "session_expired", kNotSignedIn, "not verified");
  signIn(kAlice);

  // A container to try the wrong modes on.
  Json container = process(plain, "encrypt")["data"];
  const std::string changed = "文件类型已变化，请重新选择。";
  expect(refusal(process(container, "encrypt")), "type_changed", changed, "encrypt a container");
  expect(refusal(process(plain, "decrypt")), "type_changed", changed, "decrypt a plain file");
  // An unknown or empty mode gets the same refusal as a wrong file type.
  expect(refusal(process(plain, "seal")), "type_changed", changed, "an unknown mode");
  expect(refusal(process(plain, "")), "type_changed", changed, "no mode");
  // The record holds only an id, one that was never registered.
  expect(refusal(process(Json{{"id", std::string(32, 'A')}}, "encrypt")), "not_found", kGone, "an unknown id");
  fs::remove(root_ / "plain.txt");
  expect(refusal(process(plain, "encrypt")), "not_found", kGone, "a deleted file");

  // The workflow's own refusals pass through with their codes.
  expect(refusal(process(container, "share")), "invalid_email", "请输入完整的收件人邮箱地址。", "no recipient");
  expect(refusal(process(container, "share", kAlice)), "invalid_recipient", "请选择另一位已注册的收件人。", "oneself");
}

TEST_F(MacAppDelegateTest, LogoutEmptiesTheFileMapBeforeItsReply) {
  signIn(kAlice);
  Json record = pick(root_ / "plain.txt");
  std::uint64_t since = mark();
  Json logout = later("logout");
  EXPECT_EQ(logout["ok"], true);
  EXPECT_TRUE(logout.contains("data") && logout["data"].is_null());
  // logout sends an empty JSON object as its body.
  EXPECT_EQ(callsSince(since), (std::vector<Call>{{"logout", Json::object()}}));

  Json revealed = now("reveal", {{"fileId", record["id"]}});
  EXPECT_EQ(revealed["error"], kGone);
  signIn(kAlice);
  // A new sign-in does not bring the old ids back.
  Json processed = process(record, "encrypt");
  EXPECT_EQ(processed["code"], "not_found");
}

TEST_F(MacAppDelegateTest, AnUnknownActionIsRefusedByTheWorkerNotAtOnce) {
  std::uint64_t since = mark();
  Json refused = later("publish", {{"fileId", "x"}});
  EXPECT_EQ(refused, (Json{{"id", lastId_},
                           {"ok", false},
                           {"error", "无法识别的操作。"},
                           {"code", "unknown_action"},
                           {"signedIn", false}}));
  // An unknown action reaches no back-end endpoint.
  EXPECT_TRUE(callsSince(since).empty());
  // An action's name is taken whole, a NUL and what follows included.
  EXPECT_TRUE(send(R"({"id": 99, "action": "versionInfo\u0000x"})").empty());
  EXPECT_EQ(nextReply()["code"], "unknown_action");
}

TEST(MacAppDelegateSettings, WithoutSettingsNoBackEndIsKnown) {
  kelvo_test::TempDir dir;
  ManualMainThread main;
  FakeUi ui;
  // With nothing in resources there are no settings, so the back-end address is empty.
  ui.resources = fs::path(dir.path()) / "resources";  // empty
  ui.folders = {fs::path(dir.path()) / "data", fs::path(dir.path()) / "Documents"};
  fs::path previous = fs::current_path();
  {
    MacAppDelegate delegate(ui, main, fake::api());
    delegate.prepareDirectories();
    delegate.userContentController(R"({"id": 1, "action": "login", "mail": "a@example.com", "password": "p"})");
    while (ui.scripts.empty() && main.waitForPost()) main.runPending();
    ASSERT_EQ(ui.scripts.size(), 1u);
    Json reply = replyOf(ui.scripts[0]);
    // Signing in with no known back end fails as an invalid address.
    EXPECT_EQ(reply["code"], "invalid_url");
    EXPECT_EQ(reply["error"], "后台地址无效。");
  }
  fs::current_path(previous);
}

// ---------------------------------------------------------------------------
// The end of the program

TEST_F(MacAppDelegateTest, TerminationSignsOutAndLetsGoOfAWorkerWaitingForTheMainThread) {
  signIn(kAlice);
  Json record = pick(root_ / "plain.txt");
  // Looks at what was posted before the request below.
  main_.waitForPost(0ms);  // what was posted so far is seen
  EXPECT_TRUE(send(request("process", {{"fileId", record["id"]}, {"mode", "encrypt"}}).dump()).empty());
  // The worker's file look-up is posted but never run.
  ASSERT_TRUE(main_.waitForPost());  // the worker waits for its file look-up, which never runs

  std::uint64_t since = mark();
  size_t scripts = ui_.scripts.size();
  // Termination signs out and lets the waiting worker go; it only returns once the worker has
  // ended.
  delegate_->applicationWillTerminate();  // returns: the worker was let go and has ended
  main_.runPending();
  // The worker's reply was posted but dropped.
  EXPECT_EQ(ui_.scripts.size(), scripts) << "the reply was dropped";
  EXPECT_EQ(callsSince(since), (std::vector<Call>{{"logout", Json::object()}}));
  // The process stopped before any crypto-service call.
  EXPECT_EQ(fake::state().calls, std::vector<std::string>{});  // nothing reached the crypto service
}

TEST_F(MacAppDelegateTest, TerminationEndsTheProcessWhenTheWorkerDoesNotReturn) {
  // Threads are running, so the death test re-runs the test binary rather than forking this
  // process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  signIn(kAlice, "pending");
  // Exit code 0 is expected, so termination itself must end the process. A return would reach the
  // abort below and fail the check.
  EXPECT_EXIT(
      {
        std::promise<void> never;
        std::shared_future<void> held = never.get_future().share();
        std::atomic<bool> inside{false};
        fake::state().onBlock = [&](const fake::BlockCall&) {
          // The flag tells the main thread the worker is now inside the crypto-service call.
          inside = true;
          held.wait();  // a crypto-service call that does not return
        };
        delegate_->userContentController(request("probe").dump());
        while (!inside) std::this_thread::yield();
        delegate_->applicationWillTerminate();
        std::fprintf(stderr, "still running\n");
        std::abort();
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orbelin
