/*
 * Runs the real application under test. The driver builds an OrbelinApplication whose delegate
 * factory wraps the program's logic in a RecordingDelegate, and whose view setup injects a script
 * that logs what reaches the page's entry functions. run() hooks activate and open so that the
 * test body is queued on the main loop once, and it quits the application when the body returns.
 * The wait, eval, click and fill helpers all pump the default main context while they wait, so the
 * program keeps working. Screenshots share one static counter, and screen captures wait until each
 * mapped window and the web view's current frame have reached the screen.
 */
#include "OrbelinDriver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <utility>

#include "Ui.h"

namespace orbelin::e2e {
namespace fs = std::filesystem;

// Wraps the page's own functions, so that the test sees what reached them.
// Injected when the document has been parsed, right after the page's script.
constexpr const char* kRecorder = R"JS(
(function () {
  var log = window.__e2e = { replies: [], incoming: [], drag: [], notes: [] };
  function wrap(name, list, pack) {
    var original = window[name];
    window[name] = function () {
      list.push(pack.apply(null, arguments));
      return original.apply(this, arguments);
    };
  }
  wrap('__orbelReply', log.replies, function (reply) { return reply; });
  wrap('__orbelIncoming', log.incoming, function (record) { return record; });
  wrap('__orbelDragState', log.drag, function (hovering) { return hovering; });
  wrap('note', log.notes, function (title, message) { return { title: title, message: message }; });
}());
)JS";

// Every override forwards to the wrapped delegate. Only userContentController also keeps the
// message, and it copies it before forwarding, so posted() holds the page's messages in the order
// they arrived.
class RecordingDelegate final : public AppDelegate {
 public:
  explicit RecordingDelegate(std::unique_ptr<AppDelegate> inner) : inner_(std::move(inner)) {}
  // Dereferences unconditionally; the driver exposes this as delegate().
  AppDelegate& inner() { return *inner_; }
  const std::vector<std::string>& posted() const { return posted_; }

  void prepareDirectories() override { inner_->prepareDirectories(); }
  void userContentController(std::string_view messageJson) override {
    posted_.emplace_back(messageJson);
    inner_->userContentController(messageJson);
  }
  void pageDidFinishLoading() override { inner_->pageDidFinishLoading(); }
  void openFiles(const std::vector<fs::path>& files) override { inner_->openFiles(files); }
  void dragHover(bool hovering) override { inner_->dragHover(hovering); }
  void dropRejected(const std::string& title, const std::string& message) override {
    inner_->dropRejected(title, message);
  }
  void deliverIncoming(const fs::path& file) override { inner_->deliverIncoming(file); }
  void applicationWillTerminate() override { inner_->applicationWillTerminate(); }

 private:
  std::unique_ptr<AppDelegate> inner_;
  std::vector<std::string> posted_;
};

namespace {
// Written by useArtifactsSubfolder and read by nextArtifact. It is process-wide, so it applies to
// every driver in the process.
std::string g_artifactsSubfolder;  // empty: the artifacts folder itself
}  // namespace

fs::path artifactsFolder() {
  // A test that runs the scenario from a checkout of its own names its own
  // folder, so that it leaves the real run's screenshots alone.
  const char* told = std::getenv("ORBELIN_E2E_ARTIFACTS");
  // An empty environment value counts as unset and falls back to the compile-time default.
  fs::path folder = told != nullptr && *told != '\0' ? fs::path(told) : fs::path(ORBELIN_E2E_ARTIFACTS);
  fs::create_directories(folder);
  return folder;
}

void useArtifactsSubfolder(const std::string& name) { g_artifactsSubfolder = name; }

fs::path testFolder(const std::string& name) {
  // Requires ORBELIN_E2E_ROOT to be set in the environment.
  fs::path folder = fs::path(std::getenv("ORBELIN_E2E_ROOT")) / name;
  fs::create_directories(folder);
  return folder;
}

