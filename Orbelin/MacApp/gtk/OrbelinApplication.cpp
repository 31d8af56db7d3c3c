/*
 * Drives the program through GApplication's signals. handle-local-options records --automation,
 * startup makes the delegate, activate and open both run launch (directories, menu, window) once,
 * and shutdown tells the delegate the program is ending. The window holds one web view that loads
 * only the page from the local scheme and refuses every other navigation. It passes the page's
 * "orbel" messages and its file drops to the delegate. The destructor tears the view down before
 * the delegate.
 */
#include "OrbelinApplication.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "MacAppDelegate.h"
#include "ProgramInfo.h"
#include "kelvo/secret.h"

namespace orbelin {
namespace {

// One menu command: its action name (also the key the activate handler looks it up by), an
// optional accelerator, and the function it runs.
struct MenuAction {
  const char* name;
  const char* accelerator;  // null for none
  void (*run)(OrbelinApplication*);
};

// The page may navigate only to itself; everything else (links, scripts
// setting location, new windows) is refused. Web addresses leave the program
// only through the page's "official" request.
gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // Responses are left to WebKit; only navigation and new-window decisions reach the check below.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;  // WebKit's default
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  const gchar* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (uri && std::strcmp(uri, LocalPageSchemeHandler::pageUrl) == 0) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  // TRUE tells WebKit that the decision has been made here.
  return TRUE;
}

// Returning null from create means WebKit opens no new view.
GtkWidget* noNewWindow(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

}  // namespace

OrbelinApplication::DelegateFactory OrbelinApplication::programLogic() {
  return [](Ui& ui, MainThread& mainThread) { return std::make_unique<MacAppDelegate>(ui, mainThread); };
}

OrbelinApplication::OrbelinApplication(ResourceDir resources, DelegateFactory makeDelegate, ViewHook beforeLoad)
    : app_(gtk_application_new(applicationId, G_APPLICATION_HANDLES_OPEN)),
      ui_(std::move(resources)),
      makeDelegate_(std::move(makeDelegate)),
      beforeLoad_(std::move(beforeLoad)) {
  // G_APPLICATION_HANDLES_OPEN makes file arguments arrive through the open signal; this option is
  // read back in localOptions.
  g_application_add_main_option(G_APPLICATION(app_), "automation", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE,
                                "Allow WebDriver automation", nullptr);
  g_signal_connect(app_, "handle-local-options", G_CALLBACK(localOptions), this);
  g_signal_connect(app_, "startup", G_CALLBACK(startup), this);
  g_signal_connect(app_, "activate", G_CALLBACK(activate), this);
  g_signal_connect(app_, "open", G_CALLBACK(open), this);
  g_signal_connect(app_, "shutdown", G_CALLBACK(shutdown), this);
}

OrbelinApplication::~OrbelinApplication() {
  // Destroying the window first runs its destroy handler, which resets view_ and window_. view_
  // goes before delegate_ because the drag callbacks hold a raw pointer to the delegate.
  if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
  view_.reset();
  delegate_.reset();
  g_object_unref(app_);
}

int OrbelinApplication::run(int argc, char** argv) { return g_application_run(G_APPLICATION(app_), argc, argv); }

gint OrbelinApplication::localOptions(GApplication*, GVariantDict* options, gpointer self) {
  static_cast<OrbelinApplication*>(self)->automation_ = g_variant_dict_contains(options, "automation");
  // A negative value lets GApplication carry on with its default option handling.
  return -1;  // go on
}

void OrbelinApplication::startup(GApplication*, gpointer data) {
  auto* self = static_cast<OrbelinApplication*>(data);
  // startup runs before activate and open, so launch and the page handlers can rely on delegate_.
  self->delegate_ = self->makeDelegate_(self->ui_, self->mainThread_);
}

void OrbelinApplication::activate(GApplication*, gpointer data) {
  auto* self = static_cast<OrbelinApplication*>(data);
  self->launch();
  if (self->window_) gtk_window_present(self->window_);
}

// Files from the command line, or from a later launch of the program.
void OrbelinApplication::open(GApplication*, GFile** files, gint count, const gchar*, gpointer data) {
  auto* self = static_cast<OrbelinApplication*>(data);
  self->launch();
  std::vector<std::filesystem::path> paths;
  // Only local files are kept, so a launch with only remote files still reaches openFiles, with an
  // empty list.
  for (gint i = 0; i < count; ++i) {
    if (gchar* path = g_file_get_path(files[i])) {  // null for a file that is not local
      paths.emplace_back(path);
      g_free(path);
    }
  }
  self->delegate_->openFiles(paths);
  if (self->window_) gtk_window_present(self->window_);
}

void OrbelinApplication::shutdown(GApplication*, gpointer data) {
  auto* self = static_cast<OrbelinApplication*>(data);
  if (self->delegate_) self->delegate_->applicationWillTerminate();
}

void OrbelinApplication::launch() {
  // activate and open can both arrive, and a second launch of the program triggers them again on
  // this instance; only the first call builds anything.
  if (launched_) return;
  launched_ = true;
  delegate_->prepareDirectories();
  buildMainMenu();
  if (!buildWindow()) showStartupFailure();
}

void OrbelinApplication::editingCommand(const char* command) {
  // Before the window is built, or after it is destroyed, there is no view and the command is
  // dropped.
  if (WebKitWebView* view = webView()) webkit_web_view_execute_editing_command(view, command);
}

void OrbelinApplication::buildMainMenu() {
  // The array is static so that the capture-less activate handler can find an entry by name. hide
  // and minimize both iconify the window.
  static const MenuAction actions[] = {
      {"about", nullptr,
       [](OrbelinApplication* self) {
         gtk_show_about_dialog(self->window_, "program-name", ProgramInfo::name, "version", ProgramInfo::version,
                               nullptr);
       }},
      {"hide", "<Primary>h",
       [](OrbelinApplication* self) {
         if (self->window_) gtk_window_iconify(self->window_);
       }},
      {"quit", "<Primary>q", [](OrbelinApplication* self) { g_application_quit(G_APPLICATION(self->app_)); }},
      {"undo", "<Primary>z", [](OrbelinApplication* self) { self->editingCommand("Undo"); }},
      {"redo", "<Primary><Shift>z", [](OrbelinApplication* self) { self->editingCommand("Redo"); }},
      {"cut", "<Primary>x", [](OrbelinApplication* self) { self->editingCommand("Cut"); }},
      {"copy", "<Primary>c", [](OrbelinApplication* self) { self->editingCommand("Copy"); }},
      {"paste", "<Primary>v", [](OrbelinApplication* self) { self->editingCommand("Paste"); }},
      {"select-all", "<Primary>a", [](OrbelinApplication* self) { self->editingCommand("SelectAll"); }},
      {"minimize", "<Primary>m",
       [](OrbelinApplication* self) {
         if (self->window_) gtk_window_iconify(self->window_);
       }},
      {"close", "<Primary>w",
       [](OrbelinApplication* self) {
         if (self->window_) gtk_window_close(self->window_);
       }},
  };
  for (const MenuAction& entry : actions) {
    GSimpleAction* action = g_simple_action_new(entry.name, nullptr);
    // Each action carries only this pointer; the handler looks up its own name in actions to find
    // what to run.
    g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction* fired, GVariant*, gpointer self) {
                       const char* name = g_action_get_name(G_ACTION(fired));
                       for (const MenuAction& candidate : actions) {
                         if (std::strcmp(candidate.name, name) == 0) {
                           candidate.run(static_cast<OrbelinApplication*>(self));
                         }
                       }
                     }),
                     this);
    g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(action));
    // The action map holds the action from here on.
    g_object_unref(action);
    if (entry.accelerator) {
      // Accelerators are set on the detailed name, for example "app.undo" for undo.
      std::string detailed = std::string("app.") + entry.name;
      const gchar* accels[] = {entry.accelerator, nullptr};
      gtk_application_set_accels_for_action(app_, detailed.c_str(), accels);
    }
  }

  // Builds a menu from label and action pairs; the caller owns the result.
  auto section = [](std::initializer_list<std::pair<const char*, const char*>> items) {
    GMenu* menu = g_menu_new();
    for (auto [label, action] : items) g_menu_append(menu, label, action);
    return menu;
  };
  auto submenu = [](std::initializer_list<GMenu*> sections) {
    GMenu* menu = g_menu_new();
    for (GMenu* part : sections) {
      g_menu_append_section(menu, nullptr, G_MENU_MODEL(part));
      // The parent menu keeps the section, so the local reference is dropped.
      g_object_unref(part);
    }
    return menu;
  };
  GMenu* program = submenu({section({{"关于Orbelin", "app.about"}}), section({{"隐藏Orbelin", "app.hide"}}),
                            section({{"退出Orbelin", "app.quit"}})});
  GMenu* edit = submenu(
      {section({{"撤销", "app.undo"}, {"重做", "app.redo"}}),
       section({{"剪切", "app.cut"}, {"复制", "app.copy"}, {"粘贴", "app.paste"}, {"全选", "app.select-all"}})});
  GMenu* windows = submenu({section({{"最小化", "app.minimize"}, {"关闭", "app.close"}})});
  GMenu* bar = g_menu_new();
  g_menu_append_submenu(bar, ProgramInfo::name, G_MENU_MODEL(program));
  g_menu_append_submenu(bar, "编辑", G_MENU_MODEL(edit));
  g_menu_append_submenu(bar, "窗口", G_MENU_MODEL(windows));
  gtk_application_set_menubar(app_, G_MENU_MODEL(bar));
  // gtk_application_set_menubar keeps the bar, and each submenu is held by its parent, so all four
  // local references can go.
  for (GMenu* menu : {program, edit, windows, bar}) g_object_unref(menu);
}

