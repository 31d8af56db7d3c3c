/* Test access to the soft module as its users reach it: the library is
 * loaded with dlopen and every SKF_ function is resolved by name.
 *
 *   SKF(ConnectDev)("D1", &dev)   calls SKF_ConnectDev of the loaded module
 *
 * PreparedDevice creates one device per test program (each create and each
 * connect costs a PBKDF2 of 256000 HMAC-SM3 iterations) and copies its file
 * into a fresh data prefix for every test that wants one. */
#ifndef KELVO_SKF_TESTS_SKF_MODULE_H
#define KELVO_SKF_TESTS_SKF_MODULE_H

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/skf.h"

namespace skftest {

/* The loaded module; it stays loaded for the life of the test program. */
inline void *module() {
  static void *lib = [] {
    void *h = dlopen(KELVO_SKF_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
      std::fprintf(stderr, "dlopen %s: %s\n", KELVO_SKF_LIBRARY, dlerror());
      std::abort();
    }
    return h;
  }();
  return lib;
}

template <class F>
F resolve(const char *name) {
  void *sym = dlsym(module(), name);
  if (sym == nullptr) {
    std::fprintf(stderr, "dlsym %s: %s\n", name, dlerror());
    std::abort();
  }
  return reinterpret_cast<F>(sym);
}

#define SKF(name) (::skftest::resolve<decltype(&::SKF_##name)>("SKF_" #name))

/* A fresh directory under the system's temporary folder, removed at the end. */
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "skf-test-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline ULONG configure(int type, const std::string &text) {
  return SKF(Config)(type, text.data(), static_cast<ULONG>(text.size()));
}

inline std::string dbFile(const std::string &dev) { return "skfscm_" + dev + ".db"; }

/* One device file made once per build of the module and cached in the build
 * folder (the name holds the library's modification time, so a rebuilt
 * module makes a new one); copyTo() puts it into a prefix. */
class PreparedDevice {
 public:
  static constexpr const char *kName = "Prepared1";

  static const std::string &file() {
    static std::string path = [] {
      struct stat st {};
      if (stat(KELVO_SKF_LIBRARY, &st) != 0) std::abort();
      std::filesystem::create_directories(KELVO_SKF_TEST_CACHE);
      std::string cached = std::string(KELVO_SKF_TEST_CACHE) + "/" + std::to_string(st.st_mtim.tv_sec) + "." +
                           std::to_string(st.st_mtim.tv_nsec) + "." + dbFile(kName);
      if (std::filesystem::exists(cached)) return cached;
      TempDir dir;
      if (configure(SKF_CONFIG_DATA_PREFIX, dir.path()) != SAR_OK) std::abort();
      if (SKF(CreateDev)(const_cast<LPSTR>(kName)) != SAR_OK) std::abort();
      /* Another test program may be making the same file: rename is atomic. */
      std::string tmp = cached + "." + std::to_string(getpid());
      std::filesystem::copy_file(dir.file(dbFile(kName)), tmp);
      std::filesystem::rename(tmp, cached);
      return cached;
    }();
    return path;
  }

  /* Copies the prepared file into `prefix` and makes it the data prefix. */
  static void copyTo(const TempDir &prefix) {
    const std::string &src = file();
    std::filesystem::copy_file(src, prefix.file(dbFile(kName)),
                               std::filesystem::copy_options::overwrite_existing);
    ASSERT_EQ(configure(SKF_CONFIG_DATA_PREFIX, prefix.path()), SAR_OK);
  }
};

}  // namespace skftest

#endif
