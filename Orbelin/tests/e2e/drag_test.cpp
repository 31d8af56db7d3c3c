// Files dragged onto the window for real: a small GTK drag source in this
// program, and the X server's test extension moving the pointer and pressing
// its button. Each step waits for the event it must cause (the source's
// drag-begin, the page's hover state) before the next one.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "OrbelinDriver.h"
#include "TestPointer.h"

namespace orbelin::e2e {
namespace {

namespace fs = std::filesystem;

// A 50 x 60 window at the screen's top-left corner, left of the centred
// main window, offering one URI.
class DragSource {
 public:
  DragSource() {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(window_), 50, 60);
    gtk_window_move(GTK_WINDOW(window_), 0, 0);
    // The event box gives the label a window of its own to receive the button presses that start a
    // drag.
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(box), gtk_label_new("文件"));
    gtk_container_add(GTK_CONTAINER(window_), box);
    GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
    // Offers a single text/uri-list target, started with the first button, with copy as the only
    // action.
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
    g_signal_connect(
        box, "drag-begin",
        G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer s) { static_cast<DragSource*>(s)->began = true; }), this);
    g_signal_connect(
        box, "drag-end",
        G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer s) { static_cast<DragSource*>(s)->ended = true; }), this);
    // drag-data-get hands over whatever uri holds, so offer must have been called before a drag
    // begins.
    auto get = +[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer s) {
      auto* self = static_cast<DragSource*>(s);
      gchar* uris[] = {self->uri.data(), nullptr};
      gtk_selection_data_set_uris(data, uris);
    };
    g_signal_connect(box, "drag-data-get", G_CALLBACK(get), this);
    gtk_widget_show_all(window_);
  }
  // The window is destroyed when the source leaves scope, which here happens before the body
  // returns.
  ~DragSource() { gtk_widget_destroy(window_); }

  GtkWidget* window() const { return window_; }
  void offer(const fs::path& file) {
    // Converts the path to a file URI with its characters escaped; the space in "dropped file.txt"
    // becomes %20.
    gchar* text = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    uri = text;
    g_free(text);
    // Resets both flags so that each case waits for its own drag rather than the last one.
    began = ended = false;
  }

  std::string uri;
  bool began = false;
  bool ended = false;

 private:
  GtkWidget* window_;
};

// The centre of widget on the screen.
std::pair<int, int> centre(GtkWidget* widget) {
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  int x = 0, y = 0, inX = 0, inY = 0;
  gdk_window_get_origin(gtk_widget_get_window(top), &x, &y);
  // Half the allocated size, translated into the toplevel and added to the toplevel's origin,
  // gives the centre in screen coordinates.
  gtk_widget_translate_coordinates(widget, top, gtk_widget_get_allocated_width(widget) / 2,
                                   gtk_widget_get_allocated_height(widget) / 2, &inX, &inY);
  return {x + inX, y + inY};
}

