// Connecting a device whose database file is damaged on disk: SKF_ConnectDev
// answers SAR_DB_DAMAGED and leaves the file as it was. A device that this
// build cannot read (another key), a busy one, one the process may not
// read, a missing one, and one that another connection of this process
// holds open are never called damaged, even when their file is damaged too.
// The files are copies of the committed fixture device.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "child_process.h"
#include "device_fixture.h"
#include "prepared_device.h"

namespace {

using namespace skftest;
using kelvo_test::readFile;
using kelvo_test::writeFile;

constexpr size_t kPage = 4096;

LPSTR s(const char *text) { return const_cast<LPSTR>(text); }

std::string fixtureBytes() {
  std::string bytes = readFile(std::string(KELVO_SKF_FIXTURES) + "/" + dbFile(skffixture::kDevice));
  if (bytes.size() < 8 * kPage) std::abort();
  return bytes;
}

/* Occurrences of `what` in the module's log in `logs`. */
size_t countInLog(const TempDir &logs, const std::string &what) {
  std::string log = readFile(logs / "kelvo_skf_sdk.log");
  size_t n = 0;
  for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
  return n;
}

/* The module's log in `logs`, the data prefix in `data`. */
void configureBoth(const TempDir &logs, const TempDir &data) {
  ASSERT_EQ(configure(SKF_CONFIG_LOG_DIR, logs.path()), SAR_OK);
  ASSERT_EQ(configure(SKF_CONFIG_DATA_PREFIX, data.path()), SAR_OK);
}

/* Changes one byte of the file in place (the same file, not a new one). */
void flipByte(const std::string &path, off_t offset) {
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  unsigned char b = 0;
  ASSERT_EQ(pread(fd, &b, 1, offset), 1);
  b ^= 0x01;
  ASSERT_EQ(pwrite(fd, &b, 1, offset), 1);
  close(fd);
}

TEST(SkfDamagedDevice, DamagedFilesAreToldApartAndLeftAsTheyAre) {
  const std::string good = fixtureBytes();
  const size_t pages = good.size() / kPage;
  struct Case {
    const char *name;
    std::function<std::string()> make;
  } cases[] = {
      {"one byte changed at offset 100",
       [&] {
         std::string b = good;
         b[100] ^= 0x01;
         return b;
       }},
      {"truncated below one page", [&] { return good.substr(0, 1000); }},
      {"truncated to half its pages", [&] { return good.substr(0, (pages / 2) * kPage); }},
      {"cut inside a page", [&] { return good.substr(0, (pages - 2) * kPage + 1000); }},
      {"empty", [] { return std::string(); }},
  };
  TempDir logs, data;
  configureBoth(logs, data);
  const std::string path = data / dbFile(skffixture::kDevice);
  size_t row = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string damaged = c.make();
    writeFile(path, damaged);
    DEVHANDLE dev = nullptr;
    EXPECT_EQ(SKF(ConnectDev)(s(skffixture::kDevice), &dev), SAR_DB_DAMAGED);
    EXPECT_EQ(dev, nullptr);
    EXPECT_EQ(readFile(path), damaged) << "the check changed the file";
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(data.path()), {}), 1) << "a file was added";
    EXPECT_EQ(countInLog(logs, "is damaged"), ++row);
    /* The same name holds a good device again: it connects. */
    writeFile(path, good);
    ASSERT_EQ(SKF(ConnectDev)(s(skffixture::kDevice), &dev), SAR_OK);
    DEVINFO info;
    EXPECT_EQ(SKF(GetDevInfo)(dev, &info), SAR_OK);
    ASSERT_EQ(SKF(DisConnectDev)(dev), SAR_OK);
  }
}

/* The device's SKF calls in the order a session makes them, each taking
 * what the one before gave, up to the first that fails: its code (SAR_OK
 * when none fails). */
