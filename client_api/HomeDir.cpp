#include "HomeDir.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

namespace {

// The folder each relative HOME value named when the process first met it.
// A relative HOME is taken against the working directory once: a later
// session, after the process changed its directory, gets the same folders
// (and so the same device and fill), not a second set elsewhere. Sessions
// may start on several threads, hence the lock.
class RelativeHomes {
 public:
  std::optional<std::string> folder(const std::string &home) {
    std::lock_guard lock(m_Mutex);
    if (const auto known = m_Folders.find(home); known != m_Folders.end()) return known->second;
    std::error_code failed;
    std::string absolute = std::filesystem::absolute(home, failed).string();
    if (failed) return std::nullopt;
    m_Folders.emplace(home, absolute);
    return absolute;
  }

 private:
  std::mutex m_Mutex;
  std::map<std::string, std::string> m_Folders;
};

RelativeHomes &relativeHomes() {
  static RelativeHomes homes;
  return homes;
}

}  // namespace

std::optional<std::string> homeDirectory() {
  const char *home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') {
    // The SAF library and the soft module are handed the absolute folders,
    // so they get the same ones.
    if (home[0] == '/') return std::string(home);
    return relativeHomes().folder(home);
  }

  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd *found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr || found->pw_dir == nullptr ||
      found->pw_dir[0] == '\0')
    return std::nullopt;
  return std::string(found->pw_dir);
}

std::optional<std::string> appFolder(std::string_view appId) {
  auto home = homeDirectory();
  if (!home) return std::nullopt;
  return *home + "/Documents/kelvo-sdk/" + std::string(appId);
}
