// Drives the real application in a test: the GTK shell as the program builds
// it, with the real page, on the display and session bus the test runs under.
//
//   OrbelinDriver driver(OrbelinDriver::optionsFor("my-test"));
//   int status = driver.run([&](OrbelinDriver& d) {
//     ASSERT_TRUE(d.waitForStart());
//     d.fill("mail", "a@example.com");
//     d.click("loginButton");
//     ...
//     d.snapshot("signIn");
//   });
//
// run() runs the application as g_application_run does; the body runs on the
// main thread once the application is up, and every wait inside it iterates
// the main context, so the program goes on working while the test waits.
// When the body returns the application is asked to quit and run() returns
// its exit status.
//
// The page is recorded from its first script on: window.__e2e holds the
// replies, incoming records, drag states and notes the page received, and
// posted() the messages the page sent, in order. The run's fresh home, XDG
// folders and temporary folder are made by e2e_main.cpp before GTK starts.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Json.h"
#include "local_services_launcher.h"
#include "OrbelinApplication.h"
#include "ResourceDir.h"

namespace orbelin::e2e {

using namespace std::chrono_literals;

// The folder screenshots go to: absolute, as the program changes its working
// directory.
std::filesystem::path artifactsFolder();
// From now on screenshots go into the subfolder name of the artifacts
// folder, numbered on from the highest number already there (so that the
// processes of one scenario number their shots in the order taken).
void useArtifactsSubfolder(const std::string& name);

// A folder of the test called name, inside the run's own temporary root.
std::filesystem::path testFolder(const std::string& name);

// A resource folder for one test: the staged page and sample (each unless
// left out) and a generated settings file.
std::filesystem::path makeResources(const std::filesystem::path& folder, bool withPage = true, bool withSample = true);

// Points the settings file in resources at the business back end of the
// stand-in services.
void useBackEnd(const std::filesystem::path& resources, const kelvo::LocalServices& services);

// An AppDelegate that forwards to another and records the page's messages.
class RecordingDelegate;

class OrbelinDriver {
 public:
  struct Options {
    std::filesystem::path resources;
    // The program's logic; the program's own when empty.
    OrbelinApplication::DelegateFactory delegate;
    // Command-line arguments after the program name (files to open).
    std::vector<std::string> arguments;
  };

  // Options for the test called name: resources in its folder, the
  // program's own logic.
  static Options optionsFor(const std::string& name, bool withPage = true);

  explicit OrbelinDriver(Options options);
  ~OrbelinDriver();

  int run(const std::function<void(OrbelinDriver&)>& body);

  OrbelinApplication& application() { return *application_; }
  GtkWindow* window() { return application_->window(); }
  WebKitWebView* webView() { return application_->webView(); }
  // The program's logic behind the recorder.
  AppDelegate& delegate();
  // The messages the page posted, as JSON text.
  const std::vector<std::string>& posted() const;

  // Iterates the main context until condition holds or limit has passed.
  bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 30s);

  // Evaluates script in the page; its value as JSON ("null" for undefined).
  // A script that throws fails the test and yields "".
  std::string eval(const std::string& script);
  Json::Ptr evalJson(const std::string& script) { return Json::parse(eval(script)); }
  bool waitForScript(const std::string& condition, std::chrono::milliseconds limit = 30s);
  bool waitForView(const std::string& view, std::chrono::milliseconds limit = 30s);
  bool waitUntilIdle(std::chrono::milliseconds limit = 30s);  // data-busy false
  // The page has started: sign-in shown and no request in flight.
  bool waitForStart() { return waitForView("signIn") && waitUntilIdle(); }

  void click(const std::string& id);
  void fill(const std::string& id, const std::string& text);

  // Writes NN-state.png into the artifacts folder: the page as the web view
  // shows it, or the whole screen (for dialogs and the window's menu).
  std::filesystem::path snapshot(const std::string& state);
  std::filesystem::path snapshotScreen(const std::string& state);

 private:
  // The web view's rendering of what it shows now (null on failure).
  cairo_surface_t* renderView();

  Options options_;
  RecordingDelegate* recorder_ = nullptr;  // owned by the application
  std::unique_ptr<OrbelinApplication> application_;
};

}  // namespace orbelin::e2e
