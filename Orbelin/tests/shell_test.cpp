// The shell's parts that need no display: the program's smoke test, the
// paths of dropped URIs, where resources are found, the folders of a start
// with a relative HOME, the desktop entry and the MIME type of containers.
#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>

#include "ByteStream.h"
#include "DragWebView.h"
#include "GlibMainThread.h"
#include "GtkUi.h"
#include "MacAppDelegate.h"
#include "ResourceDir.h"
#include "Ui.h"
#include "Vesk.h"
#include "WujSession.h"
#include "kelvo_test/closed_port.h"
#include "kelvo_test/temp_dir.h"

namespace orbelin {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status;
  std::string output;
};

// Runs command through sh with its standard output (and error) captured.
Outcome runCommand(const std::string& command) {
  Outcome outcome{-1, ""};
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return outcome;
  std::array<char, 4096> buffer;
  while (size_t n = fread(buffer.data(), 1, buffer.size(), pipe)) outcome.output.append(buffer.data(), n);
  int raw = pclose(pipe);
  outcome.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return outcome;
}

std::string quoted(const fs::path& path) { return '\'' + path.string() + '\''; }

class ShellTest : public testing::Test {
 protected:
  kelvo_test::TempDir dir_;
  fs::path root_ = dir_.path();
};

TEST_F(ShellTest, SmokeTestAnswersWithoutADisplay) {
  const fs::path resources = ORBELIN_RESOURCES_SOURCE;
  struct Case {
    const char* what;
    bool page, sample;
    const char* arguments;
    const char* line;
    int status;
  };
  const Case cases[] = {
      {"both", true, true, "--smoke-test", "html=true sample=true", 0},
      {"flag not first", true, true, "file.vesk --smoke-test", "html=true sample=true", 0},
      {"no sample", true, false, "--smoke-test", "html=true sample=false", 1},
      {"no page", false, true, "--smoke-test", "html=false sample=true", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path folder = root_ / c.what;
    fs::create_directories(folder);
    if (c.page) fs::copy_file(resources / Ui::pageResource, folder / Ui::pageResource);
    if (c.sample) fs::copy_file(resources / Ui::sampleResource, folder / Ui::sampleResource);
    Outcome outcome = runCommand("env -u DISPLAY -u WAYLAND_DISPLAY ORBELIN_RESOURCE_DIR=" + quoted(folder) + " " +
                                 ORBELIN_PROGRAM + " " + c.arguments);
    EXPECT_EQ(outcome.status, c.status) << outcome.output;
    // The client API library may log lines of its own: the line is searched.
    EXPECT_NE(outcome.output.find(std::string("MACOS_SMOKE_OK dylib_rc=")), std::string::npos) << outcome.output;
    EXPECT_NE(outcome.output.find(c.line), std::string::npos) << outcome.output;
  }
}

TEST(DropUris, OnlyLocalFileUrisBecomePaths) {
  const char* uris[] = {"file:///tmp/a%20b.txt",
                        "file:///%E6%96%87%E4%BB%B6",
                        "https://example.org/x.txt",
                        "file://otherhost/x",
                        "file://localhost/etc/hosts",
                        "not a uri",
                        "file:///",
                        nullptr};
  EXPECT_EQ(DragWebView::fileURLs(uris), (std::vector<fs::path>{"/tmp/a b.txt", "/文件", "/etc/hosts", "/"}));
  EXPECT_TRUE(DragWebView::fileURLs(nullptr).empty());
}

TEST_F(ShellTest, ResourcesAreFoundInTheChosenFolderElseBesideTheProgram) {
  std::ofstream(root_ / Ui::pageResource) << "<html></html>";
  fs::create_directory(root_ / Ui::sampleResource);  // a folder is not the resource
  ResourceDir chosen(root_);
  EXPECT_EQ(chosen.find(Ui::pageResource), root_ / Ui::pageResource);
  EXPECT_EQ(chosen.find(Ui::sampleResource), std::nullopt);
  EXPECT_EQ(chosen.find(Ui::settingsResource), std::nullopt);

  setenv("ORBELIN_RESOURCE_DIR", root_.c_str(), 1);
  EXPECT_EQ(ResourceDir::locate().folder(), root_);
  unsetenv("ORBELIN_RESOURCE_DIR");
  fs::path program = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(ResourceDir::locate().folder(), program.parent_path().parent_path() / "share/orbelin");
}

const char kAppId[] = "OrbelinLocal";
const char kReadHomeFirst[] = "ORBELIN_TEST_READ_HOME_FIRST";

std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) names.insert(entry.path().filename());
  return names;
}