bool OrbelinApplication::buildWindow() {
  std::optional<std::filesystem::path> pageFile = ui_.findResource(Ui::pageResource);
  gchar* contents = nullptr;
  gsize length = 0;
  // A missing page or a failed read leaves the application without a window; launch then shows the
  // failure alert.
  if (!pageFile || !g_file_get_contents(pageFile->c_str(), &contents, &length, nullptr)) {
    return false;
  }
  // The page is copied into the handler, so the GLib buffer is freed right after.
  scheme_ = std::make_unique<LocalPageSchemeHandler>(std::string(contents, length));
  g_free(contents);

  // A context of its own that keeps no website data on disk.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  // Registered before the view exists or loads anything, as registerOn requires.
  scheme_->registerOn(context);
  // WebDriver control is allowed only when --automation was given.
  webkit_web_context_set_automation_allowed(context, automation_);

  // The channel's handler is connected before the channel exists, so no
  // message can arrive unhandled.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::orbel",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer self) {
                     // The message's value is handed over as JSON text; a value that cannot be
                     // serialised is skipped.
                     JSCValue* value = webkit_javascript_result_get_js_value(message);
                     if (gchar* json = jsc_value_to_json(value, 0)) {
                       static_cast<OrbelinApplication*>(self)->delegate_->userContentController(json);
                       kelvo::wipe(json, std::strlen(json));  // a sign-in carries passwords
                       g_free(json);
                     }
                   }),
                   this);
  webkit_user_content_manager_register_script_message_handler(content, "orbel");

  WebKitWebView* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  // The view holds the content manager and the context from here, so the local references are
  // dropped.
  g_object_unref(content);
  g_object_unref(context);
  // No inspector is offered on the page.
  webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view), FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(decidePolicy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(noNewWindow), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                     if (event == WEBKIT_LOAD_FINISHED) {
                       // Only the finished event is passed on; earlier load stages are ignored.
                       static_cast<OrbelinApplication*>(self)->delegate_->pageDidFinishLoading();
                     }
                   }),
                   this);

  // DragWebView takes over drops on the view. Its callbacks forward to the delegate through a raw
  // pointer, which stays valid because the destructor resets view_ before delegate_.
  view_ = std::make_unique<DragWebView>(view);
  AppDelegate* delegate = delegate_.get();
  view_->onDragHover = [delegate](bool hovering) { delegate->dragHover(hovering); };
  view_->onDropRejected = [delegate](const std::string& title, const std::string& message) {
    delegate->dropRejected(title, message);
  };
  view_->onDropFile = [delegate](const std::filesystem::path& file) { delegate->deliverIncoming(file); };

  window_ = GTK_WINDOW(gtk_application_window_new(app_));
  gtk_window_set_title(window_, ProgramInfo::name);
  gtk_window_set_default_size(window_, width, height);
  // Only a minimum size is set: 720 by 520, against the default of 1170 by 740.
  GdkGeometry limits{};
  limits.min_width = minWidth;
  limits.min_height = minHeight;
  gtk_window_set_geometry_hints(window_, nullptr, &limits, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view));
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* app = static_cast<OrbelinApplication*>(self);
                     // Clearing these makes webView() and window() return null, which the menu
                     // actions and editingCommand check.
                     app->view_.reset();
                     app->window_ = nullptr;
                   }),
                   this);
  // GtkUi clears its own pointers on the same destroy signal.
  ui_.attach(window_, view);
  gtk_widget_show_all(GTK_WIDGET(window_));
  gtk_window_present(window_);

  // Loading comes last, so the hook and every handler are in place before the first request
  // reaches the scheme.
  if (beforeLoad_) beforeLoad_(view);
  webkit_web_view_load_uri(view, LocalPageSchemeHandler::pageUrl);
  return true;
}

// A modal alert that belongs to the application, so that the application
// lives until it is answered, and then ends.
void OrbelinApplication::showStartupFailure() {
  // There is no parent window, since this runs only when buildWindow failed and no window exists.
  GtkWidget* alert = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "启动失败");
  gtk_dialog_add_button(GTK_DIALOG(alert), "确定", GTK_RESPONSE_OK);
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(alert), "%s", "缺少应用界面资源文件（workspace.html）。");
  gtk_window_set_title(GTK_WINDOW(alert), ProgramInfo::name);
  gtk_window_set_position(GTK_WINDOW(alert), GTK_WIN_POS_CENTER);
  gtk_window_set_application(GTK_WINDOW(alert), app_);
  g_signal_connect(alert, "response", G_CALLBACK(+[](GtkDialog* dialog, gint, gpointer app) {
                     gtk_widget_destroy(GTK_WIDGET(dialog));
                     // Any answer, including closing the alert, destroys it and ends the
                     // application.
                     g_application_quit(G_APPLICATION(app));
                   }),
                   app_);
  gtk_widget_show_all(alert);
}

}  // namespace orbelin
