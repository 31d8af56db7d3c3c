// A held temporary against the removal of temporaries that nobody holds:
// what a remover takes, what it leaves, and what the maker's end leaves.
#include "kelvo/held_file.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

class HeldFileTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "held_file_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string pattern() const { return (dir_ / "store.json.XXXXXX").string(); }
  static bool isTemp(std::string_view name) { return kelvo::isTemporaryOf(name, "store.json."); }

  // Whether a second open of `path` can take its lock at once.
  static bool lockable(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    bool ok = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return ok;
  }

  fs::path dir_;
};

TEST_F(HeldFileTest, IsLockedUntilItsEndAndRemovedUnlessPlaced) {
  std::string path;
  {
    kelvo::HeldFile temp;
    ASSERT_TRUE(temp.make(pattern())) << std::strerror(errno);
    path = temp.path();
    EXPECT_TRUE(isTemp(fs::path(path).filename().string()));
    EXPECT_TRUE(fs::exists(path));
    EXPECT_FALSE(lockable(path));
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(HeldFileTest, APlacedFileStaysAtItsNewName) {
  const fs::path target = dir_ / "store.json";
  {
    kelvo::HeldFile temp;
    ASSERT_TRUE(temp.make(pattern()));
    ASSERT_EQ(::write(temp.fd(), "new", 3), 3);
    ASSERT_EQ(std::rename(temp.path().c_str(), target.c_str()), 0);
    temp.placed();
    // Still held after the rename: the lock goes with the descriptor.
    EXPECT_FALSE(lockable(target.string()));
  }
  EXPECT_TRUE(lockable(target.string()));
  std::ifstream in(target);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "new");
}

TEST_F(HeldFileTest, OnlyUnheldTemporariesAreRemoved) {
  // Left over by a maker that was stopped: a file of the temporaries'
  // naming that nobody holds.
  const fs::path leftover = dir_ / "store.json.a1B2c3";
  std::ofstream(leftover) << "old";
  // Not of that naming.
  const fs::path store = dir_ / "store.json";
  const fs::path other = dir_ / "store.json.a1B2c3.bak";
  std::ofstream(store) << "{}";
  std::ofstream(other) << "x";
  // Of that naming, but no regular file.
  fs::create_directory(dir_ / "store.json.dirXYZ");
  fs::create_symlink(store, dir_ / "store.json.lnkXYZ");

  kelvo::HeldFile held;
  ASSERT_TRUE(held.make(pattern()));

  std::vector<std::string> removed;
  size_t n = kelvo::removeUnheldFiles(dir_.string(), isTemp, [&](const std::string &path) {
    removed.push_back(path);
    ::unlink(path.c_str());
  });
  EXPECT_EQ(n, 1u);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0], leftover.string());
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_TRUE(fs::exists(held.path()));
  EXPECT_TRUE(fs::exists(store));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::is_directory(dir_ / "store.json.dirXYZ"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "store.json.lnkXYZ"));
}

// What a seam does at its step, once: the meeting of a maker and a remover
// that the locks and the name checks are for.
struct Meeting {
  kelvo::HeldFileStep step;
  void (*act)(const std::string &path);
  bool done = false;
};
Meeting *meeting = nullptr;

void meet(kelvo::HeldFileStep step, const std::string &path) {
  if (meeting == nullptr || meeting->done || meeting->step != step) return;
  meeting->done = true;
  meeting->act(path);
}

class HeldFileMeetingTest : public HeldFileTest {
 protected:
  void SetUp() override {
    HeldFileTest::SetUp();
    folder = dir_.string();
    kelvo::heldFileSeam = meet;
  }
  void TearDown() override {
    kelvo::heldFileSeam = nullptr;
    meeting = nullptr;
    HeldFileTest::TearDown();
  }
  static std::string folder;
};

std::string HeldFileMeetingTest::folder;

// A remover runs between the maker's creation and its lock, and takes the
// file that nobody holds yet: the maker finds its name gone and makes
// another, which it holds.
TEST_F(HeldFileMeetingTest, AMakerWhoseNewFileARemoverTookMakesAnother) {
  Meeting m{kelvo::HeldFileStep::made,
            [](const std::string &) { EXPECT_EQ(kelvo::removeUnheldFiles(folder, isTemp), 1u); }};
  meeting = &m;
  kelvo::HeldFile temp;
  ASSERT_TRUE(temp.make(pattern())) << std::strerror(errno);
  EXPECT_TRUE(m.done);
  EXPECT_TRUE(fs::exists(temp.path()));
  EXPECT_FALSE(lockable(temp.path()));
}

// Between a remover's open and its lock, the file it opened is renamed into
// place by its maker, and another file comes to the name: the remover
// leaves both.
TEST_F(HeldFileMeetingTest, ARemoverLeavesAFileThatIsNoLongerAtItsName) {
  const fs::path name = dir_ / "store.json.a1B2c3";
  std::ofstream(name) << "placed";
  Meeting m{kelvo::HeldFileStep::opened, [](const std::string &path) {
              ASSERT_EQ(std::rename(path.c_str(), (folder + "/store.json").c_str()), 0);
              std::ofstream(path) << "another";
            }};
  meeting = &m;
  EXPECT_EQ(kelvo::removeUnheldFiles(folder, isTemp), 0u);
  EXPECT_TRUE(m.done);
  std::string text;
  std::ifstream(name) >> text;
  EXPECT_EQ(text, "another");
  std::ifstream(dir_ / "store.json") >> text;
  EXPECT_EQ(text, "placed");
}

TEST_F(HeldFileTest, AFolderThatCannotBeReadHasNone) {
  EXPECT_EQ(kelvo::removeUnheldFiles((dir_ / "absent").string(), isTemp), 0u);
}

TEST(TemporaryName, IsTheHeadAndSixCharacters) {
  struct Case {
    const char *name;
    bool temp;
  } cases[] = {
      {"user_data.json.Ab3dE9", true},  {"user_data.json.Ab3dE", false}, {"user_data.json.Ab3dE90", false},
      {"user_data.json.Ab-dE9", false}, {"user_data.json", false},       {"xuser_data.json.Ab3dE9", false},
      {"user_data.jsonXAb3dE9", false},
  };
  for (const Case &c : cases) EXPECT_EQ(kelvo::isTemporaryOf(c.name, "user_data.json."), c.temp) << c.name;
}

}  // namespace
