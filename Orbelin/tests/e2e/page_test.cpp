// The page through all of its views, driven through its DOM, with the
// program's protocol frame behind it and the back end's answers scripted on
// the worker: sign-in, the crypto-service check, the workspace, errors as
// they come, sign-out and an expired session.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "OrbelinDriver.h"
#include "PlaceholderDelegate.h"

namespace orbelin::e2e {
namespace {

namespace fs = std::filesystem;

// Answers the worker's actions as a back end would, one scripted reply each.
class ScriptedDelegate final : public PlaceholderDelegate {
 public:
  using PlaceholderDelegate::PlaceholderDelegate;

  // Called on the worker before an action is answered (a test may hold it).
  std::function<void(const std::string& action)> onWorker;
  std::atomic<int> probes{0};

 protected:
  bool signedIn() const override { return signedIn_; }

  Json::Ptr dispatchBackground(const std::string& action, const json_t* request) override {
    if (onWorker) onWorker(action);
    if (action == "login") {
      signedIn_ = true;
      return Json::Ptr(json_pack("{s:b}", "ready", 0));
    }
    if (action == "probe") {
      if (++probes == 1) {
        return Json::Ptr(json_pack("{s:b, s:b, s:s}", "ready", 0, "retry", 1, "message",
                                   "工单已受理，量子平台仍在开通服务。"));
      }
      return Json::Ptr(json_pack("{s:b, s:b, s:s}", "ready", 1, "retry", 0, "message", ""));
    }
    if (action == "changePassword") throw ActionError("wrong_password", "原密码有误，请重新输入。");
    if (action == "logout") {
      signedIn_ = false;
      return nullptr;
    }
    if (action == "process") {
      std::string mode = json_string_value(json_object_get(request, "mode"));
      if (mode == "share") {
        signedIn_ = false;
        throw ActionError("session_expired", "请先登录并完成量子安全服务检测。");
      }
      // The "sealed" file is the same file under another record, registered
      // on the main thread as the real action does.
      std::string id = json_string_value(json_object_get(request, "fileId"));
      Json::Ptr record;
      mainThread().postAndWait([&] {
        if (std::optional<fs::path> file = lookUp(id)) record = registerFile(*file, "本人密文");
      });
      if (!record) throw ActionError("not_found", "文件已移动或删除，请重新选择。");
      return record;
    }
    return PlaceholderDelegate::dispatchBackground(action, request);
  }