fs::path makeResources(const fs::path& folder, bool withPage, bool withSample) {
  fs::create_directories(folder);
  fs::path staged = ORBELIN_STAGED_RESOURCES;
  // copy_file with default options refuses to overwrite, so calling this a second time on a folder
  // that already holds the page or sample throws filesystem_error.
  if (withPage) fs::copy_file(staged / Ui::pageResource, folder / Ui::pageResource);
  if (withSample) fs::copy_file(staged / Ui::sampleResource, folder / Ui::sampleResource);
  // The settings file is always rewritten with all three fields empty; a test that needs a back
  // end calls useBackEnd afterwards to replace it.
  std::ofstream(folder / Ui::settingsResource)
      << R"({"backendBaseUrl": "", "expectedAppId": "", "expectedQdnsUrl": ""})" << '\n';
  return folder;
}

void useBackEnd(const fs::path& resources, const kelvo::LocalServices& services) {
  // Replaces the whole settings file. The business URL gets a /biz/production/ suffix, while the
  // qdns URL is written as it is.
  std::ofstream(resources / Ui::settingsResource)
      << "{\"backendBaseUrl\": \"" << services.url("biz") << "/biz/production/\", "
      << "\"expectedAppId\": \"OrbelinLocal\", \"expectedQdnsUrl\": \"" << services.url("qdns") << "\"}\n";
}

OrbelinDriver::Options OrbelinDriver::optionsFor(const std::string& name, bool withPage) {
  Options options;
  options.resources = makeResources(testFolder(name) / "resources", withPage);
  return options;
}

OrbelinDriver::OrbelinDriver(Options options) : options_(std::move(options)) {
  // An empty DelegateFactory in the options means the program's own logic.
  OrbelinApplication::DelegateFactory inner =
      options_.delegate ? options_.delegate : OrbelinApplication::programLogic();
  application_ = std::make_unique<OrbelinApplication>(
      ResourceDir(options_.resources),
      [this, inner](Ui& ui, MainThread& mainThread) {
        auto recorder = std::make_unique<RecordingDelegate>(inner(ui, mainThread));
        recorder_ = recorder.get();
        return recorder;
      },
      [](WebKitWebView* view) {
        // Injected into the top frame only, after the document is parsed. The local reference is
        // released once the script has been added to the view's content manager.
        WebKitUserScript* script = webkit_user_script_new(kRecorder, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
        webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), script);
        webkit_user_script_unref(script);
      });
}

OrbelinDriver::~OrbelinDriver() = default;

// Valid only after the application has built its delegate, because recorder_ is null before that.
AppDelegate& OrbelinDriver::delegate() { return recorder_->inner(); }

const std::vector<std::string>& OrbelinDriver::posted() const { return recorder_->posted(); }

namespace {

// The body starts once, after the first activate or open.
struct Start {
  OrbelinDriver* driver;
  const std::function<void(OrbelinDriver&)>* body;
  // Guards against both activate and open, or repeated activations, queueing the body more than
  // once.
  bool scheduled = false;
};

void startBody(Start* start) {
  if (start->scheduled) return;
  start->scheduled = true;
  // The body runs from an idle callback, after the signal handler has returned and while the main
  // loop runs, not inside the emission. Returning G_SOURCE_REMOVE makes it run once, and the
  // application is asked to quit as soon as the body returns.
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* s = static_cast<Start*>(data);
        (*s->body)(*s->driver);
        g_application_quit(G_APPLICATION(s->driver->application().application()));
        return G_SOURCE_REMOVE;
      },
      start);
}

}  // namespace

int OrbelinDriver::run(const std::function<void(OrbelinDriver&)>& body) {
  // Start lives on this stack frame. That holds because the idle callback fires inside
  // application_->run, which returns only after the quit; the handlers are disconnected afterwards
  // so that later emissions cannot reach the dead pointer.
  Start start{this, &body};
  GApplication* app = G_APPLICATION(application_->application());
  // Connected after the default handlers so that the program's own activate and open handling runs
  // first.
  gulong activated = g_signal_connect_after(
      app, "activate", G_CALLBACK(+[](GApplication*, gpointer data) { startBody(static_cast<Start*>(data)); }), &start);
  gulong opened = g_signal_connect_after(
      app, "open",
      G_CALLBACK(+[](GApplication*, gpointer, gint, gchar*, gpointer data) { startBody(static_cast<Start*>(data)); }),
      &start);

  // argv[0] is "Orbelin" and the options' arguments follow. For example, arguments {"x.txt"} give
  // argc 2 and argv {"Orbelin", "x.txt", nullptr}.
  std::vector<std::string> words{"Orbelin"};
  words.insert(words.end(), options_.arguments.begin(), options_.arguments.end());
  std::vector<char*> argv;
  // The pointers point into the strings in words, which must stay alive and unchanged until run
  // returns.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  int status = application_->run(static_cast<int>(words.size()), argv.data());
  g_signal_handler_disconnect(app, activated);
  g_signal_handler_disconnect(app, opened);
  return status;
}

