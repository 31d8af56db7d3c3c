// The check behind SAR_DB_DAMAGED on real SQLCipher files: databases made
// here through SQLCipher with another passphrase or another cipher setting
// verify no page and are never damaged; the committed fixture passes every
// check; damage that only quick_check sees is found; a file that another
// connection of this process holds is not judged; the page cipher counts
// its own failures, per thread, and a page it fails is no damage.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/skf_base.h"
#include "child_process.h"
#include "db/device_check.h"
#include "db/middleware.h"
#include "db/page_cipher.h"
#include "kelvo_test/oracle.h"
#include "kelvo_test/temp_dir.h"
#include "sqlite3.h"

extern "C" {
struct Parse;
#include KELVO_SQLCIPHER_PROVIDER_HEADER
int sqlcipher_openssl_setup(sqlcipher_provider *p);
}

using namespace skf;
using namespace skf::db;
using kelvo_test::TempDir;

namespace {

constexpr const char *kFixture = "Fixture1";

/* A device's passphrase as the format defines it: SM3 of the name, its
 * halves XORed, as lowercase hex. */
std::string passphraseOf(const std::string &name) {
  oracle::Bytes d = oracle::sm3(oracle::Bytes(name.begin(), name.end()));
  oracle::Bytes folded(16);
  for (size_t i = 0; i < folded.size(); ++i) folded[i] = d[i] ^ d[i + 16];
  return oracle::toHex(folded);
}

std::string dbPath(const TempDir &dir, const std::string &name) { return dir / ("skfscm_" + name + ".db"); }

std::string copyFixture(const TempDir &dir) {
  std::string path = dbPath(dir, kFixture);
  std::filesystem::copy_file(std::string(KELVO_SKF_FIXTURES) + "/skfscm_" + kFixture + ".db", path);
  return path;
}

DeviceState check(const std::string &path, const std::string &name) {
  std::string pass = passphraseOf(name);
  return checkDevice(path.c_str(), pass.c_str(), static_cast<int>(pass.size()));
}

/* Every row of `sql`'s first column, on a connection keyed with `pass`. */
std::vector<std::string> rows(const std::string &path, const std::string &pass, const char *sql) {
  sqlite3 *db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_key(db, pass.data(), static_cast<int>(pass.size())), SQLITE_OK);
  sqlite3_stmt *stmt = nullptr;
  std::vector<std::string> out;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), SQLITE_OK) << sql;
  while (sqlite3_step(stmt) == SQLITE_ROW)
    out.emplace_back(reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0)));
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