 private:
  std::atomic<bool> signedIn_{false};
};

std::string text(const Json::Ptr& object, const char* name) {
  const json_t* value = json_object_get(object.get(), name);
  return json_is_string(value) ? json_string_value(value) : "<not a string>";
}

TEST(Page, WalksThroughEveryView) {
  ScriptedDelegate* scripted = nullptr;
  std::promise<void> releaseProbe;
  std::shared_future<void> probeReleased = releaseProbe.get_future().share();
  std::atomic<bool> probeHeld{false};

  OrbelinDriver::Options options = OrbelinDriver::optionsFor("page");
  options.delegate = [&](Ui& ui, MainThread& mainThread) {
    auto delegate = std::make_unique<ScriptedDelegate>(ui, mainThread);
    scripted = delegate.get();
    // The first check waits until the test has looked at the busy page.
    scripted->onWorker = [&](const std::string& action) {
      if (action == "probe" && scripted->probes == 0) {
        probeHeld = true;
        probeReleased.wait();
      }
    };
    return delegate;
  };
  OrbelinDriver driver(options);
  int status = driver.run([&](OrbelinDriver& d) {
    ASSERT_TRUE(d.waitForStart());
    fs::path sample = options.resources / Ui::sampleResource;
    // A file that arrives before the workspace waits for it.
    d.delegate().deliverIncoming(sample);
    ASSERT_TRUE(d.waitForScript("window.__e2e.incoming.length === 1"));

    d.click("tabSignup");
    EXPECT_EQ(d.eval("getComputedStyle(document.getElementById('code')).display !== 'none' && "
                     "document.getElementById('confirmPassword').offsetParent !== null"),
              "true");
    d.snapshot("signIn-signup");
    d.click("tabLogin");
    d.fill("mail", " a@example.com ");
    d.fill("password", "secret pass 1");
    d.click("loginButton");

    // Signed in but not ready: the check runs, and while it does the page
    // takes no other request.
    ASSERT_TRUE(d.waitForView("probe"));
    ASSERT_TRUE(d.waitUntil([&] { return probeHeld.load(); }));
    EXPECT_EQ(d.eval("document.body.dataset.busy"), "\"true\"");
    EXPECT_EQ(d.eval("document.getElementById('probeLogout').disabled"), "true");
    EXPECT_EQ(d.eval("getComputedStyle(document.getElementById('busyIndicator')).visibility"),
              "\"visible\"");
    EXPECT_EQ(d.eval("document.getElementById('password').value"), "\"\"");  // cleared
    d.snapshot("probe-busy");
    releaseProbe.set_value();
    ASSERT_TRUE(d.waitUntilIdle());
    EXPECT_EQ(d.eval("document.getElementById('probeMessage').textContent"),
              "\"工单已受理，量子平台仍在开通服务。\"");
    EXPECT_EQ(d.eval("document.getElementById('probeRetry').hidden"), "false");
    d.snapshot("probe-retry");

    d.click("probeRetry");
    ASSERT_TRUE(d.waitForView("workspace"));
    ASSERT_TRUE(d.waitUntilIdle());
    EXPECT_EQ(d.eval("document.querySelectorAll('#fileList li').length"), "1");  // the early file
    d.click("sampleFile");
    ASSERT_TRUE(d.waitForScript("document.querySelectorAll('#fileList li').length === 2"));
    Json::Ptr record = d.evalJson("window.__e2e.replies[window.__e2e.replies.length - 1].data");
    std::string id = text(record, "id");
    d.snapshot("workspace");

    d.click("process-" + id);
    ASSERT_TRUE(d.waitForScript("document.querySelectorAll('#fileList li').length === 3"));
    EXPECT_EQ(d.eval("document.querySelector('#fileList li:last-child .file-meta').textContent"
                     ".indexOf('本人密文') >= 0"),
              "true");

    // An error is shown as it came.
    d.click("changePassword");
    d.fill("oldPassword", "old 1");
    d.fill("newPassword", "new pass 2");
    d.fill("newPasswordConfirm", "new pass 2");
    d.click("changePasswordSubmit");
    ASSERT_TRUE(d.waitUntilIdle());
    EXPECT_EQ(d.eval("document.getElementById('workspaceMessage').textContent"),
              "\"原密码有误，请重新输入。\"");
    EXPECT_EQ(d.eval("['oldPassword', 'newPassword', 'newPasswordConfirm'].every(function (i) {"
                     " return document.getElementById(i).value === ''; })"),
              "true");

    d.delegate().dragHover(true);
    ASSERT_TRUE(d.waitForScript("!document.getElementById('dropOverlay').hidden"));
    d.snapshot("workspace-drop-overlay");
    d.delegate().dragHover(false);
    ASSERT_TRUE(d.waitForScript("document.getElementById('dropOverlay').hidden"));
    d.snapshot("workspace-files");

    d.click("logout");
    ASSERT_TRUE(d.waitForView("signIn"));
    EXPECT_EQ(d.eval("document.querySelectorAll('#fileList li').length"), "0");

    // Signed in again, ready at the first check this time; then the session
    // runs out during a share.
    d.fill("password", "secret pass 1");
    d.click("loginButton");
    ASSERT_TRUE(d.waitForView("workspace"));
    ASSERT_TRUE(d.waitUntilIdle());
    d.click("sampleFile");
    ASSERT_TRUE(d.waitForScript("document.querySelectorAll('#fileList li').length === 1"));
    record = d.evalJson("window.__e2e.replies[window.__e2e.replies.length - 1].data");
    d.fill("recipient-" + text(record, "id"), "b@example.com");
    d.click("share-" + text(record, "id"));
    ASSERT_TRUE(d.waitForView("signIn"));
    EXPECT_EQ(d.eval("document.getElementById('signInMessage').textContent"),
              "\"请先登录并完成量子安全服务检测。\"");
    d.snapshot("signIn-expired");

    // What the page sent: increasing ids, string members only.
    int64_t last = 0;
    for (const std::string& posted : d.posted()) {
      Json::Ptr message = Json::parse(posted);
      ASSERT_TRUE(json_is_object(message.get())) << posted;
      int64_t id = json_integer_value(json_object_get(message.get(), "id"));
      EXPECT_GT(id, last) << posted;
      last = id;
      const char* key;
      json_t* value;
      json_object_foreach(message.get(), key, value) {
        EXPECT_TRUE(std::string(key) == "id" || json_is_string(value)) << posted;
      }
    }
    Json::Ptr login = Json::parse(d.posted()[2]);
    EXPECT_EQ(text(login, "action"), "login");
    EXPECT_EQ(text(login, "mail"), "a@example.com");
    EXPECT_EQ(text(login, "password"), "secret pass 1");
    EXPECT_EQ(json_object_size(login.get()), 4u);
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace orbelin::e2e
