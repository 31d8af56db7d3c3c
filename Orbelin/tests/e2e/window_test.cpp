// The window, the web view and the page's channel, on a real display: what
// the shell must do whatever the program's logic behind it.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "LocalPageSchemeHandler.h"
#include "OrbelinDriver.h"
#include "Ui.h"

namespace orbelin::e2e {
namespace {

namespace fs = std::filesystem;

std::string member(const Json::Ptr& object, const char* name) {
  const json_t* value = json_object_get(object.get(), name);
  return json_is_string(value) ? json_string_value(value) : "";
}

TEST(Window, OpensOnThePageAtItsSizeAndKeepsItsMinimum) {
  OrbelinDriver driver(OrbelinDriver::optionsFor("window"));
  int status = driver.run([](OrbelinDriver& d) {
    ASSERT_TRUE(d.waitForStart());
    EXPECT_STREQ(webkit_web_view_get_uri(d.webView()), LocalPageSchemeHandler::pageUrl);
    EXPECT_STREQ(gtk_window_get_title(d.window()), "Orbelin");
    int width = 0, height = 0;
    gtk_window_get_size(d.window(), &width, &height);
    EXPECT_EQ(width, OrbelinApplication::width);
    EXPECT_EQ(height, OrbelinApplication::height);
    // The page asked for the version and the folders, in that order.
    ASSERT_EQ(d.posted().size(), 2u);
    EXPECT_EQ(member(Json::parse(d.posted()[0]), "action"), "versionInfo");
    EXPECT_EQ(member(Json::parse(d.posted()[1]), "action"), "init");
    EXPECT_EQ(d.eval("document.getElementById('version').textContent"), "\"Orbelin 0.1.0 · Linux x86_64\"");
    d.snapshot("signIn");
    d.snapshotScreen("window");

    // Far below the minimum: the X window itself stops at 720 x 520.
    gtk_window_resize(d.window(), 300, 200);
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(d.window()));
    ASSERT_TRUE(d.waitUntil([&] {
      return gdk_window_get_width(native) == OrbelinApplication::minWidth &&
             gdk_window_get_height(native) == OrbelinApplication::minHeight;
    })) << gdk_window_get_width(native)
        << " x " << gdk_window_get_height(native);
    d.snapshotScreen("window-minimum");
  });
  EXPECT_EQ(status, 0);
}

// Each script tries to leave the page; the decision must be "ignore" and the
// document must be the same one afterwards. A pop-up opened without a user's
// click is refused by WebKit before any decision.
TEST(WebView, NavigatesNowhereButToItsPage) {
  struct Case {
    const char* what;
    const char* script;
    const char* asked;  // the address the decision is asked for
  };
  const Case cases[] = {
      {"link elsewhere",
       "var a = document.createElement('a'); a.href = 'https://example.org/x';"
       "document.body.appendChild(a); a.click();",
       "https://example.org/x"},
      {"location elsewhere", "location.href = 'https://example.org/y';", "https://example.org/y"},
      {"other page on the scheme", "location.href = 'orbel://app/other.html';", "orbel://app/other.html"},
      {"link to a new window",
       "var b = document.createElement('a'); b.target = '_blank';"
       "b.href = 'https://example.org/w'; document.body.appendChild(b); b.click();",
       "https://example.org/w"},
  };
  OrbelinDriver driver(OrbelinDriver::optionsFor("navigation"));
  driver.run([&](OrbelinDriver& d) {
    ASSERT_TRUE(d.waitForView("signIn"));
    // Every decision asked of the web view is seen here first, before the
    // shell's handler answers it.
    static std::vector<std::string> asked;
    guint signal = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
    gulong hook = g_signal_add_emission_hook(
        signal, 0,
        [](GSignalInvocationHint*, guint, const GValue* values, gpointer) -> gboolean {
          auto* decision = WEBKIT_POLICY_DECISION(g_value_get_object(&values[1]));
          if (WEBKIT_IS_NAVIGATION_POLICY_DECISION(decision)) {
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            asked.emplace_back(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
          }
          return TRUE;
        },
        nullptr, nullptr);
    d.eval("window.__samePage = true");
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      asked.clear();
      d.eval(c.script);
      ASSERT_TRUE(d.waitUntil([&] { return !asked.empty(); }));
      EXPECT_EQ(asked, std::vector<std::string>{c.asked});
      // Evaluated after the decision: still the document that was marked.
      EXPECT_EQ(d.eval("window.__samePage === true && document.body.dataset.view"), "\"signIn\"");
      EXPECT_STREQ(webkit_web_view_get_uri(d.webView()), LocalPageSchemeHandler::pageUrl);
    }
    EXPECT_EQ(d.eval("window.open('https://example.org/z') === null"), "true");
    g_signal_remove_emission_hook(signal, hook);
  });
}

// Any path on the scheme is answered with the page, byte for byte.
TEST(WebView, AnotherPathOnTheSchemeGetsThePage) {
  OrbelinDriver::Options options = OrbelinDriver::optionsFor("scheme");
  std::ifstream in(options.resources / Ui::pageResource, std::ios::binary);
  std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  OrbelinDriver driver(options);
  driver.run([&](OrbelinDriver& d) {
    ASSERT_TRUE(d.waitForView("signIn"));
    // A second view on the program's context, without the navigation rule.
    WebKitWebView* other = WEBKIT_WEB_VIEW(g_object_ref_sink(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", webkit_web_view_get_context(d.webView()), nullptr)));
    for (const char* uri : {"orbel://app/images/logo.png", "orbel://other/", "orbel://app/"}) {
      SCOPED_TRACE(uri);
      bool finished = false;
      gulong handler =
          g_signal_connect(other, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer f) {
                             if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(f) = true;
                           }),
                           &finished);
      webkit_web_view_load_uri(other, uri);
      ASSERT_TRUE(d.waitUntil([&] { return finished; }));
      g_signal_handler_disconnect(other, handler);

      WebKitWebResource* resource = webkit_web_view_get_main_resource(other);
      WebKitURIResponse* response = webkit_web_resource_get_response(resource);
      EXPECT_STREQ(webkit_uri_response_get_mime_type(response), "text/html");
      struct Data {
        bool done = false;
        std::string bytes;
      } data;
      webkit_web_resource_get_data(
          resource, nullptr,
          [](GObject* source, GAsyncResult* result, gpointer out) {
            auto* d = static_cast<Data*>(out);
            gsize length = 0;
            guchar* bytes = webkit_web_resource_get_data_finish(WEBKIT_WEB_RESOURCE(source), result, &length, nullptr);
            if (bytes) d->bytes.assign(reinterpret_cast<char*>(bytes), length);
            g_free(bytes);
            d->done = true;
          },
          &data);
      ASSERT_TRUE(d.waitUntil([&] { return data.done; }));
      EXPECT_TRUE(data.bytes == page) << data.bytes.size() << " bytes, page " << page.size();
    }
    g_object_unref(other);
  });
}

TEST(Startup, WithoutThePageShowsTheFailureAndQuits) {
  OrbelinDriver driver(OrbelinDriver::optionsFor("no-page", false));
  bool sawAlert = false;
  int status = driver.run([&](OrbelinDriver& d) {
    GtkMessageDialog* alert = nullptr;
    ASSERT_TRUE(d.waitUntil([&] {
      GList* windows = gtk_window_list_toplevels();
      for (GList* w = windows; w; w = w->next) {
        if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) {
          alert = GTK_MESSAGE_DIALOG(w->data);
        }
      }
      g_list_free(windows);
      return alert != nullptr;
    }));
    sawAlert = true;
    EXPECT_EQ(d.window(), nullptr);  // nothing else was built
    gchar* text = nullptr;
    gchar* secondary = nullptr;
    g_object_get(alert, "text", &text, "secondary-text", &secondary, nullptr);
    EXPECT_STREQ(text, "启动失败");
    EXPECT_STREQ(secondary, "缺少应用界面资源文件（workspace.html）。");
    g_free(text);
    g_free(secondary);
    ASSERT_TRUE(d.waitUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(alert)); }));
    d.snapshotScreen("startup-failure");
    gtk_dialog_response(GTK_DIALOG(alert), GTK_RESPONSE_OK);
    GList* left = gtk_application_get_windows(d.application().application());
    EXPECT_EQ(left, nullptr);
  });
  EXPECT_TRUE(sawAlert);
  EXPECT_EQ(status, 0);
}

