// What a connection keeps of a device database between reads, on a real
// SQLCipher file holding a file as large as the largest fill key: a read
// far into it walks the blob's overflow chain, and once the pages are in the
// connection's cache a later read (a transaction of its own) reads no page
// from disk; a write of the same connection keeps them, a write by another
// process is seen. Reads take no write lock. Pages read from disk are
// counted by SQLite itself (SQLITE_DBSTATUS_CACHE_MISS).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/object.h"
#include "db/middleware.h"
#include "db/tool.h"
#include "kelvo_test/temp_dir.h"
#include "skf/skf.h"
#include "sqlite3.h"

using namespace skf;
using namespace skf::db;

namespace {

using Bytes = std::vector<BYTE>;

constexpr char kDevice[] = "ReadCache1";
constexpr char kApp[] = "CacheApp";
constexpr char kFile[] = "fillkey.bin";
constexpr ULONG kFileSize = 256 + 10485760; /* the head and the largest fill */
constexpr ULONG kLast = kFileSize - 16;
/* A 10 MiB chain has some 2600 overflow pages; a walk from disk reads most. */
constexpr int kColdWalk = 2000;

/* The child process's instruction: the data prefix it writes in. */
constexpr char kChildPrefix[] = "KELVO_READ_CACHE_CHILD_PREFIX";

Bytes pattern(size_t n, uint32_t seed) {
  Bytes out(n);
  std::mt19937 rng(seed);
  for (auto &b : out) b = static_cast<BYTE>(rng());
  return out;
}

/* The application's and the file's row ids on a connected device. */
struct Rows {
  int app = -1;
  int file = -1;
};

Rows rowsOf(Handle db) {
  Rows rows;
  EXPECT_EQ(findApp(db, kApp, &rows.app), Lookup::kFound);
  EXPECT_EQ(findFile(db, kFile, rows.app, &rows.file), Lookup::kFound);
  return rows;
}

/* The device with its application and the large file, made once per build
 * of this program (each creation and each connection costs a PBKDF2, the
 * file some 2600 encrypted pages) and copied into `prefix`. */
void prepareDevice(const kelvo_test::TempDir &prefix) {
  struct stat st {};
  ASSERT_EQ(stat("/proc/self/exe", &st), 0);
  std::filesystem::create_directories(KELVO_SKF_TEST_CACHE);
  std::string cached = std::string(KELVO_SKF_TEST_CACHE) + "/read-cache." + std::to_string(st.st_mtim.tv_sec) + "." +
                       std::to_string(st.st_mtim.tv_nsec) + ".skfscm_" + kDevice + ".db";
  std::string path = prefix / (std::string("skfscm_") + kDevice + ".db");
  if (!std::filesystem::exists(cached)) {
    kelvo_test::TempDir work;
    ASSERT_TRUE(creatDev(work.path().c_str(), kDevice));
    Handle db = connectDev(work.path().c_str(), kDevice);
    ASSERT_NE(db, 0u);
    AppRecord record{kApp, kDefaultPin, 10, kDefaultPin, 10, 0xFF};
    ASSERT_TRUE(creatApp(db, record));
    int app = -1, file = -1;
    ASSERT_EQ(findApp(db, kApp, &app), Lookup::kFound);
    ASSERT_TRUE(creatFile(db, kFile, app, kFileSize, 0xFF, 0x10));
    ASSERT_EQ(findFile(db, kFile, app, &file), Lookup::kFound);
    Bytes data = pattern(kFileSize, 1);
    constexpr ULONG kChunk = 1 << 20;
    for (ULONG at = 0; at < kFileSize; at += kChunk) {
      ULONG n = std::min(kChunk, kFileSize - at);
      ASSERT_TRUE(writeFile(db, file, at, data.data() + at, n));
    }
    ASSERT_TRUE(creatCon(db, "Con", app));
    int con = -1;
    ASSERT_EQ(findCon(db, "Con", app, &con), Lookup::kFound);
    ASSERT_TRUE(importConData(db, con, _makeKeyOpt(true, true), "public key bytes", 16));
    Handle_close(db);
    std::string tmp = cached + "." + std::to_string(getpid());
    std::filesystem::copy_file(work / (std::string("skfscm_") + kDevice + ".db"), tmp);
    std::filesystem::rename(tmp, cached); /* atomic against parallel runs */
  }
  std::filesystem::copy_file(cached, path);
}

/* Pages this connection read from disk since the last call. */
int pagesFromDisk(Handle db) {
  int current = 0, highest = 0;
  EXPECT_EQ(sqlite3_db_status(connectionOf(db)->db, SQLITE_DBSTATUS_CACHE_MISS, &current, &highest, 1), SQLITE_OK);
  return current;
}

Bytes readAt(Handle db, int file, ULONG offset, ULONG length) {
  Bytes out(length);
  EXPECT_EQ(readFile(db, file, offset, out.data(), length), static_cast<int64_t>(length));
  return out;
}

class SkfReadCache : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(prepareDevice(prefix_));
    db_ = connectDev(prefix_.path().c_str(), kDevice);
    ASSERT_NE(db_, 0u);
    rows_ = rowsOf(db_);
    expected_ = pattern(kFileSize, 1);
  }
  void TearDown() override {
    if (db_ != 0) Handle_close(db_);
  }

  Bytes expectedAt(ULONG offset, ULONG length) const {
    return Bytes(expected_.begin() + offset, expected_.begin() + offset + length);
  }

  kelvo_test::TempDir prefix_;
  Handle db_ = 0;
  Rows rows_;
  Bytes expected_;
};

