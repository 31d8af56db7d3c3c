// The desktop program against what it is built on, in real windows:
//
// - launch to page ready (the sign-in view shown): the program, against a
//   bare GTK window whose WebKit view loads the same page bytes and answers
//   the page's two start-up requests at once; each launch with a fresh web
//   process (goal: ratio at most 1.3);
// - drop to sealed for a 1 MiB file: from the drop callback to the
//   container's record on the page, against VaultWorkflow::run of the same
//   file alone (goal: ratio at most 1.1).
//
// Both run the program's own logic over the whole crypto stack (libWujApi,
// libKelvoSafApi and its soft module) against the stand-in services,
// started and stopped here.
//
// Run (a display and a session bus of its own):
//   xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- orbelin_desktop_bench
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

#include <openssl/rand.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "Json.h"
#include "MacAppDelegate.h"
#include "OrbelinApplication.h"
#include "VaultWorkflow.h"
#include "local_services_launcher.h"
#include "ratio_reporter.h"
#include "repetitions.h"

namespace {

namespace fs = std::filesystem;
using namespace orbelin;
using Clock = std::chrono::steady_clock;

const char* const kMail = "bench@example.com";
const char* const kPassword = "bench pass 1";
constexpr size_t kDropSize = 1u << 20;

// Reports to the channel "bench": every view the page shows, and the
// record of every container it receives. Once window.__benchSeal is set, a
// file that arrives on the page is sealed at once.
constexpr const char* kObserver = R"JS(
(function () {
  function post(message) { window.webkit.messageHandlers.bench.postMessage(message); }
  new MutationObserver(function () {
    post({ view: document.body.dataset.view, busy: document.body.dataset.busy });
  }).observe(document.body, { attributes: true, attributeFilter: ['data-view', 'data-busy'] });
  var reply = window.__orbelReply;
  if (reply) window.__orbelReply = function (r) {
    var result = reply.apply(this, arguments);
    if (r && r.ok && r.data && r.data.encrypted === true) post({ sealed: r.data.folder + '/' + r.data.name });
    return result;
  };
  var incoming = window.__orbelIncoming;
  if (incoming) window.__orbelIncoming = function (record) {
    var result = incoming.apply(this, arguments);
    if (window.__benchSeal) document.getElementById('process-' + record.id).click();
    return result;
  };
}());
)JS";

struct Run {
  fs::path root;       // the run's own home and folders
  fs::path resources;  // page, sample, settings
  fs::path dropFile;   // 1 MiB of random bytes
  std::string page;    // the page's bytes
  std::optional<kelvo::LocalServices> services;
};

Run& run() {
  static Run r;
  return r;
}

void set(const char* name, const fs::path& value) { setenv(name, value.c_str(), 1); }

