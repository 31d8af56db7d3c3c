// The user-data store and its file, white-box: the library is initialised
// for the soft module (which finds no device yet) so that the store's file
// lives in the data directory SAF_Initialize made. Writers in other
// processes are this program run again (child_run.h), stopped by the
// store's seam between their temporary and its rename.
#include <jansson.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "child_run.h"
#include "saf_test.h"
#include "tool/fill_lock.h"
#include "tool/store.h"

namespace {

using saftest::fs::path;
using saftest::readFile;
using saftest::writeFile;

constexpr char kSerial[] = "KS00000000000001";
constexpr char kApp[] = "DaxKmsApp";
constexpr char kChildData[] = "KELVO_STORE_CHILD_DATA";
constexpr char kChildSerial[] = "KELVO_STORE_CHILD_SERIAL";
/* The store's seam: a writer stops itself after it made and wrote its
 * temporary, before the rename. */
constexpr char kStopWrite[] = "KELVO_SAF_STOP_STORE_WRITE";

bool storeIsZero() {
  static const Store zero = {};
  return std::memcmp(&store, &zero, sizeof store) == 0;
}

/* The names in a data directory but the soft module's directory "scm" and
 * the fill lock's file, which the start makes. */
std::vector<std::string> storeEntries(const path &data) {
  std::vector<std::string> entries;
  for (const auto &entry : saftest::fs::directory_iterator(data)) {
    std::string name = entry.path().filename();
    if (name != "scm" && name != kFillLockName) entries.push_back(name);
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

/* The serials in the store's temporaries among them, sorted: whose
 * temporaries they are. */
std::vector<std::string> temporaries(const path &data) {
  std::vector<std::string> out;
  for (const std::string &name : storeEntries(data)) {
    if (name.rfind("user_data.json.", 0) != 0) continue;
    json_t *parsed = json_loads(readFile(data / name).c_str(), 0, nullptr);
    const char *serial = json_string_value(json_object_get(parsed, "dev_sn"));
    out.push_back(serial != nullptr ? serial : "<" + name + " unreadable>");
    json_decref(parsed);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Run by the tests of writers in other processes, in a process of its own:
// a start on the parent's data directory and one write of the store.
TEST(StoreChild, Writes) {
  const char *data = std::getenv(kChildData);
  if (data == nullptr) GTEST_SKIP() << "run by the tests of writers in other processes";
  SafInitConfig config = saftest::initConfig(saftest::kUnusedServer, "", data);
  void *handle = nullptr;
  ASSERT_EQ(SAF_Initialize(&handle, SAF_SPM_SOFT_MODULE, &config), SAF_ERR_NO_DEVICE);
  EXPECT_TRUE(Store_write(std::getenv(kChildSerial), kApp));
  SAF_Finalize(handle);
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { init(data_); }
  void TearDown() override { SAF_Finalize(handle_); }

  void init(const path &data) {
    SafInitConfig config = saftest::initConfig(saftest::kUnusedServer, "", data.string());
    ASSERT_EQ(SAF_Initialize(&handle_, SAF_SPM_SOFT_MODULE, &config), SAF_ERR_NO_DEVICE);
  }

  void fill() {
    store.token_time = 1700000000;
    store.token_validity = 7200;
    store.key_remainder = -48;
    store.key_position = 1048624;
    for (size_t i = 0; i < sizeof store.token_hash; ++i) store.token_hash[i] = static_cast<uint8_t>(0xA0 + i);
  }

  path file() const { return data_ / "user_data.json"; }

  /* A writer of the store of `data` in another process (the first write of
   * its process), stopped by the seam before its rename, its temporary
   * made, locked and written. */
  std::unique_ptr<saftest::ChildRun> stoppedWriter(const path &data, const std::string &serial) {
    auto child = std::make_unique<saftest::ChildRun>(
        "StoreChild.Writes",
        saftest::ChildRun::Variables{{kChildData, data.string()}, {kChildSerial, serial}, {kStopWrite, "1"}},
        home_.path() / ("writer-" + serial + ".txt"));
    int status = 0;
    EXPECT_EQ(waitpid(child->pid(), &status, WUNTRACED), child->pid());
    EXPECT_TRUE(WIFSTOPPED(status)) << child->output();
    return child;
  }

  /* A writer killed between its temporary and its rename. */
  void killedWriter(const path &data, const std::string &serial) { stoppedWriter(data, serial)->kill(); }

  saftest::ScopedHome home_;
  path data_ = home_.path() / "data";
  void *handle_ = nullptr;
};

TEST_F(StoreTest, WriteGivesTheMembersInOrderInAPrivateFileReplacedWhole) {
  fill();
  ASSERT_TRUE(Store_write(kSerial, kApp));
  std::string text = readFile(file());
  const char *names[] = {"token_time",    "token_validity", "token_hash", "key_position",
                         "key_remainder", "dev_sn",         "app"};
  size_t at = 0;
  for (const char *name : names) {
    size_t found = text.find(std::string("\"") + name + "\"");
    ASSERT_NE(found, std::string::npos) << name;
    EXPECT_GT(found, at) << name << " out of order";
    at = found;
  }
  json_error_t error;
  json_t *parsed = json_loads(text.c_str(), 0, &error);
  ASSERT_NE(parsed, nullptr) << error.text;
  EXPECT_EQ(json_integer_value(json_object_get(parsed, "token_time")), 1700000000);
  EXPECT_EQ(json_integer_value(json_object_get(parsed, "key_remainder")), -48);
  EXPECT_EQ(json_integer_value(json_object_get(parsed, "key_position")), 1048624);
  EXPECT_STREQ(json_string_value(json_object_get(parsed, "token_hash")),
               "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf");
  EXPECT_STREQ(json_string_value(json_object_get(parsed, "dev_sn")), kSerial);
  EXPECT_STREQ(json_string_value(json_object_get(parsed, "app")), kApp);
  json_decref(parsed);

  EXPECT_EQ(saftest::modeOf(file()), 0600);
  EXPECT_EQ(saftest::modeOf(data_), 0700);
  ASSERT_TRUE(Store_write(kSerial, kApp));
  EXPECT_EQ(storeEntries(data_), std::vector<std::string>{"user_data.json"}) << "no temporary left";
}

TEST_F(StoreTest, ALaterProcessLoadsWhatWasWritten) {
  fill();
  ASSERT_TRUE(Store_write(kSerial, kApp));
  Store saved = store;
  SAF_Finalize(handle_);
  EXPECT_TRUE(storeIsZero()) << "forgotten at finalise";
  init(data_);
  Store_load(kSerial, kApp);
  EXPECT_EQ(std::memcmp(&store, &saved, sizeof store), 0);
}

TEST_F(StoreTest, UnusableOrForeignFileGivesAZeroStore) {
  const std::string good = R"({"token_time": 5, "token_validity": 6, "token_hash": ")" + std::string(64, 'f') +
                           R"(", "key_position": 7, "key_remainder": 8, "dev_sn": ")" + kSerial + R"(", "app": ")" +
                           kApp + R"("})";
  std::string big = good;
  big.insert(big.size() - 1, std::string(5000 - good.size(), ' '));
  struct Case {
    const char *name;
    std::string text;
  } cases[] = {
      {"another application",
       R"({"key_position": 7, "key_remainder": 8, "dev_sn": ")" + std::string(kSerial) + R"(", "app": "OtherApp"})"},
      {"another device", R"({"key_position": 7, "dev_sn": "KS99", "app": "DaxKmsApp"})"},
      {"5000 bytes", big},
      {"cut at 10 bytes", good.substr(0, 10)},
      {"not an object", "[1, 2, 3]"},
      {"duplicate member", R"({"app": "DaxKmsApp", "app": "DaxKmsApp", "dev_sn": ")" + std::string(kSerial) + "\"}"},
      {"empty", ""},
  };
  ASSERT_EQ(big.size(), 5000u);
  for (const Case &c : cases) {
    writeFile(file(), c.text);
    fill();
    Store_load(kSerial, c.name);  // another pair first, so that the next load reads the file
    Store_load(kSerial, kApp);
    EXPECT_TRUE(storeIsZero()) << c.name;
  }
  writeFile(file(), good);
  Store_load(kSerial, "x");
  Store_load(kSerial, kApp);
  EXPECT_EQ(store.key_position, 7);
  EXPECT_EQ(store.token_hash[31], 0xFF) << "the same file, loadable, for comparison";
}

TEST_F(StoreTest, MalformedHashReadsAsZeroAndAbsentMembersAsZero) {
  const std::string prefix = R"({"key_position": 32, "dev_sn": ")" + std::string(kSerial) + R"(", "app": ")" + kApp;
  for (const std::string &hash : {std::string(63, 'a'), std::string(64, 'g'), std::string("12")}) {
    writeFile(file(), prefix + R"(", "token_hash": ")" + hash + "\"}");
    fill();
    Store_load(kSerial, "x");
    Store_load(kSerial, kApp);
    EXPECT_EQ(store.key_position, 32);
    EXPECT_EQ(store.key_remainder, 0);
    EXPECT_EQ(store.token_time, 0);
    const uint8_t zero[32] = {};
    EXPECT_EQ(std::memcmp(store.token_hash, zero, sizeof zero), 0) << hash;
  }
}