// The deadline is checked only between iterations, and a blocking iteration with no pending events
// could wait without end; the 20 ms tick bounds how long that can be.
bool OrbelinDriver::waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // A tick keeps the blocking iteration from waiting longer than 20 ms for
  // a condition that changes without a main-loop event (another thread).
  guint tick = g_timeout_add(
      20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  // Checked once before any iteration, so a condition that is already true returns at once without
  // pumping the loop.
  bool met = condition();
  while (!met && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    met = condition();
  }
  // The tick is removed on both outcomes. The result is false on timeout, and each caller decides
  // whether that is a failure.
  g_source_remove(tick);
  return met;
}

std::string OrbelinDriver::eval(const std::string& script) {
  struct Result {
    bool done = false;
    std::optional<std::string> json;
    std::string error;
  } result;
  WebKitWebView* view = webView();
  // Without a view, a failure is recorded and "" is returned, the same result as a script that
  // throws.
  if (!view) {
    ADD_FAILURE() << "no web view to evaluate " << script;
    return "";
  }
  webkit_web_view_evaluate_javascript(
      view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* async, gpointer data) {
        auto* r = static_cast<Result*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), async, &error);
        if (value) {
          // The value is serialised without indentation. A value with no JSON form makes this
          // return null, which is reported as "null".
          gchar* json = jsc_value_to_json(value, 0);
          r->json = json ? json : "null";
          g_free(json);
          g_object_unref(value);
        } else {
          // The error text is copied before the GError is freed.
          r->error = error ? error->message : "unknown error";
          if (error) g_error_free(error);
        }
        r->done = true;
      },
      &result);
  // The callback writes into result, so this waits for it whatever the limit.
  while (!result.done) g_main_context_iteration(nullptr, TRUE);
  // A missing json means the finish call reported an error; the failure includes the script so
  // that it can be reproduced.
  if (!result.json) {
    ADD_FAILURE() << "script failed: " << result.error << "\n" << script;
    return "";
  }
  return *result.json;
}

bool OrbelinDriver::waitForScript(const std::string& condition, std::chrono::milliseconds limit) {
  // The double negation turns any value into a boolean, so eval yields exactly "true" or "false".
  // For example, a condition "list.length" with a length of 3 gives "true".
  std::string probe = "!!(" + condition + ")";
  return waitUntil([&] { return eval(probe) == "true"; }, limit);
}

bool OrbelinDriver::waitForView(const std::string& view, std::chrono::milliseconds limit) {
  // Compares the body's data-view attribute with the name.
  return waitForScript("document.body.dataset.view === '" + view + "'", limit);
}

bool OrbelinDriver::waitUntilIdle(std::chrono::milliseconds limit) {
  return waitForScript("document.body.dataset.busy === 'false'", limit);
}

void OrbelinDriver::click(const std::string& id) {
  // Clicks only an element that exists and is not disabled. A disabled button yields "false", and
  // the expectation below fails with its id.
  std::string result = eval(
      "(function (b) { if (!b || b.disabled) return false; b.click(); "
      "return true; }(document.getElementById('" +
      id + "')))");
  EXPECT_EQ(result, "true") << "cannot click #" << id;
}

void OrbelinDriver::fill(const std::string& id, const std::string& text) {
  // The text goes through Json so that quotes and newlines are escaped; the resulting JSON string
  // is spliced into the script as a string literal. If printing fails, the field gets an empty
  // string.
  Json::Ptr value(json_stringn(text.data(), text.size()));
  std::string literal = Json::print(value.get()).value_or("\"\"");
  // After setting the value, an input event is dispatched so that the page's listeners see the
  // change as if it had been typed.
  std::string result = eval("(function (f) { if (!f) return false; f.value = " + literal +
                            "; f.dispatchEvent(new Event('input')); return true; }("
                            "document.getElementById('" +
                            id + "')))");
  EXPECT_EQ(result, "true") << "no field #" << id;
}