/* A new SQLCipher database at `path`, keyed with `pass`, made by `sql`. */
void makeKeyedDb(const std::string &path, const std::string &pass, const std::string &sql) {
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_key(db, pass.data(), static_cast<int>(pass.size())), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

void flipByte(const std::string &path, off_t offset) {
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  unsigned char b = 0;
  ASSERT_EQ(pread(fd, &b, 1, offset), 1);
  b ^= 0x01;
  ASSERT_EQ(pwrite(fd, &b, 1, offset), 1);
  close(fd);
}

TEST(SkfDeviceCheck, FixturePassesEveryCheck) {
  TempDir dir;
  const std::string path = copyFixture(dir);
  EXPECT_EQ(rows(path, passphraseOf(kFixture), "PRAGMA cipher_integrity_check"), std::vector<std::string>{});
  EXPECT_EQ(rows(path, passphraseOf(kFixture), "PRAGMA quick_check"), std::vector<std::string>{"ok"});
  EXPECT_EQ(check(path, kFixture), DeviceState::kReadable);
}

/* SQLCipher databases of the device's name that this build cannot read:
 * another passphrase, or the right one under another setting. Each has
 * pages of content, none of which verifies here. */
TEST(SkfDeviceCheck, AnotherKeyOrCipherSettingIsNeverDamaged) {
  constexpr const char *kName = "Cipher1";
  struct Case {
    const char *name;
    std::string passphrase;
    const char *setting;
  } cases[] = {
      {"another passphrase", "0123456789abcdef0123456789abcdef", ""},
      {"HMAC-SHA512 pages", passphraseOf(kName), "PRAGMA cipher_hmac_algorithm = HMAC_SHA512;"},
      {"PBKDF2-HMAC-SHA256 key", passphraseOf(kName), "PRAGMA cipher_kdf_algorithm = PBKDF2_HMAC_SHA256;"},
      {"fewer KDF iterations", passphraseOf(kName), "PRAGMA kdf_iter = 64000;"},
      {"1024-byte pages", passphraseOf(kName), "PRAGMA cipher_page_size = 1024;"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dbPath(dir, kName);
    ASSERT_NO_FATAL_FAILURE(
        makeKeyedDb(path, c.passphrase,
                    std::string(c.setting) +
                        "CREATE TABLE t (v blob); INSERT INTO t VALUES (randomblob(30000)), (randomblob(100));"));
    ASSERT_GE(std::filesystem::file_size(path), 8 * 4096u);

    EXPECT_EQ(check(path, kName), DeviceState::kUnreadable);
    /* Connected as before; its statements fail. */
    Handle h = connectDev(dir.path().c_str(), kName);
    EXPECT_NE(h, 0u);
    Handle_close(h);
  }
}

/* A file shorter than one of this module's pages is damaged whatever it
 * holds, since the module never writes one: here SQLCipher databases of
 * smaller pages under another passphrase. */
TEST(SkfDeviceCheck, FileShorterThanAPageIsDamagedWhateverItHolds) {
  constexpr const char *kName = "Short1";
  const std::string other = "0123456789abcdef0123456789abcdef";
  struct Case {
    const char *name;
    const char *sql;
  } cases[] = {
      {"one 1024-byte page", "PRAGMA cipher_page_size = 1024; PRAGMA user_version = 7;"},
      {"two 1024-byte pages", "PRAGMA cipher_page_size = 1024; CREATE TABLE t (v blob);"},
      {"one 2048-byte page", "PRAGMA cipher_page_size = 2048; PRAGMA user_version = 7;"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dbPath(dir, kName);
    ASSERT_NO_FATAL_FAILURE(makeKeyedDb(path, other, c.sql));
    ASSERT_GT(std::filesystem::file_size(path), 0u);
    ASSERT_LT(std::filesystem::file_size(path), 4096u);

    EXPECT_EQ(check(path, kName), DeviceState::kDamaged);
    EXPECT_EQ(connectDev(dir.path().c_str(), kName), 0u);
    EXPECT_EQ(lastError(), SAR_DB_DAMAGED);
  }
}

/* A damaged page that the schema read does not touch: the read passes,
 * quick_check does not, on both fresh connections. */
TEST(SkfDeviceCheck, DamageOnlyQuickCheckSeesIsFound) {
  TempDir dir;
  const std::string path = copyFixture(dir);
  const size_t pages = std::filesystem::file_size(path) / 4096;
  flipByte(path, static_cast<off_t>((pages - 1) * 4096 + 2000));
  EXPECT_EQ(check(path, kFixture), DeviceState::kDamaged);
}

/* The probe itself meets another process's lock: a device damaged in page 2
 * (its first read passes, quick_check does not) is damaged when no one holds
 * a lock; while another process holds SQLite's EXCLUSIVE lock (the pending,
 * reserved and shared bytes) or only its PENDING byte, no fresh connection
 * may read, and the file is undecided and left as it is. */
TEST(SkfDeviceCheck, ProbeThatMeetsALockDecidesNothing) {
  constexpr off_t kPendingByte = 0x40000000;
  struct Case {
    const char *name;
    off_t lockLength; /* from the pending byte on; 0: no lock */
    DeviceState expected;
  } cases[] = {
      {"no lock", 0, DeviceState::kDamaged},
      {"EXCLUSIVE", 512, DeviceState::kUndecided},
      {"PENDING", 1, DeviceState::kUndecided},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = copyFixture(dir);
    flipByte(path, 4096 + 1000);
    const std::string damaged = kelvo_test::readFile(path);
    std::optional<skftest::HoldingChild> holder;
    if (c.lockLength > 0) {
      holder.emplace([&] {
        int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = kPendingByte;
        lock.l_len = c.lockLength;
        return fd >= 0 && fcntl(fd, F_SETLK, &lock) == 0;
      });
      ASSERT_TRUE(holder->holding());
    }
    EXPECT_EQ(check(path, kFixture), c.expected);
    EXPECT_EQ(kelvo_test::readFile(path), damaged);
  }
}

TEST(SkfDeviceCheck, FileHeldOpenInThisProcessIsNotJudged) {
  TempDir dir;
  const std::string path = copyFixture(dir);
  Handle held = connectDev(dir.path().c_str(), kFixture);
  ASSERT_NE(held, 0u);
  flipByte(path, 100);
  EXPECT_EQ(check(path, kFixture), DeviceState::kUndecided);
  /* A second connection's first read fails, and defers to the first. */
  Handle second = connectDev(dir.path().c_str(), kFixture);
  EXPECT_NE(second, 0u);
  Handle_close(second);
  Handle_close(held);
  EXPECT_EQ(check(path, kFixture), DeviceState::kDamaged);
  EXPECT_EQ(connectDev(dir.path().c_str(), kFixture), 0u);
  EXPECT_EQ(lastError(), SAR_DB_DAMAGED);
}

/* A page that the provider fails to decrypt reads as SQLITE_CORRUPT, as a
 * damaged page does: on a connected device the call that met it answers
 * the database's failure, never damage, and the device stays; the next call
 * reads the page. */
TEST(SkfPageCipher, PageTheProviderFailsIsNoDamage) {
  TempDir dir;
  const std::string path = copyFixture(dir);
  const std::string bytes = kelvo_test::readFile(path);
  Handle db = connectDev(dir.path().c_str(), kFixture);
  ASSERT_NE(db, 0u);
  static int toFail;
  toFail = 1;
  cipherSeam = [] { return toFail-- > 0; };
  char list[64];
  ULONG size = sizeof list;
  /* The list reads the application table's page, which the connect did not. */
  EXPECT_FALSE(enumApp(db, list, &size));
  cipherSeam = nullptr;
  EXPECT_EQ(toFail, 0) << "no page was decrypted";
  EXPECT_EQ(lastError(), SAR_DB_ERR);
  EXPECT_FALSE(lastCallFoundDamage());
  size = sizeof list;
  ASSERT_TRUE(enumApp(db, list, &size));
  EXPECT_STREQ(list, "fixtureuser");
  Handle_close(db);
  EXPECT_EQ(kelvo_test::readFile(path), bytes);
  db = connectDev(dir.path().c_str(), kFixture);
  EXPECT_NE(db, 0u);
  Handle_close(db);
}

/* What the check relies on to tell a failing provider from a damaged page. */
TEST(SkfPageCipher, CountsItsOwnFailuresOnTheCallingThread) {
  ASSERT_EQ(sqlite3_initialize(), SQLITE_OK);
  sqlcipher_provider p{};
  ASSERT_EQ(sqlcipher_openssl_setup(&p), SQLITE_OK);
  unsigned char key[16] = {}, iv[16] = {}, in[64] = {}, out[64] = {};
  const uint64_t before = providerFailures();

  void *state = nullptr;
  ASSERT_EQ(p.ctx_init(&state), SQLITE_OK);
  EXPECT_EQ(p.cipher(state, 1, key, 16, iv, in, 64, out), SQLITE_OK);
  EXPECT_EQ(p.hmac(state, 3, key, 16, in, 64, nullptr, 0, out), SQLITE_OK);
  EXPECT_EQ(providerFailures(), before) << "a working operation counted";

  EXPECT_NE(p.cipher(nullptr, 1, key, 16, iv, in, 64, out), SQLITE_OK);
  EXPECT_NE(p.hmac(state, 99, key, 16, in, 64, nullptr, 0, out), SQLITE_OK);
  EXPECT_NE(p.kdf(state, 99, key, 16, iv, 16, 1, 16, out), SQLITE_OK);
  EXPECT_EQ(providerFailures(), before + 3);

  uint64_t otherThread = 0;
  std::thread([&] {
    uint64_t start = providerFailures();
    p.cipher(nullptr, 1, key, 16, iv, in, 64, out);
    otherThread = providerFailures() - start;
  }).join();
  EXPECT_EQ(otherThread, 1u);
  EXPECT_EQ(providerFailures(), before + 3) << "another thread's failure counted here";
  p.ctx_free(&state);
}

}  // namespace
