/*
 * Implements Ui over GTK: attach records the window and view, and each operation uses them until
 * the window's destroy signal clears both pointers. Panels and the reveal call finish
 * asynchronously. Each carries its continuation as heap data, which its callback takes back and
 * frees.
 */
#include "GtkUi.h"

#include <gio/gio.h>

#include <memory>
#include <utility>

namespace orbelin {
namespace {

// Opens the folder holding a file, for a file manager that cannot select it.
void openParent(const std::string& parentUri) {
  // There is no parent window and no error report, so a failure to open leaves nothing shown.
  gtk_show_uri_on_window(nullptr, parentUri.c_str(), GDK_CURRENT_TIME, nullptr);
}

std::string fileUri(const std::filesystem::path& path) {
  // g_filename_to_uri fails for a path that is not absolute, and that failure becomes an empty
  // string, which reveal treats as unusable.
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string text = uri ? uri : "";
  g_free(uri);
  return text;
}

}  // namespace

void GtkUi::attach(GtkWindow* window, WebKitWebView* view) {
  window_ = window;
  view_ = view;
  // Without this the pointers would outlive the widgets; evaluateScript and the panels read them
  // afterwards.
  g_signal_connect(window, "destroy", G_CALLBACK(windowDestroyed), this);
}

void GtkUi::windowDestroyed(GtkWidget*, gpointer self) {
  auto* ui = static_cast<GtkUi*>(self);
  ui->window_ = nullptr;
  ui->view_ = nullptr;
}

void GtkUi::evaluateScript(const std::string& script) {
  if (!view_) return;
  // With null callbacks, the script's result and any error are dropped.
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void GtkUi::runOpenPanel(PanelKind kind, const std::filesystem::path& startFolder, PanelDone done) {
  bool folder = kind == PanelKind::folder;
  GtkFileChooserNative* panel = gtk_file_chooser_native_new(
      folder ? "选择文件夹" : "选择文件", window_,
      folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, folder ? "选择" : "打开", "取消");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(panel);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(panel), TRUE);
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_create_folders(chooser, folder);
  if (!startFolder.empty()) gtk_file_chooser_set_current_folder(chooser, startFolder.c_str());

  auto response = +[](GtkNativeDialog* dialog, gint answer, gpointer data) {
    // Takes back the PanelDone released into the signal's data below, so it is freed once the
    // panel answers.
    std::unique_ptr<PanelDone> finish(static_cast<PanelDone*>(data));
    std::optional<std::filesystem::path> chosen;
    // Cancelling, closing the panel, or an accepted choice without a local filename all reach done
    // as an empty optional.
    if (answer == GTK_RESPONSE_ACCEPT) {
      if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
        chosen = std::filesystem::path(name);
        g_free(name);
      }
    }
    g_object_unref(dialog);  // the reference taken when the panel was made
    (*finish)(std::move(chosen));
  };
  g_signal_connect(panel, "response", G_CALLBACK(response), std::make_unique<PanelDone>(std::move(done)).release());
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(panel));
}

void GtkUi::reveal(const std::filesystem::path& file) {
  std::string uri = fileUri(file);
  std::string parentUri = fileUri(file.parent_path());
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // With no session bus, or a file whose URI could not be made (a relative path, say), the parent
  // folder is opened at once.
  if (!bus || uri.empty()) {
    if (bus) g_object_unref(bus);
    return openParent(parentUri);
  }
  // ShowItems takes an array of URIs plus a startup id, which is passed empty.
  const gchar* uris[] = {uri.c_str(), nullptr};
  auto answered = +[](GObject* source, GAsyncResult* result, gpointer data) {
    // The parent URI travels as the call's user data and is freed here however the call ends.
    std::unique_ptr<std::string> parent(static_cast<std::string*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply) {
      g_variant_unref(reply);
    } else {
      // Any failure, including running past revealTimeoutMs, falls back to opening the parent
      // folder.
      g_error_free(error);
      openParent(*parent);
    }
  };
  // Asynchronous, and no file manager is started just for this: without one
  // on the bus the parent folder is opened.
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, revealTimeoutMs, nullptr, answered,
                         std::make_unique<std::string>(parentUri).release());
  g_object_unref(bus);
}

void GtkUi::openUrl(const std::string& url) {
  // Without a browser nothing opens; the page's request still succeeded.
  gtk_show_uri_on_window(window_, url.c_str(), GDK_CURRENT_TIME, nullptr);
}

std::optional<std::filesystem::path> GtkUi::findResource(const std::string& fileName) {
  return resources_.find(fileName);
}

Ui::UserFolders GtkUi::userFolders() {
  const gchar* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
  // Documents falls back to the Documents folder in home when the user has none configured.
  return {g_get_user_data_dir(),
          documents ? std::filesystem::path(documents) : std::filesystem::path(g_get_home_dir()) / "Documents"};
}

}  // namespace orbelin