namespace {

fs::path nextArtifact(const std::string& state) {
  // Shared by snapshot and snapshotScreen, so their files are numbered in one sequence across the
  // process.
  static int counter = 0;
  fs::path folder = artifactsFolder();
  if (!g_artifactsSubfolder.empty()) {
    folder /= g_artifactsSubfolder;
    fs::create_directories(folder);
    // With a subfolder, the counter is raised to the highest numeric prefix already there. For
    // example, 03-x.png and 05-y.png make the next file 06; names without a leading number read as
    // 0 and change nothing.
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
      counter = std::max(counter, std::atoi(entry.path().filename().c_str()));
    }
  }
  char number[16];
  // Pads to two digits, so 6 gives "06", while 123 stays "123".
  std::snprintf(number, sizeof number, "%02d", ++counter);
  return folder / (std::string(number) + "-" + state + ".png");
}

// Where widget is on the screen.
GdkRectangle screenArea(GtkWidget* widget) {
  GtkAllocation area;
  gtk_widget_get_allocation(widget, &area);
  int x = 0, y = 0;
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  // The toplevel's origin on the root window plus the widget's offset inside that toplevel gives
  // screen coordinates.
  gdk_window_get_origin(gtk_widget_get_window(top), &x, &y);
  gtk_widget_translate_coordinates(widget, top, 0, 0, &area.x, &area.y);
  return {x + area.x, y + area.y, area.width, area.height};
}

// The screen areas of the other windows shown above the view's (panels,
// alerts, a drag icon, a drag source).
std::vector<GdkRectangle> coverings(GtkWidget* view) {
  std::vector<GdkRectangle> covered;
  GtkWidget* own = gtk_widget_get_toplevel(view);
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next) {
    GtkWidget* window = GTK_WIDGET(w->data);
    // Every other mapped toplevel counts, whatever its stacking order, and its frame extents
    // include decorations.
    if (window == own || !gtk_widget_get_mapped(window)) continue;
    GdkRectangle area;
    gdk_window_get_frame_extents(gtk_widget_get_window(window), &area);
    covered.push_back(area);
  }
  // Frees only the list, not the windows in it.
  g_list_free(windows);
  return covered;
}

// Whether the screen shows frame (the web view's own rendering, ARGB32)
// where the web view is and no other window covers it: all but 1 % of those
// pixels alike within a few shades (blending on screen may round a shade
// differently).
bool frameOnScreen(cairo_surface_t* frame, GtkWidget* view) {
  GdkRectangle area = screenArea(view);
  GdkPixbuf* screen =
      gdk_pixbuf_get_from_window(gdk_get_default_root_window(), area.x, area.y, area.width, area.height);
  // A failed screen read counts as not shown, so waitUntil tries again.
  if (!screen) return false;
  std::vector<GdkRectangle> covered = coverings(view);
  // Flushed before its pixel data is read directly.
  cairo_surface_flush(frame);
  // Only the overlap of the two sizes is compared.
  int width = std::min(cairo_image_surface_get_width(frame), gdk_pixbuf_get_width(screen));
  int height = std::min(cairo_image_surface_get_height(frame), gdk_pixbuf_get_height(screen));
  const unsigned char* drawn = cairo_image_surface_get_data(frame);
  int drawnStride = cairo_image_surface_get_stride(frame);
  const guchar* shown = gdk_pixbuf_read_pixels(screen);
  int shownStride = gdk_pixbuf_get_rowstride(screen);
  int channels = gdk_pixbuf_get_n_channels(screen);
  // Compares the low byte of b with a, allowing 8 shades either way; a screen value of 200 against
  // a drawn value of 207 counts as alike.
  auto near = [](int a, unsigned b) { return std::abs(a - static_cast<int>(b & 0xFF)) <= 8; };
  long compared = 0, differing = 0;
  for (int row = 0; row < height; ++row) {
    for (int column = 0; column < width; ++column) {
      int x = area.x + column, y = area.y + row;
      bool hidden = std::any_of(covered.begin(), covered.end(), [&](const GdkRectangle& r) {
        return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
      });
      if (hidden) continue;
      uint32_t argb;
      // Reads one native-endian ARGB32 pixel. Red sits in bits 16 to 23, green in bits 8 to 15 and
      // blue in bits 0 to 7, and alpha is ignored; the pixbuf's bytes are in R, G, B order.
      std::memcpy(&argb, drawn + row * drawnStride + column * 4, 4);
      const guchar* rgb = shown + row * shownStride + column * channels;
      ++compared;
      if (!near(rgb[0], argb >> 16) || !near(rgb[1], argb >> 8) || !near(rgb[2], argb)) {
        ++differing;
      }
    }
  }
  g_object_unref(screen);
  // With 10000 pixels compared, 100 differing passes and 101 fails. When every pixel is covered,
  // both counts are 0 and the check passes.
  return differing * 100 <= compared;
}

}  // namespace