// Texts the program quotes into scripts reach the page's note unchanged.
TEST(Scripts, QuotedTextsReachThePageIntact) {
  const std::vector<std::pair<std::string, std::string>> notes = {
      {"双引号\"", "反斜杠\\ 与 \\\""},
      {"换行", "第一行\n第二行\r\n第三行"},
      {"分隔符", "行\u2028分隔\u2029段落"},
      {"表情", "🔐 文件 😀"},
      {"脚本", "</script><script>window.__injected = 1</script>' + '"},
      {"", ""},
  };
  OrbelinDriver driver(OrbelinDriver::optionsFor("quoting"));
  driver.run([&](OrbelinDriver& d) {
    ASSERT_TRUE(d.waitForView("signIn"));
    for (size_t i = 0; i < notes.size(); ++i) {
      SCOPED_TRACE(i);
      d.delegate().dropRejected(notes[i].first, notes[i].second);
      std::string count = std::to_string(i + 1);
      ASSERT_TRUE(d.waitForScript("window.__e2e.notes.length === " + count));
      Json::Ptr note = d.evalJson("window.__e2e.notes[" + std::to_string(i) + "]");
      EXPECT_EQ(member(note, "title"), notes[i].first);
      EXPECT_EQ(member(note, "message"), notes[i].second);
    }
    EXPECT_EQ(d.eval("window.__injected === undefined"), "true");
    EXPECT_EQ(d.eval("document.getElementById('noteMessage').textContent"), "\"\"");
    d.delegate().dropRejected(notes[0].first, notes[0].second);
    ASSERT_TRUE(d.waitForScript("window.__e2e.notes.length === 7"));
    d.snapshot("note");
  });
}

}  // namespace
}  // namespace orbelin::e2e

