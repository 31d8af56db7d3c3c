// The page protocol as the program speaks it before a back end is attached:
// which messages are answered, the busy rule, reply shapes, file records,
// incoming files and the hand-over to the worker. A fake Ui records every
// script; the main thread's queue runs when the test drains it.
#include "PlaceholderDelegate.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "PageScripts.h"
#include "kelvo_test/temp_dir.h"

namespace orbelin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Like the queue in the other test, but each requested delay is recorded before the job is queued
// at once, so a test can check the delay without waiting for it.
class ManualMainThread final : public MainThread {
 public:
  void postAfter(std::chrono::milliseconds delay, Job job) override {
    delays.push_back(delay);
    post(std::move(job));
  }
  void runPending() { drain(); }
  std::vector<std::chrono::milliseconds> delays;

 protected:
  // Does nothing, since tests drain the queue themselves.
  void wake() override {}
};

class FakeUi final : public Ui {
 public:
  void evaluateScript(const std::string& script) override { scripts.push_back(script); }
  // The completion is kept, not called: the test later calls pendingPanel with a path to act as
  // the user's choice, or with nullopt to cancel.
  void runOpenPanel(PanelKind kind, const fs::path& start, PanelDone done) override {
    panels.push_back({kind, start});
    pendingPanel = std::move(done);
  }
  void reveal(const fs::path& file) override { revealed.push_back(file); }
  void openUrl(const std::string& url) override { opened.push_back(url); }
  // The sample is found only under the name sampleResource and only while sample is set; resetting
  // sample makes the lookup fail.
  std::optional<fs::path> findResource(const std::string& name) override {
    if (name == sampleResource && sample) return sample;
    return std::nullopt;
  }
  UserFolders userFolders() override { return folders; }

  std::vector<std::string> scripts;
  std::vector<std::pair<PanelKind, fs::path>> panels;
  PanelDone pendingPanel;
  std::vector<fs::path> revealed;
  std::vector<std::string> opened;
  std::optional<fs::path> sample;
  UserFolders folders;
};

class PlaceholderDelegateTest : public testing::Test {
 protected:
  void SetUp() override {
    // A data folder and a documents folder under the temporary root; the paths the delegate
    // reports and uses are built from these two.
    ui_.folders = {root_ / "data", root_ / "Documents"};
    std::ofstream(root_ / "plain.txt") << "hello";
    // Nine bytes in all, which is the size the pick test expects in the record.
    std::ofstream(root_ / "sealed.bin") << "VESK\x01rest";
    ui_.sample = root_ / "plain.txt";
    // prepareDirectories changes the working folder, so the old one is saved here and restored in
    // TearDown for the tests that follow.
    previous_ = fs::current_path();
    delegate_.prepareDirectories();
  }
  void TearDown() override {
    // The delegate is ended before the working folder is restored and before the temporary folder
    // goes away.
    delegate_.applicationWillTerminate();
    fs::current_path(previous_);
  }

  // Posts message and returns the scripts it caused at once.
  std::vector<std::string> send(const std::string& message) {
    // Only scripts emitted during the call itself are returned; replies that come later from a
    // panel completion or a drain are not.
    size_t before = ui_.scripts.size();
    delegate_.userContentController(message);
    return {ui_.scripts.begin() + static_cast<std::ptrdiff_t>(before), ui_.scripts.end()};
  }

  // The object handed to the page by a reply script.
  static Json::Ptr replyOf(const std::string& script) {
    const std::string prefix = "window.__orbelReply && window.__orbelReply(";
    EXPECT_TRUE(script.starts_with(prefix) && script.ends_with(")")) << script;
    // Strips the call wrapper and the closing parenthesis and parses what is left; a wrong wrapper
    // is reported, but the parse is still attempted.
    return Json::parse(script.substr(prefix.size(), script.size() - prefix.size() - 1));
  }

  Json::Ptr onlyReply(const std::string& message) {
    std::vector<std::string> scripts = send(message);
    EXPECT_EQ(scripts.size(), 1u) << message;
    // A missing script gives null rather than touching an empty vector, so the caller's check on
    // the reply fails cleanly.
    return scripts.empty() ? nullptr : replyOf(scripts.back());
  }