// A fresh home, XDG folders and temporary folder, the stand-in with a
// verified user, and the program's resources with settings for it; all set
// before GTK starts (GLib reads the environment once).
void prepare(const fs::path& staged) {
  Run& r = run();
  char pattern[] = "/tmp/orbelin-bench-XXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  r.root = pattern;
  for (const char* folder : {"home", "config", "data", "cache", "state", "runtime", "tmp", "resources"})
    fs::create_directory(r.root / folder);
  fs::permissions(r.root / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  set("HOME", r.root / "home");
  set("XDG_CONFIG_HOME", r.root / "config");
  set("XDG_DATA_HOME", r.root / "data");
  set("XDG_CACHE_HOME", r.root / "cache");
  set("XDG_STATE_HOME", r.root / "state");
  set("XDG_RUNTIME_DIR", r.root / "runtime");
  set("TMPDIR", r.root / "tmp");
  setenv("GTK_USE_PORTAL", "0", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 1);
  setenv("GSETTINGS_BACKEND", "memory", 1);
  setenv("NO_PROXY", "127.0.0.1,localhost", 1);

  r.services = kelvo::LocalServices::start();
  set("SSL_CERT_FILE", r.services->caFile());
  r.services->control("POST", "users", {{"email", kMail}, {"password", kPassword}, {"activation", "verified"}});

  r.resources = r.root / "resources";
  fs::copy_file(staged / Ui::pageResource, r.resources / Ui::pageResource);
  fs::copy_file(staged / Ui::sampleResource, r.resources / Ui::sampleResource);
  std::ofstream(r.resources / Ui::settingsResource)
      << "{\"backendBaseUrl\": \"" << r.services->url("biz") << "/biz/production/\", "
      << "\"expectedAppId\": \"OrbelinLocal\", \"expectedQdnsUrl\": \"" << r.services->url("qdns") << "\"}\n";
  std::ifstream in(r.resources / Ui::pageResource, std::ios::binary);
  r.page.assign(std::istreambuf_iterator<char>(in), {});

  r.dropFile = r.root / "drop.bin";
  std::string bytes(kDropSize, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  std::ofstream(r.dropFile, std::ios::binary) << bytes;
}

void cleanUp() {
  Run& r = run();
  if (r.services) r.services->stop();
  std::error_code ignored;
  fs::remove_all(r.root, ignored);
}

// What the page told the channel "bench" last.
struct PageState {
  std::string view;
  std::string busy;
  int sealed = 0;
  std::string lastSealed;  // the path of the container last received
};

void observePage(WebKitWebView* view, PageState* page) {
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  g_signal_connect(content, "script-message-received::bench",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
                     auto* p = static_cast<PageState*>(data);
                     gchar* text = jsc_value_to_json(webkit_javascript_result_get_js_value(result), 0);
                     Json::Ptr message = Json::parse(text ? text : "");
                     g_free(text);
                     auto member = [&](const char* name) {
                       const json_t* value = json_object_get(message.get(), name);
                       return json_is_string(value) ? std::optional<std::string>(json_string_value(value))
                                                    : std::nullopt;
                     };
                     if (auto v = member("view")) p->view = *v;
                     if (auto b = member("busy")) p->busy = *b;
                     if (auto sealed = member("sealed")) {
                       p->lastSealed = *sealed;
                       ++p->sealed;
                     }
                   }),
                   page);
  webkit_user_content_manager_register_script_message_handler(content, "bench");
  WebKitUserScript* script = webkit_user_script_new(kObserver, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

// Iterates the main context until done holds.
template <typename Done>
void waitFor(Done done) {
  while (!done()) g_main_context_iteration(nullptr, TRUE);
}

void script(WebKitWebView* view, const std::string& text) {
  webkit_web_view_evaluate_javascript(view, text.data(), static_cast<gssize>(text.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

// The program as main builds it (its own crypto service); body runs
// once it is up and the program quits when body returns.
template <typename Body>
void runProgram(PageState& page, Body body) {
  MacAppDelegate* delegate = nullptr;
  OrbelinApplication app(
      ResourceDir(run().resources),
      [&delegate](Ui& ui, MainThread& mainThread) {
        auto made = std::make_unique<MacAppDelegate>(ui, mainThread);
        delegate = made.get();
        return made;
      },
      [&page](WebKitWebView* view) { observePage(view, &page); });
  struct Start {
    OrbelinApplication* app;
    MacAppDelegate** delegate;
    Body* body;
  } start{&app, &delegate, &body};
  g_signal_connect_after(app.application(), "activate", G_CALLBACK(+[](GApplication*, gpointer data) {
                           g_idle_add(
                               [](gpointer d) -> gboolean {
                                 auto* s = static_cast<Start*>(d);
                                 (*s->body)(*s->app, **s->delegate);
                                 g_application_quit(G_APPLICATION(s->app->application()));
                                 return G_SOURCE_REMOVE;
                               },
                               data);
                         }),
                         &start);
  char name[] = "Orbelin";
  char* argv[] = {name, nullptr};
  app.run(1, argv);
}

void BM_LaunchToSignIn_Program(benchmark::State& state) {
  for (auto _ : state) {
    PageState page;
    Clock::time_point began = Clock::now();
    std::optional<Clock::duration> ready;
    runProgram(page, [&](OrbelinApplication&, MacAppDelegate&) {
      waitFor([&] { return page.view == "signIn" && page.busy == "false"; });
      ready = Clock::now() - began;
    });
    state.SetIterationTime(std::chrono::duration<double>(ready.value_or(Clock::duration::zero())).count());
  }
}

// The peer: a window and a web view of a fresh web context, the same page
// bytes, and an answer to each start-up request as soon as it is posted.
void BM_LaunchToSignIn_BareWebView(benchmark::State& state) {
  for (auto _ : state) {
    PageState page;
    Clock::time_point began = Clock::now();
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    g_signal_connect(content, "script-message-received::orbel",
                     G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
                       gchar* text = jsc_value_to_json(webkit_javascript_result_get_js_value(result), 0);
                       Json::Ptr request = Json::parse(text ? text : "");
                       g_free(text);
                       std::string action = json_string_value(json_object_get(request.get(), "action"));
                       std::string answer = action == "versionInfo" ? R"({"platform": "Linux x86_64", "version": "0"})"
                                                                    : R"({"dir": "/tmp", "defaultDir": "/tmp"})";
                       script(WEBKIT_WEB_VIEW(data),
                              "window.__orbelReply({id: " +
                                  std::to_string(json_integer_value(json_object_get(request.get(), "id"))) +
                                  ", ok: true, error: '', code: '', signedIn: false, data: " + answer + "})");
                     }),
                     view);
    webkit_user_content_manager_register_script_message_handler(content, "orbel");
    observePage(view, &page);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), OrbelinApplication::width, OrbelinApplication::height);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);
    GBytes* bytes = g_bytes_new(run().page.data(), run().page.size());
    webkit_web_view_load_bytes(view, bytes, "text/html", "utf-8", "orbel://app/index.html");
    g_bytes_unref(bytes);
    waitFor([&] { return page.view == "signIn" && page.busy == "false"; });
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - began).count());
    gtk_widget_destroy(window);
    g_object_unref(context);
  }
}

