// The device database layer on a real SQLCipher file: schema, name lists,
// bounded blob I/O, parameters, container columns and keying. One device is
// created and connected for the whole program (each costs one PBKDF2); each
// test works under names of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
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

class SkfDb : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/skf-db-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    /* The created file is cached per build of this program (each creation
     * costs a PBKDF2); every run works on a fresh copy of it. */
    struct stat st {};
    ASSERT_EQ(stat("/proc/self/exe", &st), 0);
    std::filesystem::create_directories(KELVO_SKF_TEST_CACHE);
    std::string cached = std::string(KELVO_SKF_TEST_CACHE) + "/internal." + std::to_string(st.st_mtim.tv_sec) + "." +
                         std::to_string(st.st_mtim.tv_nsec) + ".skfscm_DbTest1.db";
    std::string path = dir_ + "/skfscm_DbTest1.db";
    if (std::filesystem::exists(cached)) {
      std::filesystem::copy_file(cached, path);
    } else {
      ASSERT_TRUE(creatDev(dir_.c_str(), "DbTest1"));
      std::string tmp = cached + "." + std::to_string(getpid());
      std::filesystem::copy_file(path, tmp);
      std::filesystem::rename(tmp, cached); /* atomic against parallel runs */
    }
    db_ = connectDev(dir_.c_str(), "DbTest1");
    ASSERT_NE(db_, 0u);
  }
  static void TearDownTestSuite() {
    Handle_close(db_);
    std::filesystem::remove_all(dir_);
  }
  static sqlite3 *conn() { return connectionOf(db_)->db; }
  static int count(const char *sql, const char *param) {
    int32_t n = -1;
    EXPECT_EQ(execAndGet(conn(), sql, kColInt32, &n, sizeof n, nullptr, {Bind::text(param)}), 1);
    return n;
  }
  static int newApp(const char *name) {
    AppRecord r{name, kDefaultPin, 10, kDefaultPin, 10, 0xFF};
    EXPECT_TRUE(creatApp(db_, r));
    int id = -1;
    EXPECT_EQ(findApp(db_, name, &id), Lookup::kFound);
    return id;
  }

  static std::string dir_;
  static Handle db_;
};
std::string SkfDb::dir_;
Handle SkfDb::db_ = 0;

TEST_F(SkfDb, FreshDatabaseHasItsTablesAndParameters) {
  for (const char *t : {"application", "container", "file", "sysparam"})
    EXPECT_EQ(count("SELECT count(*) FROM sqlite_master WHERE type='table' AND name=?", t), 1) << t;
  EXPECT_EQ(count("SELECT count(*) FROM sqlite_master WHERE type='table' AND name NOT LIKE ?", "sqlite_%"), 4);
  char serial[32] = {};
  size_t len = sizeof serial;
  ASSERT_TRUE(getSysParam(db_, "SerialNumber", serial, &len));
  EXPECT_EQ(std::string(serial, len), "DbTest1");
  char label[32];
  len = sizeof label;
  ASSERT_TRUE(getSysParam(db_, "label", label, &len));
  EXPECT_EQ(len, 0u);
}

TEST_F(SkfDb, CreatingAnExistingDeviceLeavesTheFileAlone) {
  std::string path = dir_ + "/skfscm_DbTest1.db";
  auto before = std::filesystem::file_size(path);
  EXPECT_FALSE(creatDev(dir_.c_str(), "DbTest1"));
  EXPECT_EQ(lastError(), SAR_DEVICE_EXISTS);
  EXPECT_EQ(std::filesystem::file_size(path), before);
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

/* A device that appears under the name while another is made (here at the
 * seam once the new one is complete) stays as it is: the creation answers
 * SAR_DEVICE_EXISTS and removes its temporary. */
TEST_F(SkfDb, DeviceThatAppearsMeanwhileIsKept) {
  static std::string path, sub;
  sub = dir_ + "/appears";
  std::filesystem::create_directory(sub);
  path = sub + "/skfscm_Appears1.db";
  CreationSeam saved = creationSeam;
  creationSeam = [](const char *step) {
    if (std::strcmp(step, "closed") == 0) kelvo_test::writeFile(path, "another");
  };
  EXPECT_FALSE(creatDev(sub.c_str(), "Appears1"));
  creationSeam = saved;
  EXPECT_EQ(lastError(), SAR_DEVICE_EXISTS);
  EXPECT_EQ(kelvo_test::readFile(path), "another");
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(sub)) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"skfscm_Appears1.db"});
}

