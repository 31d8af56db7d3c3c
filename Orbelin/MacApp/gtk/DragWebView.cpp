/*
 * Takes over the drag-and-drop signals of a WebKit web view so that it accepts only drags offering
 * a URI list, as copies. Motion and leave signals become a single hover callback that fires only
 * when the state changes. A drop requests the URI list; the received data is turned into local
 * paths and judged by DropRule, then reported as the accepted file or as a rejection title and
 * message. Each handler stops the signal's emission so that the view's own drag handling does not
 * run.
 */
#include "DragWebView.h"

#include <variant>

#include "DropRule.h"

namespace orbelin {
namespace {

GdkAtom uriList() { return gdk_atom_intern_static_string("text/uri-list"); }

bool offersFiles(GdkDragContext* context) {
  for (GList* target = gdk_drag_context_list_targets(context); target; target = target->next) {
    if (GDK_POINTER_TO_ATOM(target->data) == uriList()) return true;
  }
  return false;
}

}  // namespace

// Holds a reference on the view for its own lifetime; the handlers get this object as their data,
// so the destructor disconnects them before dropping that reference.
DragWebView::DragWebView(WebKitWebView* view) : view_(WEBKIT_WEB_VIEW(g_object_ref(view))) {
  handlers_ = {
      g_signal_connect(view, "drag-motion", G_CALLBACK(motion), this),
      g_signal_connect(view, "drag-leave", G_CALLBACK(leave), this),
      g_signal_connect(view, "drag-drop", G_CALLBACK(drop), this),
      g_signal_connect(view, "drag-data-received", G_CALLBACK(received), this),
  };
}

DragWebView::~DragWebView() {
  for (gulong handler : handlers_) g_signal_handler_disconnect(view_, handler);
  g_object_unref(view_);
}

std::vector<std::filesystem::path> DragWebView::fileURLs(const char* const* uris) {
  std::vector<std::filesystem::path> files;
  for (; uris && *uris; ++uris) {
    // NULL for a URI that is not a file URI. A file URI may name another
    // host, whose path is not a path here.
    gchar* host = nullptr;
    gchar* path = g_filename_from_uri(*uris, &host, nullptr);
    // A missing host or "localhost" in any case counts as this machine; other URIs are dropped, so
    // the result may be shorter than the list, or empty.
    if (path && (!host || g_ascii_strcasecmp(host, "localhost") == 0)) files.emplace_back(path);
    g_free(path);
    g_free(host);
  }
  return files;
}

void DragWebView::hover(bool inside) {
  // Repeated motions inside the view report nothing more.
  if (inside == inside_) return;
  inside_ = inside;
  if (onDragHover) onDragHover(inside);
}

// GTK has no "entered": the first motion after a leave is one.
gboolean DragWebView::motion(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
  auto* self = static_cast<DragWebView*>(data);
  g_signal_stop_emission_by_name(widget, "drag-motion");
  if (!offersFiles(context)) {
    // Action zero refuses the drag; TRUE still claims the signal.
    gdk_drag_status(context, static_cast<GdkDragAction>(0), time);
    return TRUE;
  }
  self->hover(true);
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

// GTK also sends a leave right before a drop.
void DragWebView::leave(GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
  g_signal_stop_emission_by_name(widget, "drag-leave");
  static_cast<DragWebView*>(data)->hover(false);
}

gboolean DragWebView::drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
  g_signal_stop_emission_by_name(widget, "drag-drop");
  static_cast<DragWebView*>(data)->hover(false);
  if (!offersFiles(context)) {
    // Fails the drop without requesting data.
    gtk_drag_finish(context, FALSE, FALSE, time);
    return TRUE;
  }
  gtk_drag_get_data(widget, context, uriList(), time);  // answered by received()
  return TRUE;
}

void DragWebView::received(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint,
                           guint time, gpointer data) {
  auto* self = static_cast<DragWebView*>(data);
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  gchar** uris = gtk_selection_data_get_uris(selection);
  auto verdict = DropRule::decide(fileURLs(uris));
  g_strfreev(uris);
  bool taken = std::holds_alternative<std::filesystem::path>(verdict);
  // The drag is finished before any callback runs, and it succeeds only when DropRule chose a
  // path; deletion of the source is never requested.
  gtk_drag_finish(context, taken, FALSE, time);
  if (taken) {
    if (self->onDropFile) self->onDropFile(std::get<std::filesystem::path>(verdict));
  } else if (self->onDropRejected) {
    const auto& rejected = std::get<DropRule::Rejected>(verdict);
    self->onDropRejected(rejected.title, rejected.message);
  }
}

}  // namespace orbelin