TEST_F(SkfReadCache, ReadsFarIntoTheLargestFileFindThePagesOfAFormerRead) {
  pagesFromDisk(db_);
  EXPECT_EQ(readAt(db_, rows_.file, kLast, 16), expectedAt(kLast, 16));
  EXPECT_GT(pagesFromDisk(db_), kColdWalk) << "the first read walks the chain from disk";

  struct Case {
    const char *name;
    ULONG offset;
    ULONG length;
  } cases[] = {
      {"the same slice again", kLast, 16},
      {"the middle", kFileSize / 2, 16},
      {"the head", 0, 240},
      {"a slice across two pages", 4048 * 100 - 8, 16},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readAt(db_, rows_.file, c.offset, c.length), expectedAt(c.offset, c.length));
    EXPECT_EQ(pagesFromDisk(db_), 0);
  }
}

TEST_F(SkfReadCache, OwnWritesKeepTheCacheAnotherProcessWriteIsSeen) {
  readAt(db_, rows_.file, kLast, 16);
  pagesFromDisk(db_);

  /* A write of this connection leaves what it cached valid. */
  Bytes own = pattern(16, 2);
  ASSERT_TRUE(writeFile(db_, rows_.file, kLast - 4096, own.data(), 16));
  EXPECT_EQ(readAt(db_, rows_.file, kLast - 4096, 16), own);
  EXPECT_EQ(readAt(db_, rows_.file, kLast, 16), expectedAt(kLast, 16));
  EXPECT_EQ(pagesFromDisk(db_), 0);

  /* Another process rewrites the last slice (as a refill in another
   * process writes the file) while this connection holds the pages. */
  std::string program = std::filesystem::read_symlink("/proc/self/exe");
  std::string command = std::string(kChildPrefix) + "='" + prefix_.path() + "' '" + program +
                        "' --gtest_filter=SkfReadCacheChild.* > '" + (prefix_ / "child.txt") + "' 2>&1";
  int status = std::system(command.c_str());
  std::string childOutput = kelvo_test::readFile(prefix_ / "child.txt");
  ASSERT_EQ(status, 0) << childOutput;
  ASSERT_NE(childOutput.find("[  PASSED  ] 1 test"), std::string::npos) << childOutput;

  EXPECT_EQ(readAt(db_, rows_.file, kLast, 16), pattern(16, 3));
  EXPECT_EQ(readAt(db_, rows_.file, kLast - 4096, 16), own);
  EXPECT_GT(pagesFromDisk(db_), kColdWalk) << "the other process's write emptied the cache";
  EXPECT_EQ(readAt(db_, rows_.file, kFileSize / 2, 16), expectedAt(kFileSize / 2, 16));
  EXPECT_EQ(pagesFromDisk(db_), 0);
}

// Run by OwnWritesKeepTheCacheAnotherProcessWriteIsSeen in a process of its
// own, on a connection of its own.
TEST(SkfReadCacheChild, RewritesTheLastSlice) {
  const char *prefix = std::getenv(kChildPrefix);
  if (prefix == nullptr) GTEST_SKIP() << "run by OwnWritesKeepTheCacheAnotherProcessWriteIsSeen";
  Handle db = connectDev(prefix, kDevice);
  ASSERT_NE(db, 0u);
  Rows rows = rowsOf(db);
  Bytes slice = pattern(16, 3);
  EXPECT_TRUE(writeFile(db, rows.file, kLast, slice.data(), 16));
  Handle_close(db);
}

TEST_F(SkfReadCache, ReadsTakeNoWriteLock) {
  Handle writer = connectDev(prefix_.path().c_str(), kDevice);
  ASSERT_NE(writer, 0u);
  int con = -1;
  ASSERT_EQ(findCon(db_, "Con", rows_.app, &con), Lookup::kFound);
  /* Another connection holds the write lock; this one waits for nothing. */
  ASSERT_TRUE(execSql(connectionOf(writer)->db, "BEGIN IMMEDIATE"));
  sqlite3_busy_timeout(connectionOf(db_)->db, 0);

  EXPECT_EQ(readAt(db_, rows_.file, kLast, 16), expectedAt(kLast, 16));
  char key[32] = {};
  ULONG length = sizeof key;
  EXPECT_TRUE(exportConData(db_, con, _makeKeyOpt(true, true), key, &length)) << std::hex << lastError();
  EXPECT_EQ(std::string(key, length), "public key bytes");
  /* A write does need the lock: the other connection really holds it. */
  EXPECT_FALSE(writeFile(db_, rows_.file, 0, "x", 1));
  EXPECT_EQ(lastError(), SAR_DB_ERR);

  ASSERT_TRUE(execSql(connectionOf(writer)->db, "COMMIT"));
  Handle_close(writer);
  EXPECT_TRUE(writeFile(db_, rows_.file, 0, "x", 1));
}

}  // namespace