ULONG firstFailingCall() {
  using namespace skffixture;
  DEVHANDLE dev = nullptr;
  HAPPLICATION app = nullptr;
  HCONTAINER con = nullptr;
  ULONG rc = SKF(ConnectDev)(s(kDevice), &dev);
  DEVINFO info;
  char list[1024];
  ULONG size = sizeof list;
  ULONG retry = 0;
  std::vector<BYTE> dyn(kDynValueSize), cert(kSignCertSize);
  ULONG certLen = static_cast<ULONG>(cert.size());
  ECCPUBLICKEYBLOB pub;
  ULONG pubLen = sizeof pub;
  if (rc == SAR_OK) rc = SKF(GetDevInfo)(dev, &info);
  if (rc == SAR_OK) rc = SKF(GetDynamicInfo)(dev, const_cast<BYTE *>(kDynKey), sizeof kDynKey, dyn.data());
  if (rc == SAR_OK) rc = SKF(EnumApplication)(dev, list, &size);
  if (rc == SAR_OK) rc = SKF(OpenApplication)(dev, s(kApp), &app);
  if (rc == SAR_OK) rc = SKF(VerifyPIN)(app, kUserPinType, s(kUserPin), &retry);
  if (rc == SAR_OK) rc = SKF(EnumContainer)(app, list, &(size = sizeof list));
  if (rc == SAR_OK) rc = SKF(OpenContainer)(app, s(kContainer), &con);
  if (rc == SAR_OK) rc = SKF(ExportPublicKey)(con, 1, reinterpret_cast<BYTE *>(&pub), &pubLen);
  if (rc == SAR_OK) rc = SKF(ExportCertificate)(con, 1, cert.data(), &certLen);
  if (rc == SAR_OK) rc = SKF(EnumFiles)(app, list, &(size = sizeof list));
  for (const File &f : kFiles) {
    std::vector<BYTE> content(f.size);
    ULONG got = f.size;
    if (rc == SAR_OK) rc = SKF(ReadFile)(app, s(f.name), 0, f.size, content.data(), &got);
  }
  if (con != nullptr) SKF(CloseContainer)(con);
  if (app != nullptr) SKF(CloseApplication)(app);
  if (dev != nullptr) SKF(DisConnectDev)(dev);
  return rc;
}

/* A page past what the connect reads, damaged: the device connects, and the
 * first of its calls that reads the page answers SAR_DB_DAMAGED, never a
 * code that names another fault ("buffer too small" from a list, the
 * database failure of a look-up). Past page 1, the fixture's pages hold
 * the tables, the container's keys and the files' data; page 3 holds
 * sqlite_sequence, which only an insert reads. */
TEST(SkfDamagedDevice, DamageOnAConnectedDeviceAnswersDamaged) {
  const std::string good = fixtureBytes();
  const size_t pages = good.size() / kPage;
  TempDir logs, data;
  configureBoth(logs, data);
  const std::string path = data / dbFile(skffixture::kDevice);
  size_t found = 0;
  for (size_t page = 2; page <= pages; ++page) {
    if (page == 3) continue;
    SCOPED_TRACE("page " + std::to_string(page));
    std::string damaged = good;
    damaged[(page - 1) * kPage + 1000] ^= 0x01;
    writeFile(path, damaged);
    EXPECT_EQ(firstFailingCall(), SAR_DB_DAMAGED);
    EXPECT_EQ(countInLog(logs, "is damaged: a page read from it is not as it was written"), ++found);
  }
  /* The good file again: every call passes, and nothing is called damaged. */
  writeFile(path, good);
  EXPECT_EQ(firstFailingCall(), SAR_OK);
  EXPECT_EQ(countInLog(logs, "is damaged"), found);
}

/* A device of another passphrase (the fixture's file under another name
 * derives another key) verifies no page: it connects as before, its calls
 * fail as the database's failure (never damage, never a list that did not
 * fit), and the log says this build cannot read it. The same holds for the
 * fixture's own device, its application opened and logged in, once its
 * file holds the pages of another key. */
