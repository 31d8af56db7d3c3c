/* What the SDK's test programs share: a fresh temporary HOME per test,
 * file helpers, and the records SAF_Initialize takes. */
#ifndef KELVO_SAF_TESTS_SAF_TEST_H
#define KELVO_SAF_TESTS_SAF_TEST_H

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "saf_api.h"

namespace saftest {

namespace fs = std::filesystem;

/* A directory under the system's temporary directory, removed with all it
 * holds when the object goes. */
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "saf-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const fs::path &path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  fs::path path_;
};

/* Sets HOME to a fresh directory for the life of the object. */
class ScopedHome {
 public:
  ScopedHome() {
    const char *old = std::getenv("HOME");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("HOME", home_.str().c_str(), 1);
  }
  ~ScopedHome() {
    if (had_) {
      setenv("HOME", old_.c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }
  const fs::path &path() const { return home_.path(); }

 private:
  TempDir home_;
  bool had_ = false;
  std::string old_;
};

inline std::string readFile(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const fs::path &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

/* Permission bits of a path, -1 when it does not exist. */
inline int modeOf(const fs::path &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

/* Every file below `dir` whose text contains `needle`. */
inline std::vector<std::string> filesContaining(const fs::path &dir, const std::string &needle) {
  std::vector<std::string> hits;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file() && readFile(it->path()).find(needle) != std::string::npos) {
      hits.push_back(it->path().string());
    }
  }
  return hits;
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
