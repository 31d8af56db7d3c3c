// A throw-away HOME for one test: a fresh temporary directory, set as HOME
// while the object lives (the old value comes back after).
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

#include "kelvo_test/temp_dir.h"

class TempHome {
 public:
  TempHome() {
    if (const char *old = getenv("HOME")) m_Old = old;
    setenv("HOME", m_Dir.path().c_str(), 1);
  }
  TempHome(const TempHome &) = delete;
  TempHome &operator=(const TempHome &) = delete;
  ~TempHome() {
    if (m_Old) {
      setenv("HOME", m_Old->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }

  const std::string &path() const { return m_Dir.path(); }
  // The folder of one application's logs, with a trailing "/".
  std::string logs(const std::string &appId) const { return path() + "/Documents/kelvo-sdk/" + appId + "/logs/"; }

 private:
  kelvo_test::TempDir m_Dir;
  std::optional<std::string> m_Old;
};