TEST(SkfDamagedDevice, AnotherKeyIsNeverDamaged) {
  using namespace skffixture;
  /* First: making the prepared device sets a data prefix of its own. */
  const std::string other = readFile(PreparedDevice::file());
  TempDir logs, data;
  configureBoth(logs, data);
  writeFile(data / dbFile("Other1"), fixtureBytes());
  DEVHANDLE dev = nullptr;
  HAPPLICATION app = nullptr;
  DEVINFO info;
  char list[1024];
  ULONG size = sizeof list;
  struct Call {
    const char *name;
    std::function<ULONG()> call;
    bool onApplication;
  } calls[] = {
      {"SKF_GetDevInfo", [&] { return SKF(GetDevInfo)(dev, &info); }, false},
      {"SKF_EnumApplication", [&] { return SKF(EnumApplication)(dev, list, &(size = sizeof list)); }, false},
      {"SKF_EnumContainer", [&] { return SKF(EnumContainer)(app, list, &(size = sizeof list)); }, true},
      {"SKF_EnumFiles", [&] { return SKF(EnumFiles)(app, list, &(size = sizeof list)); }, true},
  };
  ASSERT_EQ(SKF(ConnectDev)(s("Other1"), &dev), SAR_OK);
  for (const Call &c : calls) {
    if (c.onApplication) continue;
    EXPECT_EQ(c.call(), SAR_DB_ERR) << c.name << " on a device of another key";
  }
  EXPECT_EQ(SKF(DisConnectDev)(dev), SAR_OK);
  EXPECT_EQ(countInLog(logs, "is not readable by this build"), 1u);
  EXPECT_EQ(readFile(data / dbFile("Other1")), fixtureBytes());

  const std::string path = data / dbFile(kDevice);
  writeFile(path, fixtureBytes());
  ASSERT_EQ(SKF(ConnectDev)(s(kDevice), &dev), SAR_OK);
  ASSERT_EQ(SKF(OpenApplication)(dev, s(kApp), &app), SAR_OK);
  ULONG retry = 0;
  ASSERT_EQ(SKF(VerifyPIN)(app, kUserPinType, s(kUserPin), &retry), SAR_OK);
  for (const Call &c : calls) ASSERT_EQ(c.call(), SAR_OK) << c.name << " before the file changed";
  writeFile(path, other);
  for (const Call &c : calls) EXPECT_EQ(c.call(), SAR_DB_ERR) << c.name << " once the file holds another key's pages";
  EXPECT_EQ(SKF(CloseApplication)(app), SAR_OK);
  EXPECT_EQ(SKF(DisConnectDev)(dev), SAR_OK);
  EXPECT_EQ(readFile(path), other);
  EXPECT_EQ(countInLog(logs, "is damaged"), 0u);
}

TEST(SkfDamagedDevice, MissingFileIsRemovedNotDamaged) {
  TempDir data;
  ASSERT_EQ(configure(SKF_CONFIG_DATA_PREFIX, data.path()), SAR_OK);
  DEVHANDLE dev = nullptr;
  EXPECT_EQ(SKF(ConnectDev)(s(skffixture::kDevice), &dev), SAR_DEVICE_REMOVED);
}

/* Another process holds SQLite's exclusive lock on a damaged file (a write
 * lock on the lock bytes at 1 GiB, as a writer that commits does): the
 * first read is busy, so nothing is judged and the device connects as
 * before. Once the lock goes, the damage is found. */
