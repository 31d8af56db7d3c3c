/*
 * Answers the page's requests and the platform's events on the main thread. Each message is parsed
 * and checked against the busy rule. It is then answered at once, answered by a panel's
 * completion, or handed to the worker, whose result returns through mainThread_.post; every answer
 * goes through reply, which evaluates one reply script. registerFile keeps files in fileMap_ under
 * random ids for lookUp. Incoming files wait in pendingIncoming_ until the page has loaded.
 */
#include "PlaceholderDelegate.h"

#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>
#include <utility>

#include "PageScripts.h"
#include "ProgramInfo.h"
#include "Vesk.h"

namespace orbelin {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBusy = "正在处理上一项操作。";
constexpr const char* kGone = "文件已移动或删除，请重新选择。";
constexpr const char* kNoSample = "未找到示例文件。";
constexpr const char* kUnprintableName = "无法处理该文件名。";
constexpr auto kIncomingDelay = std::chrono::milliseconds(150);

// The request's id as an integer: an integral number unchanged, another
// number cut to its integer part. Absent, not a number, not finite or
// outside the 64-bit range: no id.
std::optional<int64_t> requestId(const json_t* request) {
  const json_t* id = json_object_get(request, "id");
  if (json_is_integer(id)) return json_integer_value(id);
  if (!json_is_real(id)) return std::nullopt;
  // Examples: 3.9 becomes 3 and -2.5 becomes -2; 1e300 and NaN give no id. The lower bound is
  // inclusive, so -2^63 itself is kept.
  double value = std::trunc(json_real_value(id));
  // 2^63 is exact as a double; every double below it converts.
  if (!std::isfinite(value) || value < -0x1p63 || value >= 0x1p63) return std::nullopt;
  return static_cast<int64_t>(value);
}

// A member read as text: its value when it is a string, else "".
std::string member(const json_t* request, const char* name) {
  const json_t* value = json_object_get(request, name);
  return json_is_string(value) ? std::string(json_string_value(value), json_string_length(value))
                               : std::string();
}

// 32 upper-case hex digits of a random (version 4) UUID.
std::string newFileId() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("无法生成文件标识。");
  // These two lines set the UUID version field to 4 and the two variant bits to 10, leaving the
  // other 122 bits random.
  bytes[6] = (bytes[6] & 0x0F) | 0x40;
  bytes[8] = (bytes[8] & 0x3F) | 0x80;
  static const char digits[] = "0123456789ABCDEF";
  std::string id;
  for (unsigned char b : bytes) {
    id += digits[b >> 4];
    id += digits[b & 0x0F];
  }
  return id;
}

// A JSON string of text, or an error for a text that is not UTF-8.
json_t* text(const std::string& value) {
  json_t* string = json_stringn(value.data(), value.size());
  if (!string) throw std::runtime_error(kUnprintableName);
  return string;
}

}  // namespace

PlaceholderDelegate::PlaceholderDelegate(Ui& ui, MainThread& mainThread)
    : ui_(ui), mainThread_(mainThread) {}

void PlaceholderDelegate::prepareDirectories() {
  // Failures here are ignored: a folder that cannot be created or entered still leaves these paths
  // set, and leaves the current directory where it was. The output folder starts as the default
  // one.
  Ui::UserFolders folders = ui_.userFolders();
  std::error_code ignored;
  stateDir_ = folders.applicationSupport / "Pellomir";
  fs::create_directories(stateDir_ / "Production", ignored);
  fs::current_path(stateDir_ / "Production", ignored);
  defaultDir_ = folders.documents / "Orbelin";
  fs::create_directories(defaultDir_, ignored);
  outputDir_ = defaultDir_;
}