TEST_F(SkfDb, NameListsCountAndRefuseSmallCapacities) {
  int app = newApp("ListApp");
  for (const char *c : {"a", "bb", "ccc"}) ASSERT_TRUE(creatCon(db_, c, app));
  ULONG size = 0;
  ASSERT_TRUE(enumCon(db_, app, nullptr, &size));
  EXPECT_EQ(size, 10u);

  char list[16];
  size = 9; /* the third name needs 5 + 3 + 2 = 10 */
  EXPECT_FALSE(enumCon(db_, app, list, &size));
  EXPECT_EQ(lastError(), SAR_BUFFER_TOO_SMALL);
  size = 10;
  ASSERT_TRUE(enumCon(db_, app, list, &size));
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(std::memcmp(list, "a\0bb\0ccc\0\0", 10), 0);

  /* An empty list is two NUL bytes and needs room for both. */
  int empty = newApp("EmptyApp");
  struct Case {
    ULONG cap;
    bool ok;
  } cases[] = {{0, false}, {1, false}, {2, true}, {100, true}};
  for (const Case &c : cases) {
    char out[4] = {'x', 'x', 'x', 'x'};
    size = c.cap;
    EXPECT_EQ(enumFile(db_, empty, out, &size), c.ok) << c.cap;
    if (c.ok) {
      EXPECT_EQ(size, 2u);
      EXPECT_EQ(std::memcmp(out, "\0\0x", 3), 0);
    } else {
      EXPECT_EQ(lastError(), SAR_BUFFER_TOO_SMALL);
      EXPECT_EQ(out[0], 'x');
    }
  }
  size = 0;
  ASSERT_TRUE(enumFile(db_, empty, nullptr, &size));
  EXPECT_EQ(size, 2u);
}

/* A name longer than any the module stores (written here past the layer)
 * is the database's fault, not the caller's: the list answers SAR_DB_ERR
 * however much room the caller gives. */
TEST_F(SkfDb, NameTooLongForTheListIsADatabaseFault) {
  int app = newApp("LongNameApp");
  ASSERT_TRUE(execSql(conn(), "INSERT INTO container (app_id,container_name,container_type) VALUES (?,?,0)",
                      {Bind::integer(app), Bind::text(std::string(2000, 'n'))}));
  std::vector<char> list(0xFFFF);
  ULONG size = static_cast<ULONG>(list.size());
  EXPECT_FALSE(enumCon(db_, app, list.data(), &size));
  EXPECT_EQ(lastError(), SAR_DB_ERR);
}

TEST_F(SkfDb, FileBlobAccessStaysInsideTheFile) {
  int app = newApp("FileApp");
  ASSERT_TRUE(creatFile(db_, "f", app, 8, 0xFF, 0xFF));
  int id = -1;
  ASSERT_EQ(findFile(db_, "f", app, &id), Lookup::kFound);
  ASSERT_GT(id, 0);
  BYTE buf[16];
  EXPECT_EQ(readFile(db_, id, 0, buf, sizeof buf), 8); /* zero-filled */
  EXPECT_EQ(std::memcmp(buf, "\0\0\0\0\0\0\0\0", 8), 0);
  EXPECT_EQ(readFile(db_, id, 8, buf, sizeof buf), 0);
  EXPECT_EQ(readFile(db_, id, 9, buf, sizeof buf), -1);
  EXPECT_EQ(lastError(), SAR_INVALIDPARAMERR);

  EXPECT_TRUE(writeFile(db_, id, 7, "z", 1));
  EXPECT_FALSE(writeFile(db_, id, 7, "zz", 2));
  EXPECT_EQ(lastError(), SAR_INVALIDPARAMERR);
  EXPECT_FALSE(writeFile(db_, id, 9, "", 0));
  EXPECT_EQ(readFile(db_, id, 6, buf, 2), 2);
  EXPECT_EQ(buf[1], 'z');

  FILEATTRIBUTE attr;
  ASSERT_TRUE(getFileInfo(db_, app, "f", &attr));
  EXPECT_STREQ(reinterpret_cast<char *>(attr.FileName), "f");
  EXPECT_EQ(attr.FileSize, 8u);
  EXPECT_FALSE(getFileInfo(db_, app, "nope", &attr));
  EXPECT_EQ(lastError(), SAR_FAIL);
}

