// Which drops are taken: one file, or one path where nothing exists; never
// several files, none, or a folder (a link to one included).
#include "DropRule.h"

#include <gtest/gtest.h>

#include <fstream>

#include "kelvo_test/temp_dir.h"

namespace orbelin {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh temporary folder holding two files, a folder and a directory symlink to
// that folder, so that cases can name both existing and absent paths under root_.
class DropRuleTest : public testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(root_ / "a.txt") << "a";
    std::ofstream(root_ / "b.txt") << "b";
    fs::create_directory(root_ / "folder");
    fs::create_directory_symlink(root_ / "folder", root_ / "link-to-folder");
  }
  kelvo_test::TempDir dir_;
  // Declared after dir_ so that it is initialised from a folder that already exists, because
  // members initialise in declaration order.
  fs::path root_ = dir_.path();
};

TEST_F(DropRuleTest, TakesOneFileAndRefusesTheRest) {
  const DropRule::Rejected notOne{"请拖入单个文件", "可先将文件夹压缩后再选择。"};
  // Both refusals share a title. Only a lone folder gets this message; zero entries or several
  // entries get notOne, even when one of the entries is a folder.
  const DropRule::Rejected folder{"请拖入单个文件", "暂不支持直接拖入文件夹，请先压缩后再选择。"};
  struct Case {
    const char* what;
    std::vector<fs::path> files;
    std::variant<fs::path, DropRule::Rejected> verdict;
  };
  // A path that does not exist is accepted as it is, and a symlink to a folder is judged as the
  // folder itself.
  const Case cases[] = {
      {"one file", {root_ / "a.txt"}, root_ / "a.txt"},
      {"nothing there", {root_ / "gone.txt"}, root_ / "gone.txt"},
      {"no file", {}, notOne},
      {"two files", {root_ / "a.txt", root_ / "b.txt"}, notOne},
      {"file and folder", {root_ / "a.txt", root_ / "folder"}, notOne},
      {"folder", {root_ / "folder"}, folder},
      {"link to a folder", {root_ / "link-to-folder"}, folder},
  };
  // Every case streams its name into a failure, so a failing row can be told apart from the
  // others.
  for (const Case& c : cases) EXPECT_EQ(DropRule::decide(c.files), c.verdict) << c.what;
}

}  // namespace
}  // namespace orbelin