void PlaceholderDelegate::userContentController(std::string_view messageJson) {
  Json::Ptr request = Json::parse(messageJson);
  if (!json_is_object(request.get())) return;
  std::optional<int64_t> id = requestId(request.get());
  const json_t* action = json_object_get(request.get(), "action");
  // A message that is not an object, or lacks a numeric id or a string action, is dropped without
  // any reply, since there is no id to answer.
  if (!id || !json_is_string(action)) return;
  // One request at a time. working_ is set here and cleared by whichever path finishes the
  // request: at once for main-thread actions, in the panel's completion for pick and pickFolder,
  // and in the job the worker posts back otherwise.
  if (working_) {
    replyError(*id, kBusy, "busy");
    return;
  }
  working_ = true;
  std::string name = json_string_value(action);
  if (name == "versionInfo") {
    working_ = false;
    replyData(*id, Json::Ptr(json_pack("{s:s, s:s}", "platform", ProgramInfo::platform, "version",
                                      ProgramInfo::version)));
  } else if (name == "init") {
    working_ = false;
    // json_pack's s% takes a pointer and a length and fails on a path that is not UTF-8, which
    // turns into an error reply.
    Json::Ptr folders(json_pack("{s:s%, s:s%}", "dir", outputDir_.c_str(), outputDir_.native().size(),
                                "defaultDir", defaultDir_.c_str(), defaultDir_.native().size()));
    if (!folders) return replyError(*id, kUnprintableName);
    replyData(*id, std::move(folders));
  } else if (name == "pick") {
    pick(*id, Ui::PanelKind::file, "");
  } else if (name == "pickFolder") {
    std::string start = member(request.get(), "directory");
    // A missing or empty directory member starts the panel in the current output folder.
    pick(*id, Ui::PanelKind::folder, start.empty() ? outputDir_ : fs::path(start));
  } else if (name == "sample") {
    sample(*id);
  } else if (name == "reveal") {
    reveal(*id, member(request.get(), "fileId"));
  } else if (name == "official") {
    official(*id, member(request.get(), "url"));
  } else {
    runOnWorker(*id, name, std::move(request));
  }
}

void PlaceholderDelegate::pick(int64_t id, Ui::PanelKind kind, const fs::path& start) {
  // The completion runs later on the main thread, so working_ stays set while the panel is open. A
  // cancelled panel replies with null data.
  ui_.runOpenPanel(kind, start, [this, id, kind](std::optional<fs::path> chosen) {
    working_ = false;
    if (!chosen) {
      replyData(id, Json::Ptr(json_null()));
    } else if (kind == Ui::PanelKind::folder) {
      try {
        replyData(id, Json::Ptr(text(chosen->string())));
      } catch (const std::exception& error) {
        replyError(id, error.what());
      }
    } else {
      try {
        replyData(id, registerFile(*chosen));
      } catch (const std::exception& error) {
        replyError(id, error.what());
      }
    }
  });
}

void PlaceholderDelegate::sample(int64_t id) {
  working_ = false;
  std::optional<fs::path> file = ui_.findResource(Ui::sampleResource);
  if (!file) return replyError(id, kNoSample);
  try {
    replyData(id, registerFile(*file));
  } catch (const std::exception& error) {
    replyError(id, error.what());
  }
}

void PlaceholderDelegate::reveal(int64_t id, const std::string& fileId) {
  working_ = false;
  std::optional<fs::path> file = lookUp(fileId);
  std::error_code error;
  // symlink_status counts a dangling link as existing. An error from it leaves a status that does
  // not exist, so that case also replies kGone.
  if (!file || !fs::exists(fs::symlink_status(*file, error))) return replyError(id, kGone);
  ui_.reveal(*file);
  reply(id, true, nullptr, false, "", "");
}

void PlaceholderDelegate::official(int64_t id, const std::string& url) {
  working_ = false;
  // Only a web address with a host goes to the browser; the scheme is
  // compared exactly, as it is written.
  constexpr std::string_view prefix = "https://";
  bool plain = url.find_first_of(" \t\r\n\"<>\\^`{|}") == std::string::npos;
  if (url.starts_with(prefix) && url.size() > prefix.size() && url[prefix.size()] != '/' && plain) {
    ui_.openUrl(url);
  }
  reply(id, true, nullptr, false, "", "");
}

void PlaceholderDelegate::runOnWorker(int64_t id, const std::string& action, Json::Ptr request) {
  // The request is shared with the worker only; the main thread lets go of it.
  worker_.async([this, id, action, request = std::shared_ptr<json_t>(request.release(),
                                                                      Json::Release())] {
    Json::Ptr data;
    std::string error, code;
    bool ok = true;
    try {
      data = dispatchBackground(action, request.get());
      if (!data) data.reset(json_null());
    } catch (const ActionError& failure) {
      ok = false;
      error = failure.what();
      code = failure.code();
    } catch (const std::exception& failure) {
      ok = false;
      error = failure.what();
    }
    auto result = std::make_shared<Json::Ptr>(std::move(data));
    // working_ is cleared and the reply is sent on the main thread. Once close() has run this post
    // is dropped, and no reply is sent.
    mainThread_.post([this, id, ok, result, error, code] {
      working_ = false;
      reply(id, ok, result->get(), ok, error, code);
    });
  });
}

Json::Ptr PlaceholderDelegate::dispatchBackground(const std::string&, const json_t*) {
  throw ActionError("unknown_action", "无法识别的操作。");
}

