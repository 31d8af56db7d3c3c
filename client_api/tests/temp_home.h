// A throw-away HOME for one test: a fresh folder under the system's temporary
// folder, set as HOME while the object lives and removed with it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

class TempHome {
 public:
  TempHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "wuj_home_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    m_Path = pattern;
    if (const char *old = getenv("HOME")) m_Old = old;
    setenv("HOME", m_Path.c_str(), 1);
  }
  TempHome(const TempHome &) = delete;
  TempHome &operator=(const TempHome &) = delete;
  ~TempHome() {
    if (m_Old) {
      setenv("HOME", m_Old->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
    std::error_code ignored;
    std::filesystem::remove_all(m_Path, ignored);
  }

  const std::string &path() const { return m_Path; }
  // The folder of one application's logs, with a trailing "/".
  std::string logs(const std::string &appId) const { return m_Path + "/Documents/kelvo-sdk/" + appId + "/logs/"; }

 private:
  std::string m_Path;
  std::optional<std::string> m_Old;
};