TEST_F(SkfDb, NamesAreBoundNotPasted) {
  int id = newApp("o'brien\"; DROP TABLE file; --");
  EXPECT_GT(id, 0);
  int found = -1;
  EXPECT_EQ(findApp(db_, "o'brien\"; DROP TABLE file; --", &found), Lookup::kFound);
  EXPECT_EQ(found, id);
  EXPECT_EQ(count("SELECT count(*) FROM sqlite_master WHERE name=?", "file"), 1);
  /* Absent is a result of its own, no failure: it leaves the code alone. */
  fail(SAR_OK);
  EXPECT_EQ(findApp(db_, "o'brien", &found), Lookup::kAbsent);
  EXPECT_EQ(lastError(), SAR_OK);
}

TEST_F(SkfDb, ParameterSetTwiceKeepsOneRow) {
  ASSERT_TRUE(setSysParam(db_, "p1", "first", 5));
  ASSERT_TRUE(setSysParam(db_, "p1", "second!", 7));
  EXPECT_EQ(count("SELECT count(*) FROM sysparam WHERE name=?", "p1"), 1);
  char out[16];
  size_t len = sizeof out;
  ASSERT_TRUE(getSysParam(db_, "p1", out, &len));
  EXPECT_EQ(std::string(out, len), "second!");
  len = 6;
  EXPECT_FALSE(getSysParam(db_, "p1", out, &len));
  EXPECT_EQ(lastError(), SAR_BUFFER_TOO_SMALL);
  len = sizeof out;
  EXPECT_FALSE(getSysParam(db_, "missing", out, &len));
  EXPECT_EQ(lastError(), SAR_FAIL);
}

TEST_F(SkfDb, ContainerColumnsExportWhole) {
  int app = newApp("ConApp");
  ASSERT_TRUE(creatCon(db_, "c", app));
  int id = -1;
  ASSERT_EQ(findCon(db_, "c", app, &id), Lookup::kFound);
  EXPECT_EQ(getConType(db_, id), 0);
  ASSERT_TRUE(setConType(db_, id, 1));
  EXPECT_EQ(getConType(db_, id), 1);

  BYTE buf[8];
  ULONG len = sizeof buf;
  EXPECT_FALSE(exportConData(db_, id, _makeCertOpt(false), buf, &len));
  EXPECT_EQ(lastError(), SAR_FAIL); /* empty column */
  ASSERT_TRUE(importConData(db_, id, _makeKeyOpt(true, true), "pubkey!", 7));
  len = 6;
  EXPECT_FALSE(exportConData(db_, id, _makeKeyOpt(true, true), buf, &len));
  EXPECT_EQ(lastError(), SAR_BUFFER_TOO_SMALL);
  len = 7;
  ASSERT_TRUE(exportConData(db_, id, _makeKeyOpt(true, true), buf, &len));
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), len), "pubkey!");
  len = sizeof buf; /* the other columns are untouched */
  EXPECT_FALSE(exportConData(db_, id, _makeKeyOpt(false, true), buf, &len));
  EXPECT_EQ(_makeKeyOpt(true, false), 1);
  EXPECT_EQ(_makeCertOpt(true), 7);
}

TEST_F(SkfDb, RemovingAnApplicationRemovesItsRows) {
  int app = newApp("Gone");
  ASSERT_TRUE(creatCon(db_, "c", app));
  ASSERT_TRUE(creatFile(db_, "f", app, 1, 0xFF, 0xFF));
  ASSERT_TRUE(removeApp(db_, "Gone"));
  int id = -1;
  EXPECT_EQ(findCon(db_, "c", app, &id), Lookup::kAbsent);
  EXPECT_EQ(findFile(db_, "f", app, &id), Lookup::kAbsent);
  EXPECT_FALSE(removeApp(db_, "Gone"));
  EXPECT_EQ(lastError(), SAR_APPLICATION_NOT_EXISTS);
}