void PlaceholderDelegate::reply(int64_t id, bool ok, const json_t* data, bool withData,
                                const std::string& error, const std::string& code) {
  // json_pack fails on a text that is not UTF-8; the page then still gets
  // exactly one reply, the fixed one.
  int in = signedIn() ? 1 : 0;
  // Example: id 7 with ok set and no error gives id 7, ok true, error "", code "" and signedIn
  // false, plus a data member only when withData is set.
  Json::Ptr object(json_pack("{s:I, s:b, s:s%, s:s%, s:b}", "id", json_int_t{id}, "ok", ok ? 1 : 0,
                             "error", error.data(), error.size(), "code", code.data(),
                             code.size(), "signedIn", in));
  // json_object_set adds its own reference, so data stays owned by the caller. A failure here
  // drops the whole object and leads to the fixed reply below.
  if (object && withData && json_object_set(object.get(), "data", data ? const_cast<json_t*>(data)
                                                                          : json_null()) != 0) {
    object.reset();
  }
  std::optional<std::string> printed = Json::print(object.get());
  if (!printed) {
    object.reset(json_pack("{s:I, s:b, s:s, s:s, s:b}", "id", json_int_t{id}, "ok", 0, "error",
                           kUnprintableName, "code", "", "signedIn", in));
    printed = Json::print(object.get());
  }
  if (printed) ui_.evaluateScript(PageScripts::reply(*printed));
}

Json::Ptr PlaceholderDelegate::registerFile(const fs::path& file, const std::string& kind,
                                            const std::string& recipient) {
  struct stat attributes;
  // Each call makes a fresh id, so registering one file twice leaves two ids that both map to it.
  if (stat(file.c_str(), &attributes) != 0) throw std::runtime_error(std::strerror(errno));
  Json::Ptr record(json_object());
  std::string id = newFileId();
  json_object_set_new(record.get(), "id", json_string(id.c_str()));
  json_object_set_new(record.get(), "name", text(file.filename().string()));
  json_object_set_new(record.get(), "size", json_integer(attributes.st_size));
  json_object_set_new(record.get(), "encrypted", json_boolean(Vesk::isPackage(file.string())));
  json_object_set_new(record.get(), "folder", text(file.parent_path().string()));
  if (!kind.empty()) json_object_set_new(record.get(), "kind", text(kind));
  if (!recipient.empty()) json_object_set_new(record.get(), "recipient", text(recipient));
  // The map changes only after every step that can throw, so a failed registration leaves no id
  // behind.
  fileMap_[id] = file;
  return record;
}

std::optional<fs::path> PlaceholderDelegate::lookUp(const std::string& fileId) const {
  auto found = fileMap_.find(fileId);
  if (found == fileMap_.end()) return std::nullopt;
  return found->second;
}

void PlaceholderDelegate::deliverIncoming(const fs::path& file) {
  std::optional<std::string> printed;
  std::string failure;
  try {
    // Exactly one script reaches the page: either the record or a note carrying the failure text.
    printed = Json::print(registerFile(file).get());
    if (!printed) failure = kUnprintableName;
  } catch (const std::exception& error) {
    failure = error.what();
  }
  ui_.evaluateScript(printed ? PageScripts::incoming(*printed)
                             : PageScripts::incomingFailed(failure));
}

void PlaceholderDelegate::openFiles(const std::vector<fs::path>& files) {
  // Only the first file is used. Before the page has loaded it is kept, replacing any file kept by
  // an earlier call.
  if (files.empty()) return;
  if (pageLoaded_) {
    deliverIncoming(files.front());
  } else {
    pendingIncoming_ = files.front();
  }
}

void PlaceholderDelegate::pageDidFinishLoading() {
  pageLoaded_ = true;
  if (!pendingIncoming_) return;
  fs::path file = std::move(*pendingIncoming_);
  // The pending file is cleared before posting, so a second finished load does not deliver it
  // again. Delivery waits kIncomingDelay on the main thread.
  pendingIncoming_.reset();
  mainThread_.postAfter(kIncomingDelay, [this, file] { deliverIncoming(file); });
}

void PlaceholderDelegate::dragHover(bool hovering) {
  ui_.evaluateScript(PageScripts::dragState(hovering));
}

void PlaceholderDelegate::dropRejected(const std::string& title, const std::string& message) {
  ui_.evaluateScript(PageScripts::note(title, message));
}

void PlaceholderDelegate::applicationWillTerminate() {
  // No job may reach the main thread from now on, and a worker that waits
  // for it is released at once.
  mainThread_.close();
  // _exit ends the process without running destructors, so ~SerialQueue never blocks joining a job
  // still running after two seconds.
  if (!worker_.stop(std::chrono::seconds(2))) _exit(0);
}

}  // namespace orbelin