// A start in a process of its own, run by the test below with the HOME and
// the working directory it gives: the folders are prepared as the program
// prepares them, through the shell's own Ui (the user folders from GLib),
// then a crypto-service session starts, whose library makes its folders
// from HOME. Its key service is a closed port, so the session is refused
// once the library has started. With kReadHomeFirst, GLib has read HOME
// before, as the toolkit may have at its start.
TEST(ShellChild, PreparesTheFoldersAndStartsASession) {
  if (const char* first = std::getenv(kReadHomeFirst); first && std::string(first) == "1") {
    EXPECT_NE(g_get_user_data_dir(), nullptr);
    EXPECT_NE(g_get_home_dir(), nullptr);
  }
  GtkUi ui(ResourceDir(fs::current_path() / "resources"));  // none: no back end is known
  GlibMainThread mainThread;
  MacAppDelegate delegate(ui, mainThread);
  delegate.prepareDirectories();
  const WujSession::Settings settings{{"qdnsUrl", "https://127.0.0.1:" + std::to_string(kelvo_test::closedPort())},
                                      {"appId", kAppId},
                                      {"authCode", "orbelin-shell-test"}};
  EXPECT_THROW(WujSession::init("acctrelative", settings), StatusError);
}

// A relative HOME is taken where the program starts, before it changes its
// working directory: the state folder, the default output folder and the
// crypto service's folder are all made below HOME, and nothing below the
// working folder, whether GLib read HOME before the program or not.
TEST_F(ShellTest, ARelativeHomeIsTakenWhereTheProgramStarts) {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  for (const bool readFirst : {false, true}) {
    SCOPED_TRACE(readFirst ? "read before" : "not read before");
    const fs::path start = root_ / (readFirst ? "read-first" : "unread");
    fs::create_directories(start / "relh");
    Outcome outcome = runCommand("cd " + quoted(start) + " && env -u XDG_DATA_HOME -u XDG_CONFIG_HOME HOME=relh " +
                                 kReadHomeFirst + "=" + (readFirst ? "1" : "0") + " " + quoted(self) +
                                 " --gtest_filter=ShellChild.PreparesTheFoldersAndStartsASession");
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    const fs::path home = start / "relh";
    const fs::path working = home / ".local/share/Pellomir/Production";
    EXPECT_TRUE(fs::is_directory(working));
    EXPECT_TRUE(fs::is_directory(home / "Documents/Orbelin"));
    EXPECT_TRUE(fs::is_directory(home / "Documents/kelvo-sdk" / kAppId / "logs"));
    EXPECT_EQ(namesIn(working), std::set<std::string>{});
    EXPECT_EQ(namesIn(start), std::set<std::string>{"relh"});
  }
}

TEST(DesktopEntry, IsValid) {
  Outcome outcome =
      runCommand("desktop-file-validate " + quoted(fs::path(ORBELIN_RESOURCES_SOURCE) / "org.orbelin.Orbelin.desktop"));
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.output, "");
}

// A real container is recognised by its extension and, renamed without one,
// by its first bytes; a text file under another name is not.
TEST_F(ShellTest, ContainersHaveTheirMimeType) {
  fs::path data = root_ / "data";
  fs::create_directories(data / "mime/packages");
  fs::copy_file(fs::path(ORBELIN_RESOURCES_SOURCE) / "org.orbelin.Orbelin.xml",
                data / "mime/packages/org.orbelin.Orbelin.xml");
  Outcome updated = runCommand("update-mime-database " + quoted(data / "mime"));
  ASSERT_EQ(updated.status, 0) << updated.output;

  // Any cipher that keeps the lengths Vesk expects will do here.
  Vesk::Cipher pad = [](std::span<const uint8_t> plain) {
    std::vector<uint8_t> out(plain.begin(), plain.end());
    out.resize((plain.size() / 16 + 1) * 16, 0x10);
    return out;
  };
  {
    std::ofstream(root_ / "note.txt") << "not sealed";
    FileStream source = FileStream::openRead((root_ / "note.txt").string());
    FileStream destination = FileStream::createNew((root_ / "sealed.vesk").string());
    Vesk::seal(source, destination, "note.txt", "key-1", "3f2a9c1e-7b4d-4e8a-9f00-0123456789ab", pad);
    destination.close();
  }
  fs::copy_file(root_ / "sealed.vesk", root_ / "sealed");
  std::ofstream(root_ / "upper.VESK") << "any content";

  struct Case {
    const char* file;
    bool container;
  };
  for (Case c : {Case{"sealed.vesk", true}, Case{"sealed", true}, Case{"upper.VESK", true}, Case{"note.txt", false}}) {
    Outcome type = runCommand("env XDG_DATA_HOME=" + quoted(data) +
                              " XDG_DATA_DIRS=/usr/share GIO_USE_VFS=local gio info -a "
                              "standard::content-type " +
                              quoted(root_ / c.file));
    ASSERT_EQ(type.status, 0) << type.output;
    EXPECT_EQ(type.output.find("application/x-vesk") != std::string::npos, c.container)
        << c.file << ": " << type.output;
  }
}

}  // namespace
}  // namespace orbelin
