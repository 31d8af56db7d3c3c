// The GTK application: one primary instance per user session (a second launch
// hands its files to the first), the main menu, the one window and its web
// view showing the page, and the hand-offs to the program's logic
// (AppDelegate).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>

#include "AppDelegate.h"
#include "DragWebView.h"
#include "GlibMainThread.h"
#include "GtkUi.h"
#include "LocalPageSchemeHandler.h"
#include "ResourceDir.h"

namespace orbelin {

class OrbelinApplication {
 public:
  static constexpr const char* applicationId = "org.orbelin.Orbelin";
  static constexpr int width = 1170;
  static constexpr int height = 740;
  static constexpr int minWidth = 720;
  static constexpr int minHeight = 520;

  // Makes the program's logic once this process is the primary instance.
  using DelegateFactory = std::function<std::unique_ptr<AppDelegate>(Ui&, MainThread&)>;

  // The program's own logic.
  static DelegateFactory programLogic();

  // Called with the web view after its page handlers are in place and before
  // the page is requested (tests add their recorders there).
  using ViewHook = std::function<void(WebKitWebView*)>;

  OrbelinApplication(ResourceDir resources, DelegateFactory makeDelegate, ViewHook beforeLoad = {});
  OrbelinApplication(const OrbelinApplication&) = delete;
  OrbelinApplication& operator=(const OrbelinApplication&) = delete;
  ~OrbelinApplication();

  // Runs the application as g_application_run does; returns its exit status.
  int run(int argc, char** argv);

  GtkApplication* application() const noexcept { return app_; }
  GtkWindow* window() const noexcept { return window_; }
  WebKitWebView* webView() const noexcept { return view_ ? view_->view() : nullptr; }

 private:
  static void startup(GApplication*, gpointer self);
  static void activate(GApplication*, gpointer self);
  static void open(GApplication*, GFile** files, gint count, const gchar* hint, gpointer self);
  static void shutdown(GApplication*, gpointer self);
  static gint localOptions(GApplication*, GVariantDict* options, gpointer self);

  // Launch finished: folders, menu, window. Runs once.
  void launch();
  void buildMainMenu();
  // False when the page cannot be read; nothing is built then.
  bool buildWindow();
  void showStartupFailure();
  void editingCommand(const char* command);

  GtkApplication* app_;
  GtkUi ui_;
  GlibMainThread mainThread_;
  DelegateFactory makeDelegate_;
  ViewHook beforeLoad_;
  bool automation_ = false;
  bool launched_ = false;
  std::unique_ptr<AppDelegate> delegate_;
  std::unique_ptr<LocalPageSchemeHandler> scheme_;
  std::unique_ptr<DragWebView> view_;
  GtkWindow* window_ = nullptr;
};

}  // namespace orbelin
