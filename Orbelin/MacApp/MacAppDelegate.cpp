#include "MacAppDelegate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "HttpsUrl.h"
#include "PageScripts.h"
#include "ProgramInfo.h"
#include "ProgramSettings.h"
#include "Utf8.h"
#include "Uuid.h"
#include "Vesk.h"
#include "kelvo/held_file.h"
#include "kelvo/secret.h"

namespace orbelin {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBusy = "正在处理上一项操作。";
constexpr const char* kGone = "文件已移动或删除，请重新选择。";
constexpr const char* kNoSample = "未找到示例文件。";
constexpr const char* kUnprintableName = "无法处理该文件名。";
constexpr const char* kInvalidDir = "请填写本机文件夹的完整路径，或使用“选择文件夹”。";
constexpr const char* kNotSignedIn = "请先登录并完成量子安全服务检测。";
constexpr const char* kClosing = "程序正在退出。";  // never shown: the reply is dropped
constexpr const char* kOutputFolderFile = "output-folder.txt";

// Where "process" puts what it makes, by mode, and the kind the page shows.
struct ModeOutput {
  const char* mode;
  const char* subfolder;
  const char* kind;
};
constexpr ModeOutput kModes[] = {
    {"encrypt", "我的密文", "本人密文"},
    {"decrypt", "已解密", "已解密"},
    {"share", "分享给他人", "收件人分享包"},
};

// The request's id as an integer: an integral number unchanged, another
// number cut to its integer part. Absent, not a number (true is not),
// not finite or outside the 64-bit range: no id.
std::optional<int64_t> requestId(const json_t* request) {
  const json_t* id = json_object_get(request, "id");
  if (json_is_integer(id)) return json_integer_value(id);
  if (!json_is_real(id)) return std::nullopt;
  double value = std::trunc(json_real_value(id));
  // 2^63 is exact as a double; every double below it converts.
  if (!std::isfinite(value) || value < -0x1p63 || value >= 0x1p63) return std::nullopt;
  return static_cast<int64_t>(value);
}

// A member read as text: its value when it is a string, else "".
std::string member(const json_t* request, const char* name) {
  const json_t* value = json_object_get(request, name);
  return json_is_string(value) ? std::string(json_string_value(value), json_string_length(value)) : std::string();
}

// A text for the page to show: ill-formed UTF-8 shown as U+FFFD.
json_t* shown(std::string_view text) {
  std::string valid = Utf8::lossy(text);
  return json_stringn(valid.data(), valid.size());
}

// 32 upper-case hex digits of a random (version 4) UUID.
std::string newFileId() {
  std::optional<std::string> id = newUuidText({.dashes = false, .upper = true});
  if (!id) throw std::runtime_error("无法生成文件标识。");
  return *id;
}

// The row of a table of actions with that name, or null.
template <typename Row, size_t N>
const Row* findAction(const Row (&table)[N], std::string_view name) {
  for (const Row& row : table)
    if (row.name == name) return &row;
  return nullptr;
}

std::system_error lastError() { return std::system_error(errno, std::generic_category()); }

// A relative HOME names a folder from where the program started. It is
// made absolute before the working directory changes, so that every folder
// taken from it stays there: the program's own, and the crypto service's,
// whose library reads HOME at each session start. An unset or empty HOME
// is left alone. The variable is there already, and glibc replaces the
// value of one that is there in place (the old text is never freed), so a
// thread of the toolkit that reads HOME meanwhile sees the one or the
// other, both naming the same folder.
void makeHomeAbsolute() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0' || home[0] == '/') return;
  std::error_code error;
  const fs::path absolute = fs::absolute(home, error);
  if (!error) ::setenv("HOME", absolute.c_str(), 1);
}

// folder taken against the working directory, which is about to change;
// as it is when that cannot be told.
fs::path absoluteOf(const fs::path& folder) {
  std::error_code error;
  fs::path absolute = fs::absolute(folder, error);
  return error ? folder : absolute;
}

// The program's own folder; a failure is ignored (a later write into the
// folder reports its own).
void makeOwnFolderQuietly(const fs::path& folder) {
  std::error_code ignored;
  VaultWorkflow::makeOwnFolder(folder, ignored);
}