TEST_F(StoreTest, TheSamePairIsLoadedOnce) {
  auto withPosition = [](int position) {
    return R"({"key_position": )" + std::to_string(position) + R"(, "dev_sn": ")" + kSerial + R"(", "app": ")" + kApp +
           "\"}";
  };
  writeFile(file(), withPosition(7));
  Store_load(kSerial, kApp);
  EXPECT_EQ(store.key_position, 7);
  writeFile(file(), withPosition(99));
  Store_load(kSerial, kApp);
  EXPECT_EQ(store.key_position, 7) << "the file changed, the values of the first load stay";
  Store_load(kSerial, "OtherApp");
  EXPECT_TRUE(storeIsZero());
  Store_load(kSerial, kApp);
  EXPECT_EQ(store.key_position, 99);
}

TEST_F(StoreTest, EachInitialisationWritesIntoItsOwnDataDirectory) {
  fill();
  ASSERT_TRUE(Store_write("SN-A", kApp));
  SAF_Finalize(handle_);
  path other = home_.path() / "other";
  init(other);
  ASSERT_TRUE(Store_write("SN-B", kApp));
  EXPECT_NE(readFile(file()).find("SN-A"), std::string::npos);
  EXPECT_NE(readFile(other / "user_data.json").find("SN-B"), std::string::npos);
  EXPECT_EQ(readFile(file()).find("SN-B"), std::string::npos);
}

