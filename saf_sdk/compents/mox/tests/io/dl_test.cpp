// Dynamic loading: the search over given directories and name forms, the
// symbol cache, and missing libraries and symbols.
#include "mox/common/util/dl.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kelvo_test/temp_dir.h"
#include "mox/common/io/path.h"

namespace fs = std::filesystem;

namespace {

using kelvo_test::TempDir;
using kelvo_test::writeFile;

// Where the build put libmox_dl_probe.so (a directory of its own).
const std::string kProbeDir = MOX_DL_PROBE_DIR;

using Answer = int (*)(void);

TEST(DlExtension, SharedLibraryExtensionWithVersions) {
  struct Case {
    const char *ext;
    bool ok;
  } cases[] = {
      {"so", true},     {"so.1", true}, {"so.1.2", true}, {"so.", true}, {"dylib", false},  {"a", false},
      {"so.1a", false}, {"sox", false}, {"so1", false},   {"", false},   {"txt.so", false},
  };
  for (const Case &c : cases) EXPECT_EQ(_checkDlExt(c.ext), c.ok) << c.ext;
  EXPECT_STREQ(_sysDlExt(), "so");
}

TEST(OpenDl, FindsTheLibFormInAGivenDirectoryAndCachesItsPath) {
  TempDir empty;
  void *h = openDl("mox_dl_probe", empty.path().c_str(), kProbeDir.c_str(), nullptr);
  ASSERT_NE(h, nullptr);
  auto answer = reinterpret_cast<Answer>(loadDlSymbol(h, "mox_dl_probe_answer"));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  // The image that holds the symbol is the file the search found.
  const char *image = Path_module(reinterpret_cast<const void *>(answer));
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(std::string(image), fs::canonical(kProbeDir + "/libmox_dl_probe.so").string());
  // The second open comes from the path cache, without any directory.
  void *again = openDl("mox_dl_probe", nullptr);
  EXPECT_EQ(again, h);
}

TEST(OpenDl, WithoutDirectoriesTheLoadingLibrarysOwnDirectoryIsSearched) {
  // The probe lies beside a library that holds the loading code and not
  // beside this program, and the system loader does not know it: only the
  // loading library's own directory can yield it, under its "lib" form.
  ASSERT_FALSE(fs::exists(fs::path(Path_exe()).parent_path() / "libmox_dl_probe.so"));
  void *self = dlopen(MOX_DL_SELF_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(self, nullptr) << dlerror();
  auto open = reinterpret_cast<void *(*)(const char *)>(dlsym(self, "MoxDlSelf_open"));
  ASSERT_NE(open, nullptr);
  void *h = open("mox_dl_probe");
  ASSERT_NE(h, nullptr);
  auto answer = reinterpret_cast<Answer>(dlsym(h, "mox_dl_probe_answer"));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(std::string(Path_module(reinterpret_cast<const void *>(answer))),
            fs::canonical(kProbeDir + "/libmox_dl_probe.so").string());
  EXPECT_EQ(open("mox_dl_no_such_library"), nullptr);
}

TEST(OpenDl, NamesWithAnExtension) {
  EXPECT_NE(openDl("libmox_dl_probe.so", kProbeDir.c_str(), nullptr), nullptr);
  TempDir tmp;
  fs::create_symlink(kProbeDir + "/libmox_dl_probe.so", tmp / "libmox_dl_probe.so.1.2");
  EXPECT_NE(openDl("libmox_dl_probe.so.1.2", tmp.path().c_str(), nullptr), nullptr);
  // Another extension is skipped in every directory; only the system
  // loader's own search is left, which does not know the file.
  fs::copy_file(kProbeDir + "/libmox_dl_probe.so", tmp / "libmox_dl_probe.dylib");
  EXPECT_EQ(openDl("libmox_dl_probe.dylib", tmp.path().c_str(), nullptr), nullptr);
}

TEST(OpenDl, MissingLibraryAndBadNames) {
  TempDir tmp;
  EXPECT_EQ(openDl("mox_no_such_library", tmp.path().c_str(), nullptr), nullptr);
  EXPECT_EQ(openDl("", nullptr), nullptr);
  EXPECT_EQ(openDl(nullptr, nullptr), nullptr);
  EXPECT_EQ(openDl(std::string(256, 'n').c_str(), nullptr), nullptr);
}

TEST(OpenDl, TheSystemLoadersOwnSearchComesLast) {
  void *h = openDl("libm.so.6", nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_NE(loadDlSymbol(h, "cos"), nullptr);
}

TEST(LoadDlSymbol, CacheMissingSymbolsAndClose) {
  void *h = openDl("mox_dl_probe", kProbeDir.c_str(), nullptr);
  ASSERT_NE(h, nullptr);
  void *first = loadDlSymbol(h, "mox_dl_probe_name");
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(static_cast<const char *>(first), "probe");
  EXPECT_EQ(loadDlSymbol(h, "mox_dl_probe_name"), first);
  EXPECT_EQ(loadDlSymbol(h, "mox_dl_probe_missing"), nullptr);
  EXPECT_EQ(loadDlSymbol(h, "mox_dl_probe_missing"), nullptr);
  EXPECT_EQ(loadDlSymbol(h, ""), nullptr);
  EXPECT_EQ(loadDlSymbol(h, nullptr), nullptr);
  EXPECT_EQ(loadDlSymbol(nullptr, "mox_dl_probe_name"), nullptr);
  std::string longName(80, 'q');
  EXPECT_EQ(loadDlSymbol(h, longName.c_str()), nullptr);
  // Never unloaded: after a close the library stays mapped and resolves again.
  closeDl(h);
  closeDl(nullptr);
  void *h2 = openDl("mox_dl_probe", kProbeDir.c_str(), nullptr);
  ASSERT_NE(h2, nullptr);
  EXPECT_EQ(loadDlSymbol(h2, "mox_dl_probe_name"), first);
}

TEST(FindLibrary, FirstExistingFileWithoutLoading) {
  TempDir a;
  TempDir b;
  writeFile(b / "libfoo.so", "");
  writeFile(b / "libbar.a", "");
  writeFile(a / "baz.so.3", "");
  const char *dirs[] = {a.path().c_str(), b.path().c_str()};
  char out[4096];
  struct Case {
    const char *name;
    std::string expected;  // empty: not found
  } cases[] = {
      {"foo", b / "libfoo.so"}, {"libfoo.so", b / "libfoo.so"}, {"bar.a", b / "libbar.a"}, {"baz.so.3", a / "baz.so.3"},
      {"missing", ""},
  };
  for (const Case &c : cases) {
    const char *names[] = {c.name};
    char *r = findLibrary(names, 1, dirs, 2, out, sizeof out);
    if (c.expected.empty()) {
      EXPECT_EQ(r, nullptr) << c.name;
    } else {
      ASSERT_NE(r, nullptr) << c.name;
      EXPECT_EQ(std::string(r), c.expected);
    }
  }
  const char *several[] = {"missing", "foo"};
  EXPECT_NE(findLibrary(several, 2, dirs, 2, out, sizeof out), nullptr);
  const char *bad[] = {"foo.dylib"};
  testing::internal::CaptureStderr();
  EXPECT_EQ(findLibrary(bad, 1, dirs, 2, out, sizeof out), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("invalid library extension dylib"), std::string::npos);
  const char *foo[] = {"foo"};
  char small[8];
  EXPECT_EQ(findLibrary(foo, 1, dirs, 2, small, sizeof small), nullptr);  // never a cut path
}

}  // namespace
