#include "EasyLogMgr.h"

#include <easylogging++.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>

#include "HomeDir.h"
#include "Log.h"

namespace {

// Held by the writer of every record and by the reconfiguration, so that
// easylogging++ is never reconfigured while a record is being written.
constinit std::mutex g_LogMutex;

// Files this process has pointed the log at (guarded by g_LogMutex).
// easylogging++ keeps the stream of each such file open, shared by name, for
// the life of the process, so such a file is never moved aside behind its
// open stream.
std::set<std::string> &openedFiles() {
  static auto *const files = new std::set<std::string>();
  return *files;
}

void writeLocked(wuj::LogLevel level, const char *file, int line, const std::string &message) {
  if (!ELPP) return;
  const el::Level elLevel = level == wuj::LogLevel::Error ? el::Level::Error : el::Level::Info;
  el::base::Writer(elLevel, file, line, "").construct(1, "default") << message;
}

#define LOCKED_ERROR(text) writeLocked(wuj::LogLevel::Error, __FILE__, __LINE__, text)

// Creates the missing folders of dir (a path ending in "/") with mode 0700;
// existing ones are left as they are.
bool makeFolders(const std::string &dir) {
  for (size_t i = 1; i < dir.size(); i++) {
    if (dir[i] != '/') continue;
    const std::string part = dir.substr(0, i);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

bool createFile(const char *path, int flags) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0600);
  if (fd < 0) return false;
  close(fd);
  return true;
}

std::string copyName(const std::string &path) { return path + ".1"; }

// easylogging++ calls this, under its own locks, when the file has reached
// the size limit after a record (or when its size cannot be read after a
// failed flush): the file becomes the one older copy, and the new empty file
// is made here with mode 0600 before easylogging++ reopens it. It must
// neither log nor lock.
void rollOut(const char *path, std::size_t) {
  std::rename(path, copyName(path).c_str());
  createFile(path, O_TRUNC);
}

}  // namespace

namespace wuj {

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", u);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
}

void writeLogRecord(LogLevel level, const char *file, int line, const std::string &message) noexcept {
  try {
    std::lock_guard lock(g_LogMutex);
    writeLocked(level, file, line, message);
  } catch (...) {
    // A record that cannot be written is dropped; logging never fails a call.
  }
}

}  // namespace wuj

CEasyLogMgr *CEasyLogMgr::Instance() {
  static CEasyLogMgr *const manager = new CEasyLogMgr();
  return manager;
}

void CEasyLogMgr::setAppId(const char *appId) {
  if (appId == nullptr || appId[0] == '\0') return;
  {
    std::lock_guard lock(g_LogMutex);
    m_AppId = appId;
  }
  setEasyLogConfig();
}

std::string CEasyLogMgr::appId() const {
  std::lock_guard lock(g_LogMutex);
  return m_AppId;
}

void CEasyLogMgr::setEasyLogConfig() {
  std::lock_guard lock(g_LogMutex);
  const auto folder = appFolder(m_AppId);
  if (!folder) {
    LOCKED_ERROR("日志配置失败，未找到HOME目录");
    return;
  }
  const std::string dir = *folder + "/logs/";
  const std::string path = dir + kFileName;
  if (!makeFolders(dir)) {
    LOCKED_ERROR("日志目录创建失败:" + dir);
    return;
  }

  // easylogging++ empties a file over the limit when it opens it, without
  // the roll-out callback; the file is moved to its copy first instead.
  struct stat st;
  if (!openedFiles().count(path) && stat(path.c_str(), &st) == 0 &&
      static_cast<unsigned long>(st.st_size) >= kMaxFileSize)
    std::rename(path.c_str(), copyName(path).c_str());
  createFile(path.c_str(), O_APPEND);

  el::Configurations conf;
  conf.setGlobally(el::ConfigurationType::Format, "%datetime [%level] [%fbase] %line %msg");
  conf.setGlobally(el::ConfigurationType::Filename, path);
  conf.setGlobally(el::ConfigurationType::Enabled, "true");
  conf.setGlobally(el::ConfigurationType::ToFile, "true");
  conf.setGlobally(el::ConfigurationType::ToStandardOutput, "false");
  conf.setGlobally(el::ConfigurationType::SubsecondPrecision, "3");
  conf.setGlobally(el::ConfigurationType::PerformanceTracking, "false");
  conf.setGlobally(el::ConfigurationType::MaxLogFileSize, std::to_string(kMaxFileSize));
  // Every record is flushed, so the size is checked after each one.
  conf.setGlobally(el::ConfigurationType::LogFlushThreshold, "0");

  el::Helpers::installPreRollOutCallback(rollOut);
  el::Loggers::reconfigureAllLoggers(conf);
  el::Loggers::addFlag(el::LoggingFlag::DisableApplicationAbortOnFatalLog);
  el::Loggers::setLoggingLevel(el::Level::Global);
  openedFiles().insert(path);
}