TEST_F(StoreTest, FailedWriteLeavesTheOldFileAndNoTemporary) {
  // A directory in the file's place: the replacement cannot be renamed over it.
  saftest::fs::create_directories(file() / "keep");
  fill();
  EXPECT_FALSE(Store_write(kSerial, kApp));
  EXPECT_EQ(storeEntries(data_), std::vector<std::string>{"user_data.json"});
  EXPECT_TRUE(saftest::fs::is_directory(file() / "keep"));
  // Uninitialised there is no file to write.
  SAF_Finalize(handle_);
  EXPECT_FALSE(Store_write(kSerial, kApp));
}

// A writer killed between its temporary and its rename leaves it behind;
// the next process's first write removes it, and keeps the one that a live
// writer holds, which then completes its write.
TEST_F(StoreTest, TheFirstWriteRemovesTheTemporariesOfKilledWritersOnly) {
  std::unique_ptr<saftest::ChildRun> live = stoppedWriter(data_, "SN-LIVE");
  for (const char *serial : {"SN-1", "SN-2", "SN-3"}) {
    killedWriter(data_, serial);
    EXPECT_EQ(temporaries(data_), (std::vector<std::string>{serial, "SN-LIVE"}))
        << "the earlier writer's temporary went with this writer's first write";
  }

  fill();
  ASSERT_TRUE(Store_write(kSerial, kApp));
  EXPECT_EQ(temporaries(data_), std::vector<std::string>{"SN-LIVE"});

  ASSERT_EQ(kill(live->pid(), SIGCONT), 0);
  EXPECT_TRUE(live->passed()) << live->output();
  EXPECT_EQ(storeEntries(data_), std::vector<std::string>{"user_data.json"});
  EXPECT_NE(readFile(file()).find("SN-LIVE"), std::string::npos) << "its rename came last";
}

// The removal runs once per data directory in a process: a process that
// writes into another directory after a new start removes the leftovers
// there too.
TEST_F(StoreTest, EachDataDirectoryOfAProcessHasItsLeftoversRemoved) {
  fill();
  ASSERT_TRUE(Store_write(kSerial, kApp));
  SAF_Finalize(handle_);
  path other = home_.path() / "other";
  init(other);
  killedWriter(other, "SN-B");
  ASSERT_EQ(temporaries(other).size(), 1u);
  fill();
  ASSERT_TRUE(Store_write(kSerial, kApp));
  EXPECT_EQ(storeEntries(other), std::vector<std::string>{"user_data.json"});
}

}  // namespace
