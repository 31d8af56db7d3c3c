// What the tests of the delegate share: the main thread's queue run by the
// test, a Ui that records what the program asks of it, and the reply a
// script hands to the page.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "MainThread.h"
#include "Ui.h"
#include "kelvo_test/temp_dir.h"
#include "local_services_launcher.h"

namespace orbelin {

// The main thread's queue, run by the test's thread when it says so; a
// delay is recorded and the job queued at once.
class ManualMainThread final : public MainThread {
 public:
  void postAfter(std::chrono::milliseconds delay, Job job) override {
    delays.push_back(delay);
    post(std::move(job));
  }
  void runPending() { drain(); }
  // Waits until something was posted since the last call, at most limit.
  bool waitForPost(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock guard(lock_);
    bool posted = changed_.wait_for(guard, limit, [&] { return posts_ > seen_; });
    seen_ = posts_;
    return posted;
  }
  std::vector<std::chrono::milliseconds> delays;

 protected:
  void wake() override {
    {
      std::lock_guard guard(lock_);
      ++posts_;
    }
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  uint64_t posts_ = 0;
  uint64_t seen_ = 0;
};

class FakeUi final : public Ui {
 public:
  void evaluateScript(const std::string& script) override { scripts.push_back(script); }
  void runOpenPanel(PanelKind kind, const std::filesystem::path& start, PanelDone done) override {
    panels.push_back({kind, start});
    pendingPanel = std::move(done);
  }
  void reveal(const std::filesystem::path& file) override { revealed.push_back(file); }
  void openUrl(const std::string& url) override { opened.push_back(url); }
  std::optional<std::filesystem::path> findResource(const std::string& name) override {
    std::error_code error;
    if (std::filesystem::is_regular_file(resources / name, error)) return resources / name;
    return std::nullopt;
  }
  UserFolders userFolders() override { return folders; }

  // Ends the open panel with chosen (nullopt: cancelled).
  void answerPanel(std::optional<std::filesystem::path> chosen) {
    PanelDone done = std::move(pendingPanel);
    pendingPanel = nullptr;
    done(std::move(chosen));
  }

  std::vector<std::string> scripts;
  std::vector<std::pair<PanelKind, std::filesystem::path>> panels;
  PanelDone pendingPanel;
  std::vector<std::filesystem::path> revealed;
  std::vector<std::string> opened;
  std::filesystem::path resources;
  UserFolders folders;
};

// The object a reply script hands to the page.
inline nlohmann::json replyOf(const std::string& script) {
  const std::string prefix = "window.__orbelReply && window.__orbelReply(";
  if (!script.starts_with(prefix) || !script.ends_with(")")) {
    ADD_FAILURE() << "not a reply: " << script;
    return nullptr;
  }
  return nlohmann::json::parse(script.substr(prefix.size(), script.size() - prefix.size() - 1));
}

// A Ui whose user folders and resources (settings for the stand-in, the
// sample) are inside root.
inline FakeUi standInUi(const std::filesystem::path& root, const kelvo::LocalServices& services) {
  FakeUi ui;
  ui.resources = root / "resources";
  ui.folders = {root / "data", root / "Documents"};
  std::filesystem::create_directories(ui.resources);
  nlohmann::json settings{{"backendBaseUrl", services.url("biz") + "/biz/production/"},
                          {"expectedAppId", "OrbelinLocal"},
                          {"expectedQdnsUrl", services.url("qdns")}};
  kelvo_test::writeFile(ui.resources / Ui::settingsResource, settings.dump());
  kelvo_test::writeFile(ui.resources / Ui::sampleResource, "示例\n");
  return ui;
}

}  // namespace orbelin