// Removes the temporaries of the state file `target` that no writer holds
// (left by a writer that was killed before its rename), at the process's
// first write of that file; the later ones find only temporaries that
// their writers hold.
void removeUnheldTemporaries(const fs::path& target) {
  static std::mutex lock;
  static std::set<fs::path> cleaned;
  std::lock_guard guard(lock);
  if (!cleaned.insert(target).second) return;
  const std::string head = target.filename().string() + ".";
  kelvo::removeUnheldFiles(target.parent_path().string(),
                           [&](std::string_view name) { return kelvo::isTemporaryOf(name, head); });
}

// Something is at path (a link counts by what it points to).
bool present(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

// An address the browser may open: "https" exactly as written and a host.
// The page sends only its own fixed address; the browser shows a user
// part, so one is let through as before.
bool browsable(const std::string& url) { return isHttpsUrl(url); }

// Runs job on the main thread and waits for it; what it throws is thrown
// here. Fails once the program is ending (the reply is then dropped).
template <typename Job>
void onMainThread(MainThread& mainThread, Job&& job) {
  std::exception_ptr failure;
  bool ran = mainThread.postAndWait([&] {
    try {
      job();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  if (!ran) throw std::runtime_error(kClosing);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

MacAppDelegate::MacAppDelegate(Ui& ui, MainThread& mainThread, const WujApi& wuj)
    : ui_(ui), mainThread_(mainThread), wuj_(wuj), api_([&] {
        ProgramSettings settings = ProgramSettings::load(ui.findResource(Ui::settingsResource));
        return BusinessClient(settings.backendBaseUrl, settings.expectedAppId, settings.expectedQdnsUrl);
      }()) {}

MacAppDelegate::~MacAppDelegate() { mainThread_.close(); }

// ---------------------------------------------------------------------------
// Start-up and the end

void MacAppDelegate::prepareDirectories() {
  // Before the folders are asked for: the platform may take them from HOME
  // now, or may have done so before, with HOME as it was. Either way they
  // are taken against the directory the program started in.
  makeHomeAbsolute();
  Ui::UserFolders folders = ui_.userFolders();
  stateDir_ = absoluteOf(folders.applicationSupport) / "Pellomir";
  defaultDir_ = absoluteOf(folders.documents) / "Orbelin";
  // The state folder, its working folder and the default output folder
  // are the program's own (0700); the user folders above them, made here
  // when missing, keep the default mode.
  makeOwnFolderQuietly(stateDir_);
  makeOwnFolderQuietly(stateDir_ / "Production");
  std::error_code ignored;
  fs::current_path(stateDir_ / "Production", ignored);
  makeOwnFolderQuietly(defaultDir_);

  // The remembered folder counts only when it is readable UTF-8, a full
  // path, and a folder that is there; the file is left as it is either way.
  outputDir_ = defaultDir_;
  std::ifstream remembered(stateDir_ / kOutputFolderFile, std::ios::binary);
  std::string text(std::istreambuf_iterator<char>(remembered), {});
  std::string_view folder = Utf8::trim(text);
  std::error_code error;
  if (remembered && Utf8::valid(folder) && folder.starts_with('/') && fs::is_directory(fs::path(folder), error)) {
    outputDir_ = fs::path(folder);
  }

  // The workflow's own temporary folder; what a killed run left there goes.
  fs::path tempDir = stateDir_ / "tmp";
  makeOwnFolderQuietly(tempDir);
  workflow_.emplace(api_, VaultWorkflow::hostPlatformTag, tempDir, wuj_);
  workflow_->removeStale();
}

void MacAppDelegate::applicationWillTerminate() {
  mainThread_.close();
  api_.logout();
  if (!worker_.stop(workerGrace)) {
    std::fflush(nullptr);
    _exit(0);
  }
}

// ---------------------------------------------------------------------------
// Requests

// The page's actions on the main thread. Each clears the busy flag once
// its reply is settled (at once, or when its panel is answered).
// clang-format off
const MacAppDelegate::MainAction MacAppDelegate::mainActions[] = {
    {"versionInfo", [](MacAppDelegate& self, int64_t id, const json_t*) { self.versionInfo(id); }},
    {"init",        [](MacAppDelegate& self, int64_t id, const json_t*) { self.init(id); }},
    {"pick",        [](MacAppDelegate& self, int64_t id, const json_t*) { self.pick(id); }},
    {"pickFolder",  [](MacAppDelegate& self, int64_t id, const json_t* r) { self.pickFolder(id, member(r, "directory")); }},
    {"sample",      [](MacAppDelegate& self, int64_t id, const json_t*) { self.sample(id); }},
    {"saveFolder",  [](MacAppDelegate& self, int64_t id, const json_t* r) { self.saveFolder(id, member(r, "directory")); }},
    {"reveal",      [](MacAppDelegate& self, int64_t id, const json_t* r) { self.reveal(id, member(r, "fileId")); }},
    {"official",    [](MacAppDelegate& self, int64_t id, const json_t* r) { self.official(id, member(r, "url")); }},
};
// clang-format on

void MacAppDelegate::userContentController(std::string_view messageJson) {
  // A sign-in's request holds passwords: wiped whichever way it goes. A
  // NUL inside a string is taken (the members are read with their length),
  // so that such a request still gets its one reply.
  json_error_t error;
  Json::WipedPtr request(
      json_loadb(messageJson.data(), messageJson.size(), JSON_REJECT_DUPLICATES | JSON_ALLOW_NUL, &error));
  if (!json_is_object(request.get())) return;
  std::optional<int64_t> id = requestId(request.get());
  const json_t* actionValue = json_object_get(request.get(), "action");
  if (!id || !json_is_string(actionValue)) return;
  if (working_) {
    reply(*id, false, nullptr, kBusy, "busy");
    return;
  }
  working_ = true;
  std::string action(json_string_value(actionValue), json_string_length(actionValue));
  if (const MainAction* found = findAction(mainActions, action)) return found->run(*this, *id, request.get());
  runOnWorker(*id, std::move(action), std::move(request));
}

void MacAppDelegate::versionInfo(int64_t id) {
  working_ = false;
  replyData(id, Json::Ptr(json_pack("{s:s, s:s}", "platform", ProgramInfo::platform, "version", ProgramInfo::version)));
}

void MacAppDelegate::init(int64_t id) {
  working_ = false;
  // The page sends these paths back (saveFolder), so they go exactly or
  // not at all.
  Json::Ptr data(json_object());
  for (auto [name, folder] : {std::pair{"dir", &outputDir_}, std::pair{"defaultDir", &defaultDir_}}) {
    json_t* path = json_stringn(folder->c_str(), folder->native().size());
    if (!path) return replyError(id, kUnprintableName);
    json_object_set_new(data.get(), name, path);
  }
  replyData(id, std::move(data));
}

void MacAppDelegate::pick(int64_t id) {
  ui_.runOpenPanel(Ui::PanelKind::file, "", [this, id](std::optional<fs::path> chosen) {
    working_ = false;
    if (!chosen) return replyData(id, Json::Ptr(json_null()));
    try {
      replyData(id, registerFile(*chosen));
    } catch (const std::exception& error) {
      replyError(id, error.what());
    }
  });
}

void MacAppDelegate::pickFolder(int64_t id, const std::string& directory) {
  fs::path start = directory.empty() ? outputDir_ : fs::path(directory);
  ui_.runOpenPanel(Ui::PanelKind::folder, start, [this, id](std::optional<fs::path> chosen) {
    working_ = false;
    if (!chosen) return replyData(id, Json::Ptr(json_null()));
    // The page hands the path back in saveFolder: exactly, or not at all.
    Json::Ptr path(json_stringn(chosen->c_str(), chosen->native().size()));
    if (!path) return replyError(id, kUnprintableName);
    replyData(id, std::move(path));
  });
}

void MacAppDelegate::sample(int64_t id) {
  working_ = false;
  std::optional<fs::path> file = ui_.findResource(Ui::sampleResource);
  if (!file) return replyError(id, kNoSample);
  try {
    replyData(id, registerFile(*file));
  } catch (const std::exception& error) {
    replyError(id, error.what());
  }
}

void MacAppDelegate::saveFolder(int64_t id, const std::string& directory) {
  working_ = false;
  try {
    std::string saved = saveDirectory(std::string(Utf8::trim(directory)));
    replyData(id, Json::Ptr(json_stringn(saved.data(), saved.size())));
  } catch (const std::exception& error) {
    replyError(id, error.what());
  }
}

void MacAppDelegate::reveal(int64_t id, const std::string& fileId) {
  working_ = false;
  auto found = fileMap_.find(fileId);
  if (found == fileMap_.end() || !present(found->second)) return replyError(id, kGone);
  ui_.reveal(found->second);
  reply(id, true, nullptr, "", "");
}

void MacAppDelegate::official(int64_t id, const std::string& url) {
  working_ = false;
  if (browsable(url)) ui_.openUrl(url);
  reply(id, true, nullptr, "", "");
}

void MacAppDelegate::replyData(int64_t id, Json::Ptr data) {
  if (!data) return replyError(id, kUnprintableName);
  reply(id, true, data.get(), "", "");
}

void MacAppDelegate::reply(int64_t id, bool ok, const json_t* data, const std::string& error, const std::string& code) {
  int signedIn = api_.isActive() ? 1 : 0;
  Json::Ptr object(json_pack("{s:I, s:b, s:o, s:o, s:b}", "id", json_int_t{id}, "ok", ok ? 1 : 0, "error", shown(error),
                             "code", shown(code), "signedIn", signedIn));
  if (object && data && json_object_set(object.get(), "data", const_cast<json_t*>(data)) != 0) {
    object.reset();
  }
  std::optional<std::string> printed = Json::print(object.get());
  if (!printed) {
    object.reset(json_pack("{s:I, s:b, s:s, s:s, s:b}", "id", json_int_t{id}, "ok", 0, "error", kUnprintableName,
                           "code", "", "signedIn", signedIn));
    printed = Json::print(object.get());
  }
  if (printed) ui_.evaluateScript(PageScripts::reply(*printed));
}

// ---------------------------------------------------------------------------
// Files

MacAppDelegate::FileRecord MacAppDelegate::describeFile(const fs::path& file, const std::string& kind,
                                                        const std::string& recipient) {
  struct stat attributes;
  if (::stat(file.c_str(), &attributes) != 0) throw lastError();
  std::string id = newFileId();
  Json::Ptr record(json_object());
  json_object_set_new(record.get(), "id", json_string(id.c_str()));
  json_object_set_new(record.get(), "name", shown(file.filename().native()));
  json_object_set_new(record.get(), "size", json_integer(attributes.st_size));
  json_object_set_new(record.get(), "encrypted", json_boolean(Vesk::isPackage(file.string())));
  json_object_set_new(record.get(), "folder", shown(file.parent_path().native()));
  if (!kind.empty()) json_object_set_new(record.get(), "kind", shown(kind));
  if (!recipient.empty()) json_object_set_new(record.get(), "recipient", shown(recipient));
  return {std::move(id), file, std::move(record)};
}

Json::Ptr MacAppDelegate::registerFile(const fs::path& file) {
  FileRecord described = describeFile(file);
  fileMap_[described.id] = file;
  return std::move(described.record);
}

void MacAppDelegate::deliverIncoming(const fs::path& file) {
  std::optional<std::string> printed;
  std::string failure;
  try {
    printed = Json::print(registerFile(file).get());
    if (!printed) failure = kUnprintableName;
  } catch (const std::exception& error) {
    failure = error.what();
  }
  ui_.evaluateScript(printed ? PageScripts::incoming(*printed) : PageScripts::incomingFailed(Utf8::lossy(failure)));
}

void MacAppDelegate::openFiles(const std::vector<fs::path>& files) {
  if (files.empty()) return;
  if (pageLoaded_) {
    deliverIncoming(files.front());
  } else {
    pendingIncoming_ = files.front();
  }
}

void MacAppDelegate::pageDidFinishLoading() {
  pageLoaded_ = true;
  if (!pendingIncoming_) return;
  fs::path file = std::move(*pendingIncoming_);
  pendingIncoming_.reset();
  // A delegate that is gone has closed the queue: the job is dropped then.
  mainThread_.postAfter(incomingDelay, [this, file] { deliverIncoming(file); });
}

void MacAppDelegate::dragHover(bool hovering) { ui_.evaluateScript(PageScripts::dragState(hovering)); }

void MacAppDelegate::dropRejected(const std::string& title, const std::string& message) {
  ui_.evaluateScript(PageScripts::note(title, message));
}

std::string MacAppDelegate::saveDirectory(const std::string& path) {
  if (path.empty() || !path.starts_with('/') || path.find('\0') != std::string::npos) {
    throw ServiceError("invalid_dir", kInvalidDir);
  }
  fs::path folder = fs::path(path).lexically_normal();
  if (folder.has_relative_path() && folder.filename().empty()) folder = folder.parent_path();
  // The folder is made for the program's output: its own.
  std::error_code error;
  if (!VaultWorkflow::makeOwnFolder(folder, error)) throw std::system_error(error);
  outputDir_ = folder;
  replaceStateFile(kOutputFolderFile, folder.string());
  return folder.string();
}

void MacAppDelegate::replaceStateFile(const std::string& name, const std::string& text) const {
  const fs::path target = stateDir_ / name;
  removeUnheldTemporaries(target);
  // Held locked from its creation until after the rename, so that another
  // process's clean-up leaves it; removed when it goes unless placed.
  kelvo::HeldFile temporary;
  if (!temporary.make(target.string() + ".XXXXXX")) throw lastError();
  int failure = 0;
  for (size_t done = 0; !failure && done < text.size();) {
    ssize_t n = ::write(temporary.fd(), text.data() + done, text.size() - done);
    if (n >= 0) {
      done += static_cast<size_t>(n);
    } else if (errno != EINTR) {
      failure = errno;
    }
  }
  if (!failure && ::fsync(temporary.fd()) != 0) failure = errno;
  if (!failure && ::rename(temporary.path().c_str(), target.c_str()) != 0) failure = errno;
  if (failure) throw std::system_error(failure, std::generic_category());
  temporary.placed();
}

// ---------------------------------------------------------------------------
// The worker's actions

void MacAppDelegate::runOnWorker(int64_t id, std::string action, Json::WipedPtr request) {
  // The request goes to the worker whole; its passwords are wiped there
  // once the action is done.
  std::shared_ptr<json_t> held(request.release(), Json::WipeRelease());
  worker_.async([this, id, action = std::move(action), held = std::move(held)]() mutable {
    auto outcome = std::make_shared<Outcome>();
    try {
      outcome->data = dispatchBackground(action, held.get(), outcome->made);
      if (!outcome->data) outcome->data.reset(json_null());
    } catch (const ServiceError& failure) {
      outcome->ok = false;
      outcome->error = failure.what();
      outcome->code = failure.code();
    } catch (const std::exception& failure) {
      outcome->ok = false;
      outcome->error = failure.what();
    }
    held.reset();
    mainThread_.post([this, id, outcome] {
      working_ = false;
      if (outcome->made) fileMap_[outcome->made->first] = std::move(outcome->made->second);
      reply(id, outcome->ok, outcome->data.get(), outcome->error, outcome->code);
    });
  });
}

// The page's actions on the worker; any other name is refused there.
// clang-format off
const MacAppDelegate::WorkerAction MacAppDelegate::workerActions[] = {
    {"code",           [](MacAppDelegate& self, const json_t* r, std::optional<FileEntry>&) { return self.askCode(r); }},
    {"signup",         [](MacAppDelegate& self, const json_t* r, std::optional<FileEntry>&) { return self.signIn(r, true); }},
    {"login",          [](MacAppDelegate& self, const json_t* r, std::optional<FileEntry>&) { return self.signIn(r, false); }},
    {"probe",          [](MacAppDelegate& self, const json_t*, std::optional<FileEntry>&) { return self.probe(); }},
    {"changePassword", [](MacAppDelegate& self, const json_t* r, std::optional<FileEntry>&) { return self.setPassword(r, true); }},
    {"reset",          [](MacAppDelegate& self, const json_t* r, std::optional<FileEntry>&) { return self.setPassword(r, false); }},
    {"logout",         [](MacAppDelegate& self, const json_t*, std::optional<FileEntry>&) { return self.logout(); }},
    {"process",        [](MacAppDelegate& self, const json_t* r, std::optional<FileEntry>& made) { return self.process(r, made); }},
};
// clang-format on

Json::Ptr MacAppDelegate::dispatchBackground(const std::string& action, const json_t* request,
                                             std::optional<FileEntry>& made) {
  if (const WorkerAction* found = findAction(workerActions, action)) return found->run(*this, request, made);
  throw ServiceError("unknown_action", "无法识别的操作。");
}

Json::Ptr MacAppDelegate::askCode(const json_t* request) {
  BusinessClient::Map body{{"email", member(request, "mail")}};
  if (member(request, "purpose") == "reset") body["purpose"] = "reset";
  api_.post("code", body, false);
  return nullptr;
}

Json::Ptr MacAppDelegate::signIn(const json_t* request, bool signup) {
  std::string password = member(request, "password");
  std::string confirmPassword = member(request, "confirmPassword");
  kelvo::WipeOnExit<std::string> wipePassword(password), wipeConfirmation(confirmPassword);
  std::optional<std::string> code;
  if (signup) code = member(request, "code");
  api_.login(member(request, "mail"), password, code, confirmPassword);
  return Json::Ptr(json_pack("{s:b}", "ready", api_.verified() ? 1 : 0));
}

Json::Ptr MacAppDelegate::probe() {
  if (!workflow_) throw std::logic_error("the folders are not prepared");
  ProbeResult result = workflow_->probe();
  Json::Ptr data(json_object());
  json_object_set_new(data.get(), "ready", json_boolean(result.ready));
  json_object_set_new(data.get(), "retry", json_boolean(result.retry));
  json_object_set_new(data.get(), "message", shown(result.message));
  return data;
}

Json::Ptr MacAppDelegate::setPassword(const json_t* request, bool change) {
  // The passwords go straight into their nodes (a list of pairs would
  // leave copies behind, freed unwiped).
  BusinessClient::Map body;
  kelvo::WipeOnExit<BusinessClient::Map> wipeBody(body);
  body.emplace("password", member(request, "password"));
  body.emplace("confirmPassword", member(request, "confirmPassword"));
  body.emplace("purpose", change ? "change" : "reset");
  if (change) {
    body.emplace("oldPassword", member(request, "oldPassword"));
  } else {
    body.emplace("email", member(request, "mail"));
    body.emplace("code", member(request, "code"));
  }
  api_.post("login", body, change);
  return nullptr;
}

Json::Ptr MacAppDelegate::logout() {
  api_.logout();
  // Queued before this job's reply, so the page hears of the sign-out
  // only once the map is empty.
  mainThread_.post([this] { fileMap_.clear(); });
  return nullptr;
}

Json::Ptr MacAppDelegate::process(const json_t* request, std::optional<FileEntry>& made) {
  if (!api_.isActive() || !api_.verified()) throw ServiceError("session_expired", kNotSignedIn);
  std::string fileId = member(request, "fileId");
  std::optional<fs::path> file;
  onMainThread(mainThread_, [&] {
    auto found = fileMap_.find(fileId);
    if (found != fileMap_.end()) file = found->second;
  });
  if (!file || !present(*file)) throw ServiceError("not_found", kGone);

  // Anything but "share" must fit the file; any other mode ends here too.
  std::string mode = member(request, "mode");
  if (mode != "share" && mode != (Vesk::isPackage(file->string()) ? "decrypt" : "encrypt")) {
    throw ServiceError("type_changed", "文件类型已变化，请重新选择。");
  }
  const ModeOutput* output = nullptr;
  for (const ModeOutput& candidate : kModes) {
    if (mode == candidate.mode) output = &candidate;
  }
  std::optional<std::string> recipient;
  if (mode == "share") recipient = member(request, "recipient");

  if (!workflow_) throw std::logic_error("the folders are not prepared");
  // The output folder may have gone since it was made or chosen: it is
  // made again as the program's own before the workflow makes its mode's
  // folder in it.
  makeOwnFolderQuietly(outputDir_);
  fs::path result = workflow_->run(mode, *file, outputDir_ / output->subfolder, recipient);
  // Read here, not on the main thread; the main thread adds it to the map
  // as it sends the reply, so the page never holds an id the map lacks.
  FileRecord described = describeFile(result, output->kind, recipient.value_or(""));
  made.emplace(std::move(described.id), std::move(described.path));
  return std::move(described.record);
}

}  // namespace orbelin