  // Waits for the worker's reply to reach the main thread's queue.
  Json::Ptr workerReply() {
    size_t before = ui_.scripts.size();
    // Worker replies reach the Ui only through the main thread's queue, so the loop drains on each
    // pass until one new script appears or ten seconds pass.
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         ui_.scripts.size() == before && std::chrono::steady_clock::now() < deadline;) {
      main_.runPending();
      std::this_thread::yield();
    }
    EXPECT_EQ(ui_.scripts.size(), before + 1);
    return ui_.scripts.size() > before ? replyOf(ui_.scripts.back()) : nullptr;
  }

  // Declaration order matters: root_ reads dir_, and delegate_ holds references to ui_ and main_,
  // so all of them must be built first; delegate_ is also destroyed first.
  kelvo_test::TempDir dir_;
  fs::path root_ = dir_.path();
  fs::path previous_;
  FakeUi ui_;
  ManualMainThread main_;
  PlaceholderDelegate delegate_{ui_, main_};
};

std::string text(const Json::Ptr& object, const char* name) {
  const json_t* value = json_object_get(object.get(), name);
  // A missing or non-string member gives a marker that never equals "", so an absent error is told
  // apart from an empty one.
  return json_is_string(value) ? json_string_value(value) : "<not a string>";
}

TEST_F(PlaceholderDelegateTest, MessagesWithoutANumericIdOrAStringActionGetNoReply) {
  // The test expects no script at all for any of these: a non-numeric id, a non-string or missing
  // action, an id too large for a 64-bit integer, a repeated id key, a top level that is not an
  // object, and text that is not JSON.
  for (const char* message : {
           R"({"action": "versionInfo"})",
           R"({"id": "1", "action": "versionInfo"})",
           R"({"id": true, "action": "versionInfo"})",
           R"({"id": null, "action": "versionInfo"})",
           R"({"id": 1, "action": 7})",
           R"({"id": 1})",
           R"({"id": 1e19, "action": "versionInfo"})",
           R"({"id": -1e300, "action": "versionInfo"})",
           R"({"id": 1, "action": "versionInfo", "id": 2})",
           R"([1, "versionInfo"])",
           R"("versionInfo")",
           "not json",
       }) {
    EXPECT_TRUE(send(message).empty()) << message;
  }
}

TEST_F(PlaceholderDelegateTest, RepliesEchoTheIdTakenAsAnInteger) {
  struct Case {
    const char* id;
    json_int_t echoed;
  };
  // The id is cut toward zero (3.9 to 3, -2.5 to -2); 9007199254740993 is 2^53 + 1 and comes back
  // exact, which a trip through a double would round to ...992; INT64_MIN is kept.
  for (Case c : {Case{"7", 7}, Case{"3.9", 3}, Case{"-2.5", -2}, Case{"9007199254740993", 9007199254740993},
                 Case{"-9223372036854775808", INT64_MIN}}) {
    Json::Ptr reply = onlyReply(std::string(R"({"action": "versionInfo", "id": )") + c.id + "}");
    ASSERT_TRUE(reply) << c.id;
    EXPECT_EQ(json_integer_value(json_object_get(reply.get(), "id")), c.echoed) << c.id;
  }
}

TEST_F(PlaceholderDelegateTest, VersionAndFoldersHaveTheReplyShape) {
  Json::Ptr version = onlyReply(R"({"id": 1, "action": "versionInfo"})");
  EXPECT_TRUE(json_is_true(json_object_get(version.get(), "ok")));
  EXPECT_EQ(text(version, "error"), "");
  EXPECT_EQ(text(version, "code"), "");
  // Even a reply that succeeds carries error and code as empty strings, and signedIn as false.
  EXPECT_TRUE(json_is_false(json_object_get(version.get(), "signedIn")));
  const json_t* data = json_object_get(version.get(), "data");
  EXPECT_STREQ(json_string_value(json_object_get(data, "platform")), "Linux x86_64");
  EXPECT_STREQ(json_string_value(json_object_get(data, "version")), "0.1.0");

  Json::Ptr init = onlyReply(R"({"id": 2, "action": "init"})");
  data = json_object_get(init.get(), "data");
  EXPECT_EQ(fs::path(json_string_value(json_object_get(data, "dir"))), root_ / "Documents/Orbelin");
  EXPECT_EQ(fs::path(json_string_value(json_object_get(data, "defaultDir"))),
            root_ / "Documents/Orbelin");
  // The folders were made, and the working folder is the state folder's.
  EXPECT_TRUE(fs::is_directory(root_ / "Documents/Orbelin"));
  EXPECT_EQ(fs::current_path(), root_ / "data/Pellomir/Production");
}

