/* The device the soft module's tests work on. PreparedDevice creates one
 * device per build of the module (each create and each connect costs a
 * PBKDF2 of 256000 HMAC-SM3 iterations) and copies its file into a fresh
 * data prefix for every test that wants one. */
#ifndef KELVO_SKF_TESTS_PREPARED_DEVICE_H
#define KELVO_SKF_TESTS_PREPARED_DEVICE_H

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "kelvo_test/skf_module.h"
#include "kelvo_test/temp_dir.h"

namespace skftest {

using kelvo_test::TempDir;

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
      std::filesystem::copy_file(dir / dbFile(kName), tmp);
      std::filesystem::rename(tmp, cached);
      return cached;
    }();
    return path;
  }

  /* Copies the prepared file into `prefix` and makes it the data prefix. */
  static void copyTo(const TempDir &prefix) {
    const std::string &src = file();
    std::filesystem::copy_file(src, prefix / dbFile(kName), std::filesystem::copy_options::overwrite_existing);
    ASSERT_EQ(configure(SKF_CONFIG_DATA_PREFIX, prefix.path()), SAR_OK);
  }
};

}  // namespace skftest

#endif
