// The web view's file drops. A drag that offers a URI list is answered with
// "copy" and shown to the page as hovering; a drop is read as file paths and
// judged by DropRule. Every other drag is answered with "no operation". The
// handlers stop each emission, so WebKit's own drop handling never sees a
// drag.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace orbelin {

class DragWebView {
 public:
  std::function<void(const std::filesystem::path&)> onDropFile;
  std::function<void(const std::string& title, const std::string& message)> onDropRejected;
  std::function<void(bool)> onDragHover;

  // Takes over the drops of view, holding a reference to it.
  explicit DragWebView(WebKitWebView* view);
  DragWebView(const DragWebView&) = delete;
  DragWebView& operator=(const DragWebView&) = delete;
  ~DragWebView();

  WebKitWebView* view() const noexcept { return view_; }

  // The local paths of the file URIs in uris; other URIs are left out.
  static std::vector<std::filesystem::path> fileURLs(const char* const* uris);

 private:
  static gboolean motion(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer);
  static void leave(GtkWidget*, GdkDragContext*, guint, gpointer);
  static gboolean drop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer);
  static void received(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData*, guint, guint, gpointer);
  void hover(bool inside);

  WebKitWebView* view_;
  std::vector<gulong> handlers_;
  bool inside_ = false;  // a drag of files is over the view
};

}  // namespace orbelin