TEST_F(PlaceholderDelegateTest, WhileAPanelIsOpenEveryRequestIsBusyUnderItsOwnId) {
  // A pick gives no reply until the panel finishes; in the meantime the request occupies the
  // delegate.
  EXPECT_TRUE(send(R"({"id": 1, "action": "pick"})").empty());
  ASSERT_EQ(ui_.panels.size(), 1u);
  EXPECT_EQ(ui_.panels[0].first, Ui::PanelKind::file);
  for (int id : {2, 3}) {
    Json::Ptr busy = onlyReply(R"({"action": "versionInfo", "id": )" + std::to_string(id) + "}");
    EXPECT_EQ(json_integer_value(json_object_get(busy.get(), "id")), id);
    EXPECT_TRUE(json_is_false(json_object_get(busy.get(), "ok")));
    EXPECT_EQ(text(busy, "error"), "正在处理上一项操作。");
    EXPECT_EQ(text(busy, "code"), "busy");
    // A busy reply has no data member at all, while the cancelled pick below has data set to JSON
    // null.
    EXPECT_EQ(json_object_get(busy.get(), "data"), nullptr);
  }
  ui_.pendingPanel(std::nullopt);  // cancelled
  Json::Ptr cancelled = replyOf(ui_.scripts.back());
  EXPECT_EQ(json_integer_value(json_object_get(cancelled.get(), "id")), 1);
  EXPECT_TRUE(json_is_true(json_object_get(cancelled.get(), "ok")));
  EXPECT_TRUE(json_is_null(json_object_get(cancelled.get(), "data")));
  // Once the panel's completion has run, requests are answered normally.
  EXPECT_TRUE(onlyReply(R"({"id": 4, "action": "versionInfo"})"));  // free again
}

TEST_F(PlaceholderDelegateTest, PickedFilesBecomeRecordsThatRevealFinds) {
  send(R"({"id": 1, "action": "pick"})");
  ui_.pendingPanel(root_ / "sealed.bin");
  Json::Ptr picked = replyOf(ui_.scripts.back());
  const json_t* record = json_object_get(picked.get(), "data");
  std::string id = json_string_value(json_object_get(record, "id"));
  // The record's id is 32 characters, each an uppercase hex digit.
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_STREQ(json_string_value(json_object_get(record, "name")), "sealed.bin");
  EXPECT_EQ(json_integer_value(json_object_get(record, "size")), 9);
  EXPECT_TRUE(json_is_true(json_object_get(record, "encrypted")));
  EXPECT_EQ(fs::path(json_string_value(json_object_get(record, "folder"))), root_);
  // A picked file's record has no kind member.
  EXPECT_EQ(json_object_get(record, "kind"), nullptr);

  Json::Ptr revealed = onlyReply(R"({"id": 2, "action": "reveal", "fileId": ")" + id + "\"}");
  EXPECT_TRUE(json_is_true(json_object_get(revealed.get(), "ok")));
  // Reveal succeeds with no data member, and the Ui is asked to show the picked path.
  EXPECT_EQ(json_object_get(revealed.get(), "data"), nullptr);
  EXPECT_EQ(ui_.revealed, std::vector<fs::path>{root_ / "sealed.bin"});

  fs::remove(root_ / "sealed.bin");
  // Once the file is deleted, the stale id and another id both get the same error, and reveal is
  // not called on the Ui again.
  for (const std::string& fileId : {id, std::string("00000000000000000000000000000000")}) {
    Json::Ptr gone = onlyReply(R"({"id": 3, "action": "reveal", "fileId": ")" + fileId + "\"}");
    EXPECT_EQ(text(gone, "error"), "文件已移动或删除，请重新选择。");
  }
  EXPECT_EQ(ui_.revealed.size(), 1u);
}

