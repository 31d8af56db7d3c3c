// The page through all of its views, driven through its DOM, with the
// program's own logic behind it: the stand-in's business back end over
// HTTPS and the fake client API as the crypto service. Sign-up with a
// mailed code, the crypto-service check (held, then pending, then joined),
// the workspace, errors as they come, sign-out, and a sign-in that the back
// end ends.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>

#include "FakeWujApi.h"
#include "MacAppDelegate.h"
#include "OrbelinDriver.h"
#include "kelvo_test/local_services_environment.h"

namespace orbelin::e2e {
namespace {

namespace fs = std::filesystem;
using kelvo_test::LocalServicesEnvironment;

const char* const kAlice = "alice@example.com";
const char* const kPassword = "secret pass 1";

std::string text(const Json::Ptr& object, const char* name) {
  const json_t* value = json_object_get(object.get(), name);
  return json_is_string(value) ? json_string_value(value) : "<not a string>";
}

// The data of the last reply the page received.
Json::Ptr lastData(OrbelinDriver& d) {
  return d.evalJson("window.__e2e.replies[window.__e2e.replies.length - 1].data");
}

TEST(Page, WalksThroughEveryView) {
  kelvo::LocalServices& services = LocalServicesEnvironment::services();
  services.reset();
  OrbelinDriver::Options options = OrbelinDriver::optionsFor("page");
  useBackEnd(options.resources, services);
  options.delegate = [](Ui& ui, MainThread& mainThread) {
    return std::make_unique<MacAppDelegate>(ui, mainThread, fake::api());
  };

  // The first check's test encryption waits until the test has looked at
  // the busy page, and then reports the service as still provisioning.
  fake::reset();
  std::promise<void> releaseProbe;
  std::shared_future<void> probeReleased = releaseProbe.get_future().share();
  std::atomic<bool> probeHeld{false};
  fake::state().encryptRc = 0xD00002;
  fake::state().onBlock = [&](const fake::BlockCall&) {
    probeHeld = true;
    probeReleased.wait();
  };

  OrbelinDriver driver(options);
  int status = driver.run([&](OrbelinDriver& d) {
    ASSERT_TRUE(d.waitForStart());
    fs::path sample = options.resources / Ui::sampleResource;
    // A file that arrives before the workspace waits for it.
    d.delegate().deliverIncoming(sample);
    ASSERT_TRUE(d.waitForScript("window.__e2e.incoming.length === 1"));

    // Sign-up with the code the back end mailed.
    d.click("tabSignup");
    EXPECT_EQ(d.eval("getComputedStyle(document.getElementById('code')).display !== 'none' && "
                     "document.getElementById('confirmPassword').offsetParent !== null"),
              "true");
    d.fill("mail", ' ' + std::string(kAlice) + ' ');
    d.click("sendCode");
    ASSERT_TRUE(d.waitUntilIdle());
    EXPECT_EQ(d.eval("document.getElementById('signInMessage').textContent"), "\"验证码已发送，请查收邮件。\"");
    std::string code = services.control("GET", "codes?email=alice%40example.com")["code"];
    d.fill("code", code);
    d.fill("password", kPassword);
    d.fill("confirmPassword", kPassword);
    d.snapshot("signIn-signup");
    d.click("signupButton");

    // Signed in but not verified: the check runs, and while it does the
    // page takes no other request.
    ASSERT_TRUE(d.waitForView("probe"));
    ASSERT_TRUE(d.waitUntil([&] { return probeHeld.load(); }));
    EXPECT_EQ(d.eval("document.body.dataset.busy"), "\"true\"");
    EXPECT_EQ(d.eval("document.getElementById('probeLogout').disabled"), "true");
    EXPECT_EQ(d.eval("getComputedStyle(document.getElementById('busyIndicator')).visibility"), "\"visible\"");
    EXPECT_EQ(d.eval("document.getElementById('password').value"), "\"\"");  // cleared
    d.snapshot("probe-busy");
    releaseProbe.set_value();
    ASSERT_TRUE(d.waitUntilIdle());
    EXPECT_EQ(d.eval("document.getElementById('probeMessage').textContent"), "\"工单已受理，量子平台仍在开通服务。\"");
    EXPECT_EQ(d.eval("document.getElementById('probeRetry').hidden"), "false");
    d.snapshot("probe-retry");

    // The worker is idle again: the crypto service answers from now on.
    fake::state().onBlock = nullptr;
    fake::state().encryptRc = 0;
    d.click("probeRetry");
    ASSERT_TRUE(d.waitForView("workspace"));
    ASSERT_TRUE(d.waitUntilIdle());
    EXPECT_EQ(d.eval("document.querySelectorAll('#fileList li').length"), "1");  // the early file
    d.click("sampleFile");
    ASSERT_TRUE(d.waitForScript("document.querySelectorAll('#fileList li').length === 2"));
    std::string id = text(lastData(d), "id");
    d.snapshot("workspace");

    d.click("process-" + id);
    ASSERT_TRUE(d.waitForScript("document.querySelectorAll('#fileList li').length === 3"));
    EXPECT_EQ(d.eval("document.querySelector('#fileList li:last-child .file-meta').textContent"
                     ".indexOf('本人密文') >= 0"),
              "true");
    Json::Ptr sealed = lastData(d);
    EXPECT_TRUE(fs::is_regular_file(fs::path(text(sealed, "folder")) / text(sealed, "name")));
    EXPECT_EQ(fs::path(text(sealed, "folder")).filename(), "我的密文");

    // A refusal is shown as it came.
    d.click("changePassword");
    d.fill("oldPassword", "not mine 1");
    d.fill("newPassword", "new pass 2");
    d.fill("newPasswordConfirm", "new pass 2");
    d.click("changePasswordSubmit");
    ASSERT_TRUE(d.waitUntilIdle());
    EXPECT_EQ(d.eval("document.getElementById('workspaceMessage').textContent"), "\"原密码有误，请重新输入。\"");
    EXPECT_EQ(d.eval("['oldPassword', 'newPassword', 'newPasswordConfirm'].every(function (i) {"
                     " return document.getElementById(i).value === ''; })"),
              "true");

    d.delegate().dragHover(true);
    ASSERT_TRUE(d.waitForScript("!document.getElementById('dropOverlay').hidden"));
    d.snapshot("workspace-drop-overlay");
    d.delegate().dragHover(false);
    ASSERT_TRUE(d.waitForScript("document.getElementById('dropOverlay').hidden"));
    d.snapshot("workspace-files");

    // A file that arrives while a request is in flight comes with its
    // controls disabled, like every other row, until the reply.
    std::promise<void> releaseSeal;
    std::shared_future<void> sealReleased = releaseSeal.get_future().share();
    std::atomic<bool> sealHeld{false};
    fake::state().onBlock = [&](const fake::BlockCall&) {
      sealHeld = true;
      sealReleased.wait();
    };
    d.click("process-" + id);
    ASSERT_TRUE(d.waitUntil([&] { return sealHeld.load(); }));
    d.delegate().deliverIncoming(sample);
    ASSERT_TRUE(d.waitForScript("document.querySelectorAll('#fileList li').length === 4"));
    const std::string lastRowControls =
        "Array.prototype.map.call(document.querySelectorAll('#fileList li:last-child button, "
        "#fileList li:last-child input'), function (c) { return c.disabled; }).join()";
    EXPECT_EQ(d.eval(lastRowControls), "\"true,true,true,true\"");
    releaseSeal.set_value();
    ASSERT_TRUE(d.waitUntilIdle());
    fake::state().onBlock = nullptr;
    EXPECT_EQ(d.eval("document.querySelectorAll('#fileList li').length"), "5");
    EXPECT_EQ(d.eval("document.querySelectorAll('#fileList button:disabled, #fileList input:disabled').length"), "0");

    d.click("logout");
    ASSERT_TRUE(d.waitForView("signIn"));
    EXPECT_EQ(d.eval("document.querySelectorAll('#fileList li').length"), "0");

    // Signed in again, verified at once this time.
    d.click("tabLogin");
    d.fill("password", kPassword);
    d.click("loginButton");
    ASSERT_TRUE(d.waitForView("workspace"));
    ASSERT_TRUE(d.waitUntilIdle());
    d.click("sampleFile");
    ASSERT_TRUE(d.waitForScript("document.querySelectorAll('#fileList li').length === 1"));
    std::string sampleId = text(lastData(d), "id");

    // A recipient the back end does not know: a warning, still signed in.
    d.fill("recipient-" + sampleId, "nobody@example.com");
    d.click("share-" + sampleId);
    ASSERT_TRUE(d.waitUntilIdle());
    EXPECT_EQ(d.eval("document.getElementById('workspaceMessage').textContent"),
              "\"收件人尚未注册开通，或账号已停用。\"");
    EXPECT_EQ(d.eval("document.body.dataset.view"), "\"workspace\"");

    // The back end ends the sign-in (the account is disabled): the next
    // request is refused with 401 and the page returns to sign-in.
    services.control("POST", "users", {{"email", kAlice}, {"disabled", true}});
    d.fill("recipient-" + sampleId, "b@example.com");
    d.click("share-" + sampleId);
    ASSERT_TRUE(d.waitForView("signIn"));
    EXPECT_EQ(d.eval("document.getElementById('signInMessage').textContent"),
              "\"服务暂时无法完成操作（401），请稍后重试。\"");
    d.snapshot("signIn-expired");

    // What the page sent: increasing ids, string members only, and the
    // sign-in as the form held it.
    int64_t last = 0;
    Json::Ptr login;
    for (const std::string& posted : d.posted()) {
      Json::Ptr message = Json::parse(posted);
      ASSERT_TRUE(json_is_object(message.get())) << posted;
      int64_t messageId = json_integer_value(json_object_get(message.get(), "id"));
      EXPECT_GT(messageId, last) << posted;
      last = messageId;
      const char* key;
      json_t* value;
      json_object_foreach(message.get(), key, value) {
        EXPECT_TRUE(std::string(key) == "id" || json_is_string(value)) << posted;
      }
      if (!login && text(message, "action") == "login") login = std::move(message);
    }
    ASSERT_TRUE(login);
    EXPECT_EQ(text(login, "mail"), kAlice);
    EXPECT_EQ(text(login, "password"), kPassword);
    EXPECT_EQ(json_object_size(login.get()), 4u);
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(fake::state().overlaps.load(), 0);
}

}  // namespace
}  // namespace orbelin::e2e
