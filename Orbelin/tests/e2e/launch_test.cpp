// Files that reach the running program from outside the page: its command
// line, a second launch in the same session, and the file manager it asks to
// show a file.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "OrbelinDriver.h"
#include "Ui.h"

namespace orbelin::e2e {
namespace {

namespace fs = std::filesystem;

// Looks up the page's incoming record at index and returns its name member, or an empty string
// when that record has no string name.
std::string recordName(OrbelinDriver& d, int index) {
  Json::Ptr record = d.evalJson("window.__e2e.incoming[" + std::to_string(index) + "]");
  const json_t* name = json_object_get(record.get(), "name");
  return json_is_string(name) ? json_string_value(name) : "";
}

TEST(Launch, AFileOnTheCommandLineReachesThePageOnceItHasLoaded) {
  fs::path folder = testFolder("argument");
  std::ofstream(folder / "given.txt") << "given";
  OrbelinDriver::Options options = OrbelinDriver::optionsFor("argument");
  options.arguments = {(folder / "given.txt").string()};
  OrbelinDriver driver(options);
  int status = driver.run([&](OrbelinDriver& d) {
    ASSERT_TRUE(d.waitForView("signIn"));
    // The page must count exactly one delivered file, so a second delivery once the page has
    // loaded would fail here.
    ASSERT_TRUE(d.waitForScript("window.__e2e.incoming.length === 1"));
    EXPECT_EQ(recordName(d, 0), "given.txt");
  });
  EXPECT_EQ(status, 0);
}

// A second "Orbelin <file>" in the same session hands its file to the
// running window and ends.
TEST(Launch, ALaterLaunchHandsItsFileToTheRunningWindow) {
  fs::path folder = testFolder("second-launch");
  std::ofstream(folder / "later.txt") << "later";
  OrbelinDriver driver(OrbelinDriver::optionsFor("second-launch"));
  driver.run([&](OrbelinDriver& d) {
    ASSERT_TRUE(d.waitForStart());
    std::string file = (folder / "later.txt").string();
    // g_spawn_async takes a non-const, null-terminated argv, so the program name is cast and the
    // file's own buffer is passed.
    gchar* argv[] = {const_cast<gchar*>(ORBELIN_PROGRAM), file.data(), nullptr};
    GPid child = 0;
    GError* error = nullptr;
    // G_SPAWN_DO_NOT_REAP_CHILD leaves the child unreaped, so the child watch below can collect
    // its wait status.
    ASSERT_TRUE(g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &child, &error))
        << (error ? error->message : "");
    int exitStatus = -1;
    bool ended = false;
    struct Watch {
      int* status;
      bool* ended;
    } watch{&exitStatus, &ended};
    g_child_watch_add(
        child,
        [](GPid pid, gint raw, gpointer data) {
          auto* w = static_cast<Watch*>(data);
          *w->status = g_spawn_check_wait_status(raw, nullptr) ? 0 : raw;
          *w->ended = true;
          g_spawn_close_pid(pid);
        },
        &watch);
    // The child watch is attached to the default main context, so ended only turns true once that
    // context dispatches it.
    ASSERT_TRUE(d.waitUntil([&] { return ended; }));
    EXPECT_EQ(exitStatus, 0);
    // The second launch has ended by now, and its file must have reached this window's page as the
    // only incoming record.
    ASSERT_TRUE(d.waitForScript("window.__e2e.incoming.length === 1"));
    EXPECT_EQ(recordName(d, 0), "later.txt");
    // Still the one window.
    GList* windows = gtk_application_get_windows(d.application().application());
    EXPECT_EQ(g_list_length(windows), 1u);
  });
}

// The file manager's ShowItems, served on the session bus from a thread and
// main context of its own, as another program would.
class FileManager {
 public:
  // Starts the serving thread and blocks until it has either won the bus name or given up; serve
  // always sets one of the two flags, so this wait ends.
  FileManager() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    thread_ = std::thread([this] { serve(); });
    std::unique_lock guard(lock_);
    ready_.wait(guard, [&] { return owned_ || failed_; });
  }
  ~FileManager() {
    // Quits the loop from inside its own context. When the name was never owned, the loop never
    // ran and serve has already returned, so the join still ends.
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  bool serving() const { return owned_; }
  // Returns a copy taken under the lock, because the method handler appends on the serving thread.
  std::vector<std::string> shown() {
    std::lock_guard guard(lock_);
    return shown_;
  }

 private:
  void serve() {
    // Making context_ the thread default ties the new connection's dispatching, and so the method
    // calls, to the loop run on this thread.
    g_main_context_push_thread_default(context_);
    // A connection of its own: the program's shares the default one.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // Authenticates as a client and registers with the bus, giving this connection a unique name
    // apart from the program's.
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    static const char* xml =
        "<node><interface name='org.freedesktop.FileManager1'>"
        "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/>"
        "</method></interface></node>";
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    // Only method calls are handled; the property getter and setter are null and the padding is
    // zeroed.
    static const GDBusInterfaceVTable table = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
           GDBusMethodInvocation* invocation, gpointer data) {
          auto* self = static_cast<FileManager*>(data);
          if (std::string(method) == "ShowItems") {
            GVariantIter* uris = nullptr;
            const gchar* startup = nullptr;
            // "as" yields a new iterator, freed below; "&s" borrows the string from parameters
            // without copying it.
            g_variant_get(parameters, "(as&s)", &uris, &startup);
            const gchar* uri;
            std::lock_guard guard(self->lock_);
            while (g_variant_iter_next(uris, "&s", &uri)) self->shown_.emplace_back(uri);
            g_variant_iter_free(uris);
          }
          // Every method, ShowItems or not, is answered with an empty reply.
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr,
        nullptr,
        {}};
    guint object = 0;
    if (connection && node) {
      // The object is registered before the name is requested, so calls that arrive once the name
      // is owned find it. Index 0 is the single interface in the XML.
      object = g_dbus_connection_register_object(connection, "/org/freedesktop/FileManager1", node->interfaces[0],
                                                 &table, this, nullptr, nullptr);
      GVariant* reply = g_dbus_connection_call_sync(
          connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
          nullptr, nullptr);
      guint32 answer = 0;
      if (reply) {
        g_variant_get(reply, "(u)", &answer);
        g_variant_unref(reply);
      }
      // owned_ stays false when the connection or the node info could not be made.
      std::lock_guard guard(lock_);
      owned_ = answer == 1;  // the primary owner
    }
    {
      std::lock_guard guard(lock_);
      failed_ = !owned_;
    }
    // Both flags are set under the lock before the constructor is woken.
    ready_.notify_all();
    // The loop runs only while the name is held; otherwise cleanup follows at once.
    if (owned_) g_main_loop_run(loop_);
    if (object) g_dbus_connection_unregister_object(connection, object);
    if (node) g_dbus_node_info_unref(node);
    if (connection) {
      // Closing this connection gives up the bus name along with it.
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    g_main_context_pop_thread_default(context_);
  }

  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable ready_;
  // Atomic because serving() reads it without taking the lock.
  std::atomic<bool> owned_{false};
  bool failed_ = false;
  std::vector<std::string> shown_;
};

TEST(Reveal, AsksTheFileManagerOnTheSessionBusToShowTheFile) {
  OrbelinDriver::Options options = OrbelinDriver::optionsFor("reveal");
  // Constructed before the driver, so the name is owned before the program starts.
  FileManager fileManager;
  ASSERT_TRUE(fileManager.serving());
  OrbelinDriver driver(options);
  driver.run([&](OrbelinDriver& d) {
    ASSERT_TRUE(d.waitForStart());
    // The page's requests, posted as the page posts them.
    d.eval("window.webkit.messageHandlers.orbel.postMessage({id: 900, action: 'sample'}); true");
    ASSERT_TRUE(d.waitForScript("window.__e2e.replies.some(function (r) { return r.id === 900; })"));
    Json::Ptr sample = d.evalJson("window.__e2e.replies.filter(function (r) { return r.id === 900; })[0].data");
    std::string id = json_string_value(json_object_get(sample.get(), "id"));
    d.eval(
        "window.webkit.messageHandlers.orbel.postMessage({id: 901, action: 'reveal', "
        "fileId: '" +
        id + "'}); true");
    ASSERT_TRUE(d.waitUntil([&] { return !fileManager.shown().empty(); }));
    // The file manager must have received exactly one URI: the file URI of the sample resource.
    gchar* uri = g_filename_to_uri((options.resources / Ui::sampleResource).c_str(), nullptr, nullptr);
    EXPECT_EQ(fileManager.shown(), std::vector<std::string>{uri});
    g_free(uri);
    // The reveal succeeds with a reply that carries no data member.
    ASSERT_TRUE(
        d.waitForScript("window.__e2e.replies.some(function (r) { return r.id === 901 "
                        "&& r.ok && !('data' in r); })"));
  });
}

}  // namespace
}  // namespace orbelin::e2e