TEST_F(PlaceholderDelegateTest, FolderPanelStartsAtTheRequestedFolderElseTheOutputFolder) {
  // A string directory becomes the panel's starting folder; the non-string 5 below is ignored, and
  // the panel starts at the output folder Documents/Orbelin.
  send(R"({"id": 1, "action": "pickFolder", "directory": "/srv/x"})");
  ui_.pendingPanel(root_);
  EXPECT_EQ(fs::path(json_string_value(json_object_get(replyOf(ui_.scripts.back()).get(), "data"))),
            root_);
  send(R"({"id": 2, "action": "pickFolder", "directory": 5})");
  ui_.pendingPanel(std::nullopt);
  ASSERT_EQ(ui_.panels.size(), 2u);
  EXPECT_EQ(ui_.panels[0], std::make_pair(Ui::PanelKind::folder, fs::path("/srv/x")));
  EXPECT_EQ(ui_.panels[1].second, root_ / "Documents/Orbelin");

  // A folder whose name is not UTF-8 cannot be handed to the page.
  send(R"({"id": 3, "action": "pickFolder"})");
  ui_.pendingPanel(root_ / "bad\xff");
  Json::Ptr refused = replyOf(ui_.scripts.back());
  EXPECT_TRUE(json_is_false(json_object_get(refused.get(), "ok")));
  EXPECT_EQ(text(refused, "error"), "无法处理该文件名。");
  // This refusal has an empty code, unlike busy replies.
  EXPECT_EQ(text(refused, "code"), "");
}

TEST_F(PlaceholderDelegateTest, SampleIsRegisteredOrReportedMissing) {
  Json::Ptr sample = onlyReply(R"({"id": 1, "action": "sample"})");
  EXPECT_STREQ(json_string_value(json_object_get(json_object_get(sample.get(), "data"), "name")),
               "plain.txt");
  ui_.sample.reset();
  Json::Ptr missing = onlyReply(R"({"id": 2, "action": "sample"})");
  EXPECT_EQ(text(missing, "error"), "未找到示例文件。");
}

TEST_F(PlaceholderDelegateTest, OnlyHttpsAddressesGoToTheBrowser) {
  // Only the exact first address is opened: plain http, uppercase HTTPS, an empty host, a
  // javascript address, a space in the host and the empty string are all refused, yet every reply
  // is ok with no data, so the page cannot tell them apart.
  for (const char* url : {"https://orbelin.example/", "http://orbelin.example/", "HTTPS://x/",
                          "https:///path", "javascript:alert(1)", "https://a b/", ""}) {
    Json::Ptr reply =
        onlyReply(std::string(R"({"id": 1, "action": "official", "url": ")") + url + "\"}");
    EXPECT_TRUE(json_is_true(json_object_get(reply.get(), "ok"))) << url;
    EXPECT_EQ(json_object_get(reply.get(), "data"), nullptr) << url;
  }
  EXPECT_EQ(ui_.opened, std::vector<std::string>{"https://orbelin.example/"});
}

TEST_F(PlaceholderDelegateTest, OtherActionsAreRefusedByTheWorkerNotAtOnce) {
  // Unknown actions go to the worker, and no reply is made at once; the request keeps the delegate
  // busy, as the busy reply for id 6 shows, until the worker's refusal arrives.
  EXPECT_TRUE(send(R"({"id": 5, "action": "login", "mail": "a@b.c"})").empty());
  Json::Ptr busy = onlyReply(R"({"id": 6, "action": "init"})");  // the worker's request is in flight
  EXPECT_EQ(text(busy, "code"), "busy");
  Json::Ptr refused = workerReply();
  EXPECT_EQ(json_integer_value(json_object_get(refused.get(), "id")), 5);
  EXPECT_TRUE(json_is_false(json_object_get(refused.get(), "ok")));
  EXPECT_EQ(text(refused, "code"), "unknown_action");
  EXPECT_EQ(text(refused, "error"), "无法识别的操作。");
  EXPECT_EQ(json_object_get(refused.get(), "data"), nullptr);
  // After the worker's reply has been drained, requests are answered again.
  EXPECT_TRUE(onlyReply(R"({"id": 7, "action": "init"})"));
}

