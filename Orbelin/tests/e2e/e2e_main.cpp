// The end-to-end programs' entry: a fresh home, XDG folders and temporary
// folder for the whole run, in one folder under the caller's TMPDIR (/tmp
// when it is not set), set before GTK starts (GLib reads them once), and
// removed afterwards.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "kelvo_test/temp_dir.h"

namespace {

namespace fs = std::filesystem;

void set(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  kelvo_test::TempDir runFolder;
  fs::path root = runFolder.path();
  for (const char* folder : {"home", "config", "data", "cache", "state", "runtime", "tmp"}) {
    fs::create_directory(root / folder);
  }
  fs::permissions(root / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  set("HOME", root / "home");
  set("XDG_CONFIG_HOME", root / "config");
  set("XDG_DATA_HOME", root / "data");
  set("XDG_CACHE_HOME", root / "cache");
  set("XDG_STATE_HOME", root / "state");
  set("XDG_RUNTIME_DIR", root / "runtime");
  set("TMPDIR", root / "tmp");
  set("GTK_USE_PORTAL", "0");
  set("NO_AT_BRIDGE", "1");
  set("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1");
  set("GSETTINGS_BACKEND", "memory");
  set("NO_PROXY", "127.0.0.1,localhost");
  set("ORBELIN_E2E_ROOT", root);
  return RUN_ALL_TESTS();
}