// Removes the containers a run left in folder.
void emptyFolder(const fs::path& folder) {
  std::error_code ignored;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, ignored)) fs::remove(entry.path(), ignored);
}

void BM_DropToSealed_Program(benchmark::State& state) {
  PageState page;
  runProgram(page, [&](OrbelinApplication& app, MacAppDelegate& delegate) {
    WebKitWebView* view = app.webView();
    waitFor([&] { return page.view == "signIn" && page.busy == "false"; });
    script(view, std::string("document.getElementById('mail').value = '") + kMail +
                     "'; document.getElementById('password').value = '" + kPassword +
                     "'; document.getElementById('loginButton').click(); window.__benchSeal = true;");
    waitFor([&] { return page.view == "workspace" && page.busy == "false"; });
    auto drop = [&] {
      int before = page.sealed;
      delegate.deliverIncoming(run().dropFile);  // what the drop callback calls
      waitFor([&] { return page.sealed > before && page.busy == "false"; });
    };
    // The warm-up: the first session of the run fills the soft module.
    kelvo_bench::warmThenTime(state, drop, [&] {
      std::error_code ignored;
      fs::remove(page.lastSealed, ignored);
    });
  });
}

// The peer: the workflow alone, signed in by its own client.
void BM_DropToSealed_Workflow(benchmark::State& state) {
  Run& r = run();
  BusinessClient api(r.services->url("biz") + "/biz/production/", "OrbelinLocal", r.services->url("qdns"));
  api.login(kMail, kPassword, std::nullopt, std::nullopt);
  fs::path temporary = r.root / "workflow-tmp";
  fs::path out = r.root / "workflow-out";
  fs::create_directories(temporary);
  fs::permissions(temporary, fs::perms::owner_all, fs::perm_options::replace);
  VaultWorkflow workflow(api, VaultWorkflow::hostPlatformTag, temporary);
  // The warm-up, as the program's: the client's first connection to the
  // back end is made there.
  kelvo_bench::warmThenTime(
      state, [&] { benchmark::DoNotOptimize(workflow.run("encrypt", r.dropFile, out, std::nullopt)); },
      [&] { emptyFolder(out); });
  api.logout();
}

// Medians of interleaved repetitions: the stand-in's answers, the web
// process's frames and above all the soft module's key derivation (most of
// a drop) vary with the load of a busy machine, and a side measured only
// before or after the other would carry that drift into the ratio.
constexpr kelvo_bench::Repeats kLaunches{8, 3}, kDrops{8, 5};
BENCHMARK(BM_LaunchToSignIn_Program)
    ->Apply(kelvo_bench::repeat<kLaunches>)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LaunchToSignIn_BareWebView)
    ->Apply(kelvo_bench::repeat<kLaunches>)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DropToSealed_Program)->Apply(kelvo_bench::repeat<kDrops>)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DropToSealed_Workflow)->Apply(kelvo_bench::repeat<kDrops>)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  kelvo_bench::initializeInterleaved(&argc, argv);
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "orbelin_desktop_bench needs a display: run it under xvfb-run and dbus-run-session\n");
    return 1;
  }
  try {
    prepare(ORBELIN_STAGED_RESOURCES);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "orbelin_desktop_bench: %s\n", error.what());
    cleanUp();
    return 1;
  }
  gtk_init(nullptr, nullptr);
  kelvo_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  kelvo_bench::printRatios(reporter, {"Launch to the sign-in view, program / bare web view",
                                      kelvo_bench::Compare::kTime,
                                      kelvo_bench::target(1.3),
                                      {{"launch", "BM_LaunchToSignIn_Program", "BM_LaunchToSignIn_BareWebView"}}});
  kelvo_bench::printRatios(reporter, {"Drop to sealed 1 MiB, program / workflow alone",
                                      kelvo_bench::Compare::kTime,
                                      kelvo_bench::target(1.1),
                                      {{"drop to sealed", "BM_DropToSealed_Program", "BM_DropToSealed_Workflow"}}});
  benchmark::Shutdown();
  cleanUp();
  return 0;
}