cairo_surface_t* OrbelinDriver::renderView() {
  struct Result {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  } result;
  // Snapshots the visible region. The finish error is ignored, so a failure shows up only as a
  // null surface.
  webkit_web_view_get_snapshot(
      webView(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* async, gpointer data) {
        auto* r = static_cast<Result*>(data);
        r->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), async, nullptr);
        r->done = true;
      },
      &result);
  while (!result.done) g_main_context_iteration(nullptr, TRUE);
  // The caller owns the surface and must destroy it.
  return result.surface;
}

fs::path OrbelinDriver::snapshot(const std::string& state) {
  cairo_surface_t* frame = renderView();
  // A number is taken even when frame is null, so the sequence still advances and the returned
  // path names a file that was never written.
  fs::path file = nextArtifact(state);
  EXPECT_NE(frame, nullptr) << "no snapshot for " << state;
  if (frame) {
    EXPECT_EQ(cairo_surface_write_to_png(frame, file.c_str()), CAIRO_STATUS_SUCCESS);
    cairo_surface_destroy(frame);
  }
  return file;
}

fs::path OrbelinDriver::snapshotScreen(const std::string& state) {
  // Every visible window draws once more before the screen is read, so
  // what was changed last has reached the X server.
  int pending = 0;
  // Each handler is remembered so it can be disconnected, since it points at pending on this stack
  // frame.
  std::vector<std::pair<GtkWidget*, gulong>> drawn;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next) {
    GtkWidget* widget = GTK_WIDGET(w->data);
    if (!gtk_widget_get_mapped(widget)) continue;
    ++pending;
    drawn.emplace_back(widget, g_signal_connect_after(widget, "draw",
                                                      G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer count) -> gboolean {
                                                        // Any draw of a tracked window decrements the count.
                                                        // A window drawn twice counts twice, which is why
                                                        // the wait accepts a count of zero or less.
                                                        --*static_cast<int*>(count);
                                                        return FALSE;
                                                      }),
                                                      &pending));
    gtk_widget_queue_draw(widget);
  }
  g_list_free(windows);
  EXPECT_TRUE(waitUntil([&] { return pending <= 0; })) << "windows not drawn for " << state;
  // Disconnected after the wait, whether or not it timed out.
  for (auto [widget, handler] : drawn) g_signal_handler_disconnect(widget, handler);
  // The web view's frames reach the screen a while after it has rendered
  // them: wait until the screen shows what it renders now.
  if (WebKitWebView* view = webView(); view && gtk_widget_get_mapped(GTK_WIDGET(view))) {
    EXPECT_TRUE(waitUntil([&] {
      // Each poll renders a new frame, so the check follows what the view shows now, and each
      // surface is destroyed straight away.
      cairo_surface_t* frame = renderView();
      bool shown = frame && frameOnScreen(frame, GTK_WIDGET(view));
      if (frame) cairo_surface_destroy(frame);
      return shown;
    })) << "web view not on screen for "
        << state;
  }
  // Makes the X server process everything queued so far before the root window is read.
  gdk_display_sync(gdk_display_get_default());

  GdkWindow* root = gdk_get_default_root_window();
  // Captures the whole root window, dialogs and menus included.
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  fs::path file = nextArtifact(state);
  EXPECT_NE(shot, nullptr) << "no screenshot for " << state;
  if (shot) {
    EXPECT_TRUE(gdk_pixbuf_save(shot, file.c_str(), "png", nullptr, nullptr));
    g_object_unref(shot);
  }
  return file;
}

}  // namespace orbelin::e2e