namespace orbelin::e2e {
namespace {

// The open panel as the user sees it: a file chooser window, answered once it
// shows the file to choose, or cancelled; other requests are busy meanwhile.
TEST(Panels, ChooseAFileOrAFolderOrNothing) {
  fs::path folder = testFolder("panels");
  std::ofstream(folder / "chosen.txt") << "chosen";
  OrbelinDriver driver(OrbelinDriver::optionsFor("panels"));
  driver.run([&](OrbelinDriver& d) {
    ASSERT_TRUE(d.waitForStart());
    auto chooser = [&]() -> GtkFileChooser* {
      GtkFileChooser* found = nullptr;
      GList* windows = gtk_window_list_toplevels();
      for (GList* w = windows; w; w = w->next) {
        if (GTK_IS_FILE_CHOOSER(w->data) && gtk_widget_get_mapped(GTK_WIDGET(w->data))) {
          found = GTK_FILE_CHOOSER(w->data);
        }
      }
      g_list_free(windows);
      return found;
    };
    auto post = [&](int id, const std::string& members) {
      d.eval("window.webkit.messageHandlers.orbel.postMessage({id: " + std::to_string(id) + members + "}); true");
    };
    auto reply = [&](int id) {
      std::string find = "window.__e2e.replies.filter(function (r) { return r.id === " + std::to_string(id) + "; })";
      EXPECT_TRUE(d.waitForScript(find + ".length === 1"));
      return d.evalJson(find + "[0]");
    };
    struct Case {
      std::string members;
      fs::path choose;    // empty: cancel
      const char* state;  // the screen shot's, or null
    };
    const Case cases[] = {
        {", action: 'pick'", folder / "chosen.txt", "panel-file"},
        {", action: 'pickFolder', directory: '" + folder.string() + "'", folder, "panel-folder"},
        {", action: 'pick'", "", nullptr},
    };
    int id = 100;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.members);
      int asked = ++id;
      post(asked, c.members);
      GtkFileChooser* panel = nullptr;
      ASSERT_TRUE(d.waitUntil([&] { return (panel = chooser()) != nullptr; }));
      post(++id, ", action: 'versionInfo'");
      EXPECT_STREQ(json_string_value(json_object_get(reply(id).get(), "code")), "busy");
      if (!c.choose.empty()) {
        // A folder is chosen by showing it: in folder mode the chooser answers
        // its current folder when nothing inside is selected. Selecting the
        // folder within its parent instead would race with the parent's
        // listing, which drops the selection when it finishes loading.
        if (fs::is_directory(c.choose)) {
          gtk_file_chooser_set_current_folder(panel, c.choose.c_str());
        } else {
          gtk_file_chooser_set_filename(panel, c.choose.c_str());
        }
        ASSERT_TRUE(d.waitUntil([&] {
          gchar* name = gtk_file_chooser_get_filename(panel);
          bool there = name && fs::path(name) == c.choose;
          g_free(name);
          return there;
        }));
        if (c.state) d.snapshotScreen(c.state);
      }
      gtk_dialog_response(GTK_DIALOG(panel), c.choose.empty() ? GTK_RESPONSE_CANCEL : GTK_RESPONSE_ACCEPT);
      Json::Ptr answer = reply(asked);
      EXPECT_TRUE(json_is_true(json_object_get(answer.get(), "ok")));
      const json_t* data = json_object_get(answer.get(), "data");
      if (c.choose.empty()) {
        EXPECT_TRUE(json_is_null(data));
      } else if (json_is_string(data)) {
        EXPECT_EQ(fs::path(json_string_value(data)), c.choose);
      } else {
        EXPECT_STREQ(json_string_value(json_object_get(data, "name")), "chosen.txt");
      }
    }
  });
}

}  // namespace
}  // namespace orbelin::e2e
