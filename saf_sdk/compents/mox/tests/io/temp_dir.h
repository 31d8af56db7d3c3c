// A fresh directory under the system's temporary folder for one test,
// removed with everything in it when the test ends.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "mox-io-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place and creates a directory with mode 0700. A
    // constructor cannot return an error, so failure aborts.
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    // The error_code overload makes sure the destructor never throws. A failed removal is ignored.
    std::filesystem::remove_all(path_, ignored);
  }
  // Copying is deleted, so exactly one object removes each directory.
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::string &path() const { return path_; }
  // A plain join with a slash and no normalising, returning a string for the std::filesystem and C
  // calls.
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void writeFile(const std::string &path, const std::string &content) {
  // Binary mode writes bytes unchanged, and trunc replaces any earlier content.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

inline std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file as bytes. A missing file gives an empty string.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