TEST_F(PlaceholderDelegateTest, OnlyTheLastFileOpenedBeforeLoadingArrivesAfterADelay) {
  // Before the page has loaded, the files are held, not delivered: an empty list leaves the held
  // file in place, and only plain.txt from the last non-empty call arrives.
  delegate_.openFiles({root_ / "sealed.bin", root_ / "ignored.txt"});
  delegate_.openFiles({root_ / "plain.txt"});
  delegate_.openFiles({});
  // Draining before loading gives no script, so nothing was queued.
  main_.runPending();
  EXPECT_TRUE(ui_.scripts.empty());
  delegate_.pageDidFinishLoading();
  // Loading queues exactly one delivery, asked for with a 150 ms delay.
  EXPECT_EQ(main_.delays, std::vector<std::chrono::milliseconds>{150ms});
  main_.runPending();
  ASSERT_EQ(ui_.scripts.size(), 1u);
  EXPECT_TRUE(ui_.scripts[0].starts_with("window.__orbelIncoming && window.__orbelIncoming({"));
  EXPECT_NE(ui_.scripts[0].find("\"name\":\"plain.txt\""), std::string::npos);

  // Once loaded, a file is delivered at once; a vanished one is a note.
  delegate_.openFiles({root_ / "gone.txt"});
  // After loading, the delivery happens during the call itself, with no drain; a missing file
  // becomes a note carrying the system's error text.
  ASSERT_EQ(ui_.scripts.size(), 2u);
  EXPECT_EQ(ui_.scripts[1],
            PageScripts::incomingFailed("No such file or directory"));
}

}  // namespace
}  // namespace orbelin

namespace orbelin {
namespace {

// A worker action that needs the main thread, or one that never returns.
class StuckDelegate final : public PlaceholderDelegate {
 public:
  using PlaceholderDelegate::PlaceholderDelegate;
  // Atomic because the worker sets these while the test thread reads them; forever is a plain bool
  // set before any message is sent.
  std::atomic<bool> waiting{false};
  std::atomic<bool> handedOver{true};
  bool forever = false;

 protected:
  // Runs on the worker: it signals waiting, then either blocks for good or asks the main thread
  // for an empty job and records whether that hand-over succeeded; it returns no reply object.
  Json::Ptr dispatchBackground(const std::string&, const json_t*) override {
    waiting = true;
    if (forever) {
      // The temporary promise lasts until the end of this statement and is never set, so the wait
      // never returns.
      std::promise<void>().get_future().wait();
    }
    handedOver = mainThread().postAndWait([] {});
    return nullptr;
  }
};

// The main queue is never drained, so the worker's postAndWait can only return if termination
// closes the queue; handedOver must then be false, and a later drain must emit no reply.
TEST(Termination, ReleasesAWorkerThatWaitsForTheMainThreadAndDropsItsReply) {
  kelvo_test::TempDir dir;
  FakeUi ui;
  ui.folders = {fs::path(dir.path()) / "data", fs::path(dir.path()) / "Documents"};
  ManualMainThread main;  // never drained again: the main loop has ended
  StuckDelegate delegate(ui, main);
  // The process action reaches dispatchBackground on the worker.
  delegate.userContentController(R"({"id": 1, "action": "process"})");
  while (!delegate.waiting) std::this_thread::yield();
  delegate.applicationWillTerminate();  // returns: the worker was let go
  EXPECT_FALSE(delegate.handedOver);
  main.runPending();
  EXPECT_TRUE(ui.scripts.empty());
}

TEST(TerminationDeathTest, EndsTheProcessWhenTheWorkerDoesNotReturn) {
  // The threadsafe style runs the death test in a fresh run of the test binary, which suits a
  // process that already has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The test passes only if termination itself ends the process with code 0; returning would reach
  // abort, which gives no exit code of 0.
  EXPECT_EXIT(
      {
        FakeUi ui;  // no folders: the process ends before anything is cleaned
        ManualMainThread main;
        StuckDelegate delegate(ui, main);
        delegate.forever = true;
        delegate.userContentController(R"({"id": 1, "action": "process"})");
        while (!delegate.waiting) std::this_thread::yield();
        delegate.applicationWillTerminate();
        std::fprintf(stderr, "still running\n");
        std::abort();
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orbelin
