/* What the SDK's test programs share beyond tests/support: a fresh
 * temporary HOME per test, file helpers, and the records SAF_Initialize
 * takes. */
#ifndef KELVO_SAF_TESTS_SAF_TEST_H
#define KELVO_SAF_TESTS_SAF_TEST_H

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "kelvo_test/temp_dir.h"
#include "saf_api.h"

namespace saftest {

namespace fs = std::filesystem;

/* Sets HOME to a fresh directory for the life of the object. */
class ScopedHome {
 public:
  ScopedHome() {
    const char *old = std::getenv("HOME");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("HOME", home_.path().c_str(), 1);
  }
  ~ScopedHome() {
    if (had_) {
      setenv("HOME", old_.c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }
  fs::path path() const { return home_.path(); }

 private:
  kelvo_test::TempDir home_;
  bool had_ = false;
  std::string old_;
};

using kelvo_test::readFile;
using kelvo_test::writeFile;

/* Permission bits of a path, -1 when it does not exist. */
inline int modeOf(const fs::path &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

/* Copies the text into a zeroed field; a text as long as the field fills
 * it without terminator, a longer one is cut. */
template <size_t N>
void setText(char (&field)[N], const std::string &text) {
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), std::min(N, text.size()));
}

/* A record for SAF_Initialize. */
inline SafInitConfig initConfig(const std::string &serverUrl, const std::string &logPrefix = "",
                                const std::string &dataPrefix = "") {
  SafInitConfig config = {};
  setText(config.server_url, serverUrl);
  setText(config.log_prefix, logPrefix);
  setText(config.data_prefix, dataPrefix);
  return config;
}

/* A base URL that is never contacted while the library only starts. */
inline constexpr char kUnusedServer[] = "https://127.0.0.1:1";

}  // namespace saftest

#endif
