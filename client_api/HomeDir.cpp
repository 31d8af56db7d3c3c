#include "HomeDir.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

std::optional<std::string> homeDirectory() {
  const char *home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') {
    // A relative HOME is taken against the working directory once, so that
    // the folders below it stay where they are and the SAF library and the
    // soft module get the same ones.
    if (home[0] == '/') return std::string(home);
    std::error_code failed;
    std::filesystem::path absolute = std::filesystem::absolute(home, failed);
    if (failed) return std::nullopt;
    return absolute.string();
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
