// The program's logic behind its one page: the folders it keeps, the page's
// requests and their replies, the files the page names, and the background
// actions that talk to the business back end and the crypto service.
//
// The main thread owns the page, every reply and script, the busy flag, the
// pending incoming file and the file map. Every action that blocks (back
// end, crypto service, files) runs on the one worker, which reaches the
// main thread's state only by a synchronous call (file look-up in
// "process"), by its reply (which adds the file "process" made to the file
// map) or by an asynchronous call (emptying the file map at sign-out). The
// busy flag admits one request at a time, so at most one worker job is
// queued or running and the output folder cannot change under it.
//
// The platform is reached only through Ui, MainThread and the worker queue,
// so the whole of this runs without a display.
#pragma once

#include <jansson.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "AppDelegate.h"
#include "BusinessClient.h"
#include "Json.h"
#include "MainThread.h"
#include "SerialQueue.h"
#include "Ui.h"
#include "VaultWorkflow.h"
#include "WujApiTable.h"

namespace orbelin {

class MacAppDelegate final : public AppDelegate {
 public:
  // How long the end of the program waits for a worker still running a
  // request before it ends the process without it.
  static constexpr std::chrono::milliseconds workerGrace{2000};
  // The delay before a file that arrived during loading reaches the page.
  static constexpr std::chrono::milliseconds incomingDelay{150};

  // The back-end client is made from the settings resource (ProgramSettings);
  // wuj is the crypto service's library (its exports in the program).
  MacAppDelegate(Ui& ui, MainThread& mainThread, const WujApi& wuj = WujApi::exports());
  // Main thread. Turns the main thread's queue off (nothing the worker
  // posts can reach a delegate that is gone) and waits for the worker.
  ~MacAppDelegate() override;
  MacAppDelegate(const MacAppDelegate&) = delete;
  MacAppDelegate& operator=(const MacAppDelegate&) = delete;

  // State folder (Application Support + "Pellomir"), its working folder
  // "Production" (the current directory from now on) and its temporary
  // folder "tmp" (emptied of what a killed run left), the default output
  // folder (Documents + "Orbelin") and the remembered output folder. The
  // folders it makes are the program's own, 0700 (the user folders above
  // them keep the default mode). A relative HOME, and relative user
  // folders, are taken against the directory the program started in,
  // before the current directory changes; HOME is set to its absolute form
  // for the crypto service's library, which reads it later.
  void prepareDirectories() override;
  void userContentController(std::string_view messageJson) override;
  void pageDidFinishLoading() override;
  void openFiles(const std::vector<std::filesystem::path>& files) override;
  void dragHover(bool hovering) override;
  void dropRejected(const std::string& title, const std::string& message) override;
  void deliverIncoming(const std::filesystem::path& file) override;
  // Refuses every later hand-over to the main thread (a worker waiting for
  // one is let go at once, its reply dropped), signs out at the back end,
  // and joins the worker; a worker still busy after workerGrace (inside a
  // back-end request or a crypto-service call) ends the process with
  // _exit(0), before library destructors run under it.
  void applicationWillTerminate() override;

 private:
  // A file map entry: the id the page knows, and the real path.
  using FileEntry = std::pair<std::string, std::filesystem::path>;

  // What a worker action ended with, as its reply carries it.
  struct Outcome {
    bool ok = true;
    Json::Ptr data;  // null (no data) when failed
    std::string error;
    std::string code;
    std::optional<FileEntry> made;  // added to the file map as the reply goes
  };

  // A file's record for the page under a new id, not yet in the file map.
  struct FileRecord {
    std::string id;
    std::filesystem::path path;
    Json::Ptr record;
  };

  // The page's actions by name: a table for the main thread and one for the
  // worker (MacAppDelegate.cpp), so that a new action is one row.
  struct MainAction {
    std::string_view name;
    void (*run)(MacAppDelegate& self, int64_t id, const json_t* request);
  };
  struct WorkerAction {
    std::string_view name;
    Json::Ptr (*run)(MacAppDelegate& self, const json_t* request, std::optional<FileEntry>& made);
  };
  static const MainAction mainActions[];
  static const WorkerAction workerActions[];

  // The page's main-thread actions.
  void versionInfo(int64_t id);
  void init(int64_t id);
  void pick(int64_t id);
  void pickFolder(int64_t id, const std::string& directory);
  void sample(int64_t id);
  void saveFolder(int64_t id, const std::string& directory);
  void reveal(int64_t id, const std::string& fileId);
  void official(int64_t id, const std::string& url);

  // Queues the request on the worker; its reply comes back on the main
  // thread and clears the busy flag.
  void runOnWorker(int64_t id, std::string action, Json::WipedPtr request);
  // Worker only. The reply's data (nullptr: null) or a thrown error; made
  // is set to the file an action made, for the main thread's file map.
  Json::Ptr dispatchBackground(const std::string& action, const json_t* request, std::optional<FileEntry>& made);
  // The worker's actions.
  Json::Ptr askCode(const json_t* request);
  Json::Ptr signIn(const json_t* request, bool signup);
  Json::Ptr probe();
  Json::Ptr setPassword(const json_t* request, bool change);
  Json::Ptr logout();
  Json::Ptr process(const json_t* request, std::optional<FileEntry>& made);

  // Builds the reply object (with "data" only when data is not null; JSON
  // null is a value) and hands it to the page. A reply that cannot be
  // serialised becomes the fixed refusal, so every request gets one.
  void reply(int64_t id, bool ok, const json_t* data, const std::string& error, const std::string& code);
  // data must not be null (JSON null is a value); a value that could not
  // be made gives the fixed refusal.
  void replyData(int64_t id, Json::Ptr data);
  void replyError(int64_t id, const std::string& error) { reply(id, false, nullptr, error, ""); }

  // The record of file for the page: "name" and "folder" as UTF-8
  // (ill-formed bytes shown as U+FFFD; the map keeps the real path).
  // Throws when the file's attributes cannot be read. Any thread.
  static FileRecord describeFile(const std::filesystem::path& file, const std::string& kind = "",
                                 const std::string& recipient = "");
  // Main thread: describes file and adds it to the file map.
  Json::Ptr registerFile(const std::filesystem::path& file);
  // Sets and remembers the output folder; returns its path. Throws
  // ServiceError "invalid_dir" for a path that is empty or not absolute,
  // else the file system's failure.
  std::string saveDirectory(const std::string& path);
  // Writes text into stateDir's file name by a temporary file, held locked
  // until after its rename (kelvo/held_file.h); the process's first write
  // of the file removes the temporaries that no writer holds.
  void replaceStateFile(const std::string& name, const std::string& text) const;

  Ui& ui_;
  MainThread& mainThread_;
  const WujApi& wuj_;
  BusinessClient api_;
  std::optional<VaultWorkflow> workflow_;  // made with the folders; used by the worker
  std::map<std::string, std::filesystem::path> fileMap_;
  std::filesystem::path outputDir_;
  std::filesystem::path defaultDir_;
  std::filesystem::path stateDir_;
  bool working_ = false;
  std::optional<std::filesystem::path> pendingIncoming_;
  bool pageLoaded_ = false;
  SerialQueue worker_{"orbelin.worker"};  // last: ends before what its jobs use
};

}  // namespace orbelin
