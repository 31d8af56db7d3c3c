// What the windowing shell tells the program's logic: launch, the page's
// messages, page loads, files opened with the program or dropped on the
// window, and termination. Every call arrives on the main thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orbelin {

class AppDelegate {
 public:
  virtual ~AppDelegate() = default;

  // Launch has finished; the menu and the window are built right after.
  virtual void prepareDirectories() = 0;

  // One message posted by the page to the channel "orbel", as JSON text.
  virtual void userContentController(std::string_view messageJson) = 0;

  // A page load completed.
  virtual void pageDidFinishLoading() = 0;

  // Files opened with the program, from its command line or a later launch.
  virtual void openFiles(const std::vector<std::filesystem::path>& files) = 0;

  // The web view's drop callbacks; DropRule has chosen the outcome.
  virtual void dragHover(bool hovering) = 0;
  virtual void dropRejected(const std::string& title, const std::string& message) = 0;
  virtual void deliverIncoming(const std::filesystem::path& file) = 0;

  // The application ends: the main loop runs no more after this returns.
  virtual void applicationWillTerminate() = 0;
};

}  // namespace orbelin
