// What the program's logic needs of the windowing platform: scripts in the
// page, open panels, the file viewer, the browser, the program's resources
// and the user's folders. The GTK shell implements it; tests record it.
//
// Every member is called on the main thread, and every completion it takes
// is called back on the main thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace orbelin {

class Ui {
 public:
  // The program's resources, found with findResource. The settings are one
  // JSON object of strings: {"backendBaseUrl": "https://<host>/<path>/production/",
  // "expectedAppId": "...", "expectedQdnsUrl": "https://..."}; without them
  // no back-end address is known.
  static constexpr const char* pageResource = "workspace.html";
  static constexpr const char* sampleResource = "Orbelin示例.txt";
  static constexpr const char* settingsResource = "orbelin-settings.json";

  enum class PanelKind { file, folder };

  // The chosen file or folder, or nullopt when the panel was cancelled.
  using PanelDone = std::function<void(std::optional<std::filesystem::path>)>;

  struct UserFolders {
    std::filesystem::path applicationSupport;  // per-user application data
    std::filesystem::path documents;
  };

  virtual ~Ui() = default;

  // Evaluates script in the page without waiting for its result. A script is
  // dropped while there is no page to run it in.
  virtual void evaluateScript(const std::string& script) = 0;

  // Shows a modal open panel for one file (folders not selectable) or one
  // folder (folders may be created), starting in startFolder when that is not
  // empty. Returns at once; done is called exactly once when the panel ends.
  virtual void runOpenPanel(PanelKind kind, const std::filesystem::path& startFolder, PanelDone done) = 0;

  // Shows the file selected in the system's file viewer.
  virtual void reveal(const std::filesystem::path& file) = 0;

  // Opens url with the default browser. The caller has checked the scheme.
  virtual void openUrl(const std::string& url) = 0;

  // The path of the program's resource fileName, or nullopt when it is not
  // there.
  virtual std::optional<std::filesystem::path> findResource(const std::string& fileName) = 0;

  virtual UserFolders userFolders() = 0;
};

}  // namespace orbelin
