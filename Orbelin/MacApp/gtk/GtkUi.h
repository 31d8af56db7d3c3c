// The platform operations of the program over GTK, GIO and WebKit: scripts
// go to the web view, panels are GtkFileChooserNative, reveal asks the file
// manager over D-Bus, web addresses go to the default browser.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "ResourceDir.h"
#include "Ui.h"

namespace orbelin {

class GtkUi final : public Ui {
 public:
  // How long the file manager has to answer before its parent folder is
  // opened instead.
  static constexpr int revealTimeoutMs = 2000;

  explicit GtkUi(ResourceDir resources) : resources_(std::move(resources)) {}

  // The window and its web view, once built; both are let go when the
  // window is destroyed.
  void attach(GtkWindow* window, WebKitWebView* view);

  void evaluateScript(const std::string& script) override;
  void runOpenPanel(PanelKind kind, const std::filesystem::path& startFolder, PanelDone done) override;
  void reveal(const std::filesystem::path& file) override;
  void openUrl(const std::string& url) override;
  std::optional<std::filesystem::path> findResource(const std::string& fileName) override;
  UserFolders userFolders() override;

 private:
  static void windowDestroyed(GtkWidget*, gpointer self);

  ResourceDir resources_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

}  // namespace orbelin