TEST_F(SkfDb, PinRowsByRole) {
  int app = newApp("PinApp");
  PinInfo info;
  ASSERT_TRUE(getAppPinInfo(db_, app, kUserPin, &info));
  EXPECT_STREQ(info.pin, kDefaultPin);
  EXPECT_EQ(info.retryCount, 10);
  ASSERT_TRUE(setAppPinInfo(db_, app, kAdminPin, "12345678", 3, 1, 2));
  ASSERT_TRUE(getAppPinInfo(db_, app, kAdminPin, &info));
  EXPECT_STREQ(info.pin, "12345678");
  EXPECT_EQ(info.errorCount, 1);
  EXPECT_EQ(info.lock, 2);
  ASSERT_TRUE(getAppPinInfo(db_, app, kUserPin, &info));
  EXPECT_STREQ(info.pin, kDefaultPin);
  ULONG rights = 0;
  ASSERT_TRUE(getAppPerm(db_, app, &rights));
  EXPECT_EQ(rights, 0xFFu);
  EXPECT_FALSE(getAppPerm(db_, 99999, &rights));
  EXPECT_EQ(lastError(), SAR_APPLICATION_NOT_EXISTS);
}

TEST_F(SkfDb, UnknownOrForeignHandleIsInvalid) {
  int id = -1;
  EXPECT_EQ(findApp(0, "x", &id), Lookup::kFailed);
  EXPECT_EQ(lastError(), SAR_INVALIDHANDLEERR);
  int dummy = 1;
  Handle other = Handle_new(&dummy, nullptr, nullptr, kKindHash);
  EXPECT_FALSE(setSysParam(other, "x", "y", 1));
  EXPECT_EQ(lastError(), SAR_INVALIDHANDLEERR);
  Handle_close(other);
}

/* A stored value longer than the field or buffer it is read into (written
 * by something other than this module) is refused, never copied past it. */
TEST_F(SkfDb, OverLongStoredValuesAreRefused) {
  SkfDev dev;
  dev.db = db_;
  Handle h = Handle_new(&dev, nullptr, nullptr, kKindDevice); /* the test owns the object */
  ASSERT_NE(h, 0u);
  struct Case {
    const char *param;
    size_t longest; /* the longest value its reader takes */
    size_t room;    /* the caller's buffer */
    ULONG (*read)(DEVHANDLE, BYTE *);
  } cases[] = {
      /* Dynamic information under the key {0xAB}, read into 256 bytes. */
      {"ab", 256, 256,
       [](DEVHANDLE d, BYTE *out) {
         BYTE key[] = {0xAB};
         return SKF_GetDynamicInfo(d, key, 1, out);
       }},
      /* The label, read into the 32-byte Label field of DEVINFO. */
      {"label", 32, sizeof(DEVINFO),
       [](DEVHANDLE d, BYTE *out) { return SKF_GetDevInfo(d, reinterpret_cast<DEVINFO *>(out)); }},
  };
  for (const Case &c : cases) {
    auto out = std::make_unique<BYTE[]>(c.room);
    std::vector<BYTE> value(c.longest + 1, 'v');
    ASSERT_TRUE(setSysParam(db_, c.param, value.data(), value.size()));
    EXPECT_EQ(c.read(fromHandle(h), out.get()), SAR_BUFFER_TOO_SMALL) << c.param;
    value.pop_back();
    ASSERT_TRUE(setSysParam(db_, c.param, value.data(), value.size()));
    EXPECT_EQ(c.read(fromHandle(h), out.get()), SAR_OK) << c.param;
  }
  ASSERT_TRUE(setSysParam(db_, "label", "", 0));
  Handle_close(h);
}

TEST_F(SkfDb, WrongPassphraseFailsAtTheFirstStatement) {
  std::string path = dir_ + "/skfscm_DbTest1.db";
  Db db = openDb(path.c_str(), false);
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(setDbKey(db.get(), "00000000000000000000000000000000", 32)); /* keying itself checks nothing */
  EXPECT_FALSE(execSql(db.get(), "SELECT count(*) FROM sqlite_master"));
}

TEST_F(SkfDb, PlainFilesAreRecognised) {
  std::string plain = dir_ + "/plain.db";
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open(plain.c_str(), &db), SQLITE_OK); /* no key: a plain SQLite file */
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(a)", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  EXPECT_EQ(checkDbUnencrypted(plain.c_str()), 1);
  EXPECT_EQ(checkDbUnencrypted((dir_ + "/skfscm_DbTest1.db").c_str()), 0);
  EXPECT_EQ(checkDbUnencrypted((dir_ + "/absent.db").c_str()), -1);
  EXPECT_EQ(checkDbUnencrypted(dir_.c_str()), -1) << "a folder opens but cannot be read";
}

}  // namespace
