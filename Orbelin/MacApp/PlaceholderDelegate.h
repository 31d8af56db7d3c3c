// The program's logic until the back-end client and the workflow exist: it
// speaks the page protocol in full shape (ignored messages, the busy rule,
// one reply per request, file records, incoming files, drops), answers the
// actions that need no back end on the main thread, and runs every other
// action on the worker, where dispatchBackground refuses it as unknown.
// Nobody is ever signed in.
#pragma once

#include <jansson.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "AppDelegate.h"
#include "Json.h"
#include "MainThread.h"
#include "SerialQueue.h"
#include "Ui.h"

namespace orbelin {

class PlaceholderDelegate : public AppDelegate {
 public:
  // A failed page action with a code for the page ("unknown_action", ...).
  class ActionError : public std::runtime_error {
   public:
    ActionError(std::string code, const std::string& message)
        : std::runtime_error(message), code_(std::move(code)) {}
    const std::string& code() const noexcept { return code_; }

   private:
    std::string code_;
  };

  PlaceholderDelegate(Ui& ui, MainThread& mainThread);

  void prepareDirectories() override;
  void userContentController(std::string_view messageJson) override;
  void pageDidFinishLoading() override;
  void openFiles(const std::vector<std::filesystem::path>& files) override;
  void dragHover(bool hovering) override;
  void dropRejected(const std::string& title, const std::string& message) override;
  void deliverIncoming(const std::filesystem::path& file) override;
  void applicationWillTerminate() override;

 protected:
  // Runs on the worker for every action the main thread does not answer.
  // Returns the reply's data (null for none) or throws.
  virtual Json::Ptr dispatchBackground(const std::string& action, const json_t* request);

  // Read on the main thread for every reply.
  virtual bool signedIn() const { return false; }

  // Adds file to the file map and returns its record for the page. Main
  // thread only, like lookUp.
  Json::Ptr registerFile(const std::filesystem::path& file, const std::string& kind = "",
                         const std::string& recipient = "");
  std::optional<std::filesystem::path> lookUp(const std::string& fileId) const;

  MainThread& mainThread() { return mainThread_; }

 private:
  void reply(int64_t id, bool ok, const json_t* data, bool withData, const std::string& error,
             const std::string& code);
  void replyData(int64_t id, Json::Ptr data) { reply(id, true, data.get(), true, "", ""); }
  void replyError(int64_t id, const std::string& error, const std::string& code = "") {
    reply(id, false, nullptr, false, error, code);
  }
  void pick(int64_t id, Ui::PanelKind kind, const std::filesystem::path& start);
  void sample(int64_t id);
  void reveal(int64_t id, const std::string& fileId);
  void official(int64_t id, const std::string& url);
  void runOnWorker(int64_t id, const std::string& action, Json::Ptr request);

  Ui& ui_;
  MainThread& mainThread_;
  std::map<std::string, std::filesystem::path> fileMap_;
  std::filesystem::path stateDir_;
  std::filesystem::path defaultDir_;
  std::filesystem::path outputDir_;
  bool working_ = false;
  std::optional<std::filesystem::path> pendingIncoming_;
  bool pageLoaded_ = false;
  SerialQueue worker_;  // last: stopped before the state its jobs use goes
};

}  // namespace orbelin