TEST(SkfDamagedDevice, BusyFileIsNeverDamaged) {
  constexpr off_t kPendingByte = 0x40000000;
  TempDir logs, data;
  configureBoth(logs, data);
  const std::string path = data / dbFile(skffixture::kDevice);
  std::string damaged = fixtureBytes();
  damaged[100] ^= 0x01;
  writeFile(path, damaged);
  {
    HoldingChild writer([&] {
      int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
      struct flock lock {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      lock.l_start = kPendingByte;
      lock.l_len = 512; /* the pending, reserved and shared bytes */
      return fd >= 0 && fcntl(fd, F_SETLK, &lock) == 0;
    });
    ASSERT_TRUE(writer.holding());
    DEVHANDLE dev = nullptr;
    ASSERT_EQ(SKF(ConnectDev)(s(skffixture::kDevice), &dev), SAR_OK);
    DEVINFO info;
    EXPECT_EQ(SKF(GetDevInfo)(dev, &info), SAR_DB_ERR);
    EXPECT_EQ(SKF(DisConnectDev)(dev), SAR_OK);
    EXPECT_EQ(countInLog(logs, "is damaged"), 0u);
    EXPECT_EQ(countInLog(logs, "failed: The database file is locked"), 1u);
  }
  DEVHANDLE dev = nullptr;
  EXPECT_EQ(SKF(ConnectDev)(s(skffixture::kDevice), &dev), SAR_DB_DAMAGED);
  EXPECT_EQ(readFile(path), damaged);
}

/* A damaged file that this process may not read: as root the child drops
 * to an unprivileged user first, since root reads any file. */
TEST(SkfDamagedDevice, UnreadableFileIsNeverDamaged) {
  TempDir data;
  const std::string path = data / dbFile(skffixture::kDevice);
  std::string damaged = fixtureBytes();
  damaged[100] ^= 0x01;
  writeFile(path, damaged);
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
  ASSERT_EQ(chmod(data.path().c_str(), 0711), 0);
  std::optional<ULONG> rc = inChild([&]() -> ULONG {
    if (geteuid() == 0) {
      constexpr uid_t kNobody = 65534;
      if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
          setresuid(kNobody, kNobody, kNobody) != 0)
        return 0xFFFFFFFFu;
    }
    if (access(path.c_str(), R_OK) == 0) return 0xFFFFFFFEu; /* still readable: the row proves nothing */
    if (configure(SKF_CONFIG_DATA_PREFIX, data.path()) != SAR_OK) return 0xFFFFFFFDu;
    DEVHANDLE dev = nullptr;
    return SKF(ConnectDev)(s(skffixture::kDevice), &dev);
  });
  ASSERT_TRUE(rc.has_value());
  ASSERT_NE(*rc, 0xFFFFFFFFu) << "could not drop privileges";
  ASSERT_NE(*rc, 0xFFFFFFFEu) << "the file stayed readable";
  ASSERT_NE(*rc, 0xFFFFFFFDu) << "data prefix";
  /* A file that cannot be opened is refused as it always was. */
  EXPECT_EQ(*rc, SAR_UNKNOWNERR);
  EXPECT_EQ(readFile(path), damaged);
}

/* While this process holds the device open, a connect shares that
 * connection and judges nothing, though the file is damaged beneath it. */
TEST(SkfDamagedDevice, OpenConnectionOfThisProcessIsNeverJudged) {
  TempDir logs, data;
  configureBoth(logs, data);
  const std::string path = data / dbFile(skffixture::kDevice);
  writeFile(path, fixtureBytes());
  DEVHANDLE first = nullptr, second = nullptr;
  ASSERT_EQ(SKF(ConnectDev)(s(skffixture::kDevice), &first), SAR_OK);
  flipByte(path, 100);
  ASSERT_EQ(SKF(ConnectDev)(s(skffixture::kDevice), &second), SAR_OK);
  EXPECT_EQ(SKF(DisConnectDev)(second), SAR_OK);
  EXPECT_EQ(SKF(DisConnectDev)(first), SAR_OK);
  EXPECT_EQ(countInLog(logs, "is damaged"), 0u);
  /* Closed, the file is judged. */
  EXPECT_EQ(SKF(ConnectDev)(s(skffixture::kDevice), &first), SAR_DB_DAMAGED);
}

}  // namespace