TEST(Drop, ARealDragOfAFileOrAFolderReachesThePage) {
  fs::path root = testFolder("drag");
  fs::create_directories(root / "a folder");
  std::ofstream(root / "dropped file.txt") << "dropped";
  OrbelinDriver driver(OrbelinDriver::optionsFor("drag"));
  driver.run([&](OrbelinDriver& d) {
    ASSERT_TRUE(d.waitForStart());
    GtkWidget* view = GTK_WIDGET(d.webView());

    // Were the emission to go on past the view's handlers, these would run.
    int passedOn = 0;
    auto motionOrDrop = +[](GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer n) {
      ++*static_cast<int*>(n);
      return FALSE;
    };
    auto leave = +[](GtkWidget*, GdkDragContext*, guint, gpointer n) { ++*static_cast<int*>(n); };
    auto received = +[](GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData*, guint, guint, gpointer n) {
      ++*static_cast<int*>(n);
    };
    g_signal_connect_after(view, "drag-motion", G_CALLBACK(motionOrDrop), &passedOn);
    g_signal_connect_after(view, "drag-drop", G_CALLBACK(motionOrDrop), &passedOn);
    g_signal_connect_after(view, "drag-leave", G_CALLBACK(leave), &passedOn);
    g_signal_connect_after(view, "drag-data-received", G_CALLBACK(received), &passedOn);

    DragSource source;
    // Waits until the window is mapped, so that its origin and centre are real screen coordinates.
    ASSERT_TRUE(d.waitUntil([&] { return gtk_widget_get_mapped(source.window()); }));
    TestPointer pointer;
    auto [fromX, fromY] = centre(source.window());
    auto [toX, toY] = centre(view);

    struct Case {
      fs::path file;
      const char* state;
    };
    const Case cases[] = {{root / "dropped file.txt", "drop-file"}, {root / "a folder", "drop-folder"}};
    int drags = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.state);
      source.offer(c.file);
      // Each drag adds two entries to window.__e2e.drag, true on hover and false at the end. Case
      // n therefore starts at index 2n; the second case reads entries 2 and 3.
      std::string hovers = std::to_string(2 * drags);
      pointer.moveTo(fromX, fromY);
      pointer.button(true);
      // Past GTK's drag threshold, a few pixels at a time.
      for (int step = 1; step <= 4 && !source.began; ++step) {
        pointer.moveTo(fromX + 4 * step, fromY);
        d.waitUntil([&] { return source.began; }, std::chrono::milliseconds(500));
      }
      ASSERT_TRUE(source.began);
      for (int step = 1; step <= 4; ++step) {
        // Moves in four integer steps. From 25 to 425 the pointer visits 125, 225, 325 and 425, so
        // the last step lands exactly on the view's centre.
        pointer.moveTo(fromX + (toX - fromX) * step / 4, fromY + (toY - fromY) * step / 4);
      }
      // The hover must be recorded and the overlay shown before the screenshot is taken.
      ASSERT_TRUE(d.waitForScript("window.__e2e.drag.length === " + hovers + " + 1"));
      EXPECT_EQ(d.eval("window.__e2e.drag[" + hovers + "]"), "true");
      EXPECT_EQ(d.eval("document.getElementById('dropOverlay').hidden"), "false");
      d.snapshotScreen(std::string(c.state) + "-hover");
      // Releasing the button drops the file. The source's drag-end and the page's false hover
      // state are then awaited in that order.
      pointer.button(false);
      ASSERT_TRUE(d.waitUntil([&] { return source.ended; }));
      ASSERT_TRUE(d.waitForScript("window.__e2e.drag.length === " + hovers + " + 2"));
      EXPECT_EQ(d.eval("window.__e2e.drag[" + hovers + " + 1]"), "false");
      ++drags;
    }
    // The file became a record; the folder was refused with its message.
    ASSERT_TRUE(
        d.waitForScript("window.__e2e.incoming.length === 1 && "
                        "window.__e2e.notes.length === 1"));
    Json::Ptr record = d.evalJson("window.__e2e.incoming[0]");
    EXPECT_STREQ(json_string_value(json_object_get(record.get(), "name")), "dropped file.txt");
    EXPECT_EQ(fs::path(json_string_value(json_object_get(record.get(), "folder"))), root);
    // Seven bytes, the length of "dropped" written above.
    EXPECT_EQ(json_integer_value(json_object_get(record.get(), "size")), 7);
    Json::Ptr note = d.evalJson("window.__e2e.notes[0]");
    EXPECT_STREQ(json_string_value(json_object_get(note.get(), "title")), "请拖入单个文件");
    EXPECT_STREQ(json_string_value(json_object_get(note.get(), "message")),
                 "暂不支持直接拖入文件夹，请先压缩后再选择。");
    d.snapshot("drop-folder-note");
    // Checked once both drags are over, so it covers every motion, drop, leave and data emission
    // of both.
    EXPECT_EQ(passedOn, 0);
  });
}

}  // namespace
}  // namespace orbelin::e2e
