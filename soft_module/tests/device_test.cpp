// Devices through the loaded module: name rules, listing with small
// capacities, creating and connecting (incomplete devices, files at a
// device's name that are no device database, and the temporaries of
// stopped creations included), the information record, labels, dynamic
// information and shared connections.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "prepared_device.h"

using namespace skftest;

namespace {

// Casts away const so that string literals can be passed where the SKF entry points declare a
// non-const LPSTR.
LPSTR s(const char *text) { return const_cast<LPSTR>(text); }

// Plants a file under the data prefix, empty unless content is given, so that the module finds it
// when it scans for or opens a device.
void touch(const std::string &path, const std::string &content = "") { kelvo_test::writeFile(path, content); }

// Every malformed name gets the same code from GetDevState, CreateDev and ConnectDev. None of
// those calls may leave anything under the prefix, which the last line checks.
TEST(SkfDeviceNames, RuleAppliesToEveryEntryPoint) {
  TempDir prefix;
  // The fresh, empty prefix is what the final is_empty check relies on.
  ASSERT_EQ(configure(SKF_CONFIG_DATA_PREFIX, prefix.path()), SAR_OK);
  struct Case {
    const char *name;
    ULONG code;
  } cases[] = {
      {"", SAR_INVALIDPARAMERR},
      {"a/b", SAR_INVALIDPARAMERR},
      {"a b", SAR_INVALIDPARAMERR},
      {"x-y", SAR_INVALIDPARAMERR},
      {"..", SAR_INVALIDPARAMERR},
      {"abcdefghijklmnopqrstuvwxyz012345", SAR_NAMELENERR}, /* 32 characters */
      {"abcdefghijklmnopqrstuvwxyz0123456789", SAR_NAMELENERR},
  };
  for (const Case &c : cases) {
    // The 7 is never a valid answer, so a value of 0 afterwards proves that GetDevState wrote it.
    ULONG state = 7;
    DEVHANDLE dev = nullptr;
    EXPECT_EQ(SKF(GetDevState)(s(c.name), &state), c.code) << c.name;
    EXPECT_EQ(SKF(CreateDev)(s(c.name)), c.code) << c.name;
    EXPECT_EQ(SKF(ConnectDev)(s(c.name), &dev), c.code) << c.name;
  }
  // 31 characters is the longest name accepted; one more gives SAR_NAMELENERR. An accepted name
  // with no database reports state 0, meaning absent.
  ULONG state = 7;
  EXPECT_EQ(SKF(GetDevState)(s("abcdefghijklmnopqrstuvwxyz01234"), &state), SAR_OK); /* 31 characters */
  EXPECT_EQ(state, 0u);
  // A null name or a null output pointer is refused as a parameter error before any name check.
  EXPECT_EQ(SKF(GetDevState)(nullptr, &state), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF(GetDevState)(s("A1"), nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF(CreateDev)(nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF(ConnectDev)(s("A1"), nullptr), SAR_INVALIDPARAMERR);
  EXPECT_TRUE(std::filesystem::is_empty(prefix.path()));
}

// With no device present the list is an empty multi-string, just the two terminating NULs. A size
// of 2 is needed and reported.
TEST(SkfDeviceList, EmptyPrefixListsTwoNuls) {
  TempDir prefix;
  ASSERT_EQ(configure(SKF_CONFIG_DATA_PREFIX, prefix.path()), SAR_OK);
  ULONG size = 0;
  // A null buffer asks only for the needed size in `size`.
  ASSERT_EQ(SKF(EnumDev)(1, nullptr, &size), SAR_OK);
  EXPECT_EQ(size, 2u);
  struct Case {
    ULONG cap;
    ULONG code;
  } cases[] = {{0, SAR_BUFFER_TOO_SMALL}, {1, SAR_BUFFER_TOO_SMALL}, {2, SAR_OK}, {64, SAR_OK}};
  for (const Case &c : cases) {
    // The buffer is prefilled with 'x' so that writes can be seen. On success, comparing three
    // bytes shows that only the two NULs were written, even with a capacity of 64.
    char list[4] = {'x', 'x', 'x', 'x'};
    size = c.cap;
    EXPECT_EQ(SKF(EnumDev)(1, list, &size), c.code) << c.cap;
    if (c.code == SAR_OK) {
      EXPECT_EQ(size, 2u);
      EXPECT_EQ(std::memcmp(list, "\0\0x", 3), 0);
    } else {
      EXPECT_EQ(list[0], 'x') << "nothing written past a capacity of " << c.cap;
    }
  }
  // A null size pointer is refused even though the buffer is null too.
  EXPECT_EQ(SKF(EnumDev)(1, nullptr, nullptr), SAR_INVALIDPARAMERR);
}

TEST(SkfDeviceList, OnlyWellFormedDeviceFilesAreListed) {
  TempDir prefix;
  ASSERT_EQ(configure(SKF_CONFIG_DATA_PREFIX, prefix.path()), SAR_OK);
  for (const char *f : {"skfscm_A1.db", "skfscm_.db", "skfscm_b.c.db", "other.db", "skfscm_x-y.db", "skfscm_Q.db.bak"})
    touch(prefix / f);
  ULONG size = 0;
  ASSERT_EQ(SKF(EnumDev)(1, nullptr, &size), SAR_OK);
  // 4 bytes is "A1", its NUL and the list's closing NUL. A capacity of 3 is one short.
  EXPECT_EQ(size, 4u);
  char list[8];
  size = 3;
  EXPECT_EQ(SKF(EnumDev)(1, list, &size), SAR_BUFFER_TOO_SMALL);
  size = 4;
  ASSERT_EQ(SKF(EnumDev)(1, list, &size), SAR_OK);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(std::memcmp(list, "A1\0\0", 4), 0);
}

TEST(SkfDeviceFiles, ExistingMissingAndPlainFiles) {
  TempDir prefix;
  PreparedDevice::copyTo(prefix);
  // The size is kept so that the refused CreateDev can be shown not to have rewritten the existing
  // database.
  auto before = std::filesystem::file_size(prefix / dbFile(PreparedDevice::kName));
  EXPECT_EQ(SKF(CreateDev)(s(PreparedDevice::kName)), SAR_DEVICE_EXISTS);
  EXPECT_EQ(std::filesystem::file_size(prefix / dbFile(PreparedDevice::kName)), before);

  ULONG state = 0;
  ASSERT_EQ(SKF(GetDevState)(s(PreparedDevice::kName), &state), SAR_OK);
  // State 1 is reported for a device whose database is present.
  EXPECT_EQ(state, 1u);

  DEVHANDLE dev = nullptr;
  // A name with no file behind it answers SAR_DEVICE_REMOVED.
  EXPECT_EQ(SKF(ConnectDev)(s("Missing1"), &dev), SAR_DEVICE_REMOVED);
  // The standard 16-byte SQLite header plus 4080 zero bytes makes a 4096-byte file. It looks like
  // an unencrypted SQLite database, so it is no device database.
  std::string header("SQLite format 3\0", 16);
  touch(prefix / dbFile("Plain1"), header + std::string(4080, '\0'));
  EXPECT_EQ(SKF(ConnectDev)(s("Plain1"), &dev), SAR_UNKNOWNERR);
}

/* What is at `path`, for telling that a connect left it as it was: its
 * kind and its link's target, its entries or its content. */
std::string entryAt(const std::string &path) {
  struct stat st {};
  // lstat does not follow links, so a link is described by its own target text. That works even
  // for a dangling or self-referring link.
  if (lstat(path.c_str(), &st) != 0) return "nothing";
  if (S_ISLNK(st.st_mode)) return "link to " + std::filesystem::read_symlink(path).string();
  if (S_ISDIR(st.st_mode))
    return "directory of " + std::to_string(std::distance(std::filesystem::directory_iterator(path), {}));
  // A FIFO is only named, never read, because opening one for reading would block without a
  // writer.
  if (S_ISFIFO(st.st_mode)) return "fifo";
  return "file " + kelvo_test::readFile(path);
}

/* A file at a device's name that is no device database: the connect
 * refuses it with the code it always had (never damaged nor incomplete,
 * which would make the SAF SDK move or refill it), writes a record that
 * names it, says what it is and what a person does, and leaves it as it
 * was. A link to a device is followed. */
TEST(SkfDeviceFiles, NoDeviceDatabaseIsNamedAndLeftAsItWas) {
  TempDir logs, prefix;
  /* First: making the prepared device sets a data prefix of its own. */
  std::filesystem::create_directory(prefix / "store");
  // The real device sits in a "store" subdirectory so that the last case can reach it through a
  // relative link.
  std::filesystem::copy_file(PreparedDevice::file(), prefix / ("store/" + dbFile(PreparedDevice::kName)));
  ASSERT_EQ(configure(SKF_CONFIG_LOG_DIR, logs.path()), SAR_OK);
  ASSERT_EQ(configure(SKF_CONFIG_DATA_PREFIX, prefix.path()), SAR_OK);
  struct Case {
    const char *device;
    // Each maker returns 0 or -1 like the POSIX calls it wraps, so errno explains a failure.
    std::function<int(const std::string &path)> make;
    const char *what; /* null: a device */
    ULONG code;
  } cases[] = {
      {"Plain1",
       [](const std::string &path) {
         touch(path, std::string("SQLite format 3\0", 16) + std::string(4080, '\0'));
         return 0;
       },
       "a plain SQLite database", SAR_UNKNOWNERR},
      {"Folder1", [](const std::string &path) { return mkdir(path.c_str(), 0700); }, "a directory", SAR_DB_ERR},
      {"Dangling1", [&](const std::string &path) { return symlink((prefix / dbFile("Gone1")).c_str(), path.c_str()); },
       "a symbolic link to nothing", SAR_UNKNOWNERR},
      {"Loop1", [](const std::string &path) { return symlink(path.c_str(), path.c_str()); },
       "a symbolic link to nothing", SAR_UNKNOWNERR},
      {"Fifo1", [](const std::string &path) { return mkfifo(path.c_str(), 0600); }, "a special file", SAR_DB_ERR},
      {PreparedDevice::kName,
       [](const std::string &path) {
         // A relative link target is resolved against the link's own directory, so this points at
         // prefix/store/… and the connect follows it to a whole device.
         return symlink(("store/" + dbFile(PreparedDevice::kName)).c_str(), path.c_str());
       },
       nullptr, SAR_OK},
  };
  const std::string log = logs / "kelvo_skf_sdk.log";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.device);
    const std::string path = prefix / dbFile(c.device);
    ASSERT_EQ(c.make(path), 0) << std::strerror(errno);
    // The entry is snapshotted before the connect so that any move, replacement or write by the
    // module shows up as a difference.
    const std::string before = entryAt(path);
    DEVHANDLE dev = nullptr;
    EXPECT_EQ(SKF(ConnectDev)(s(c.device), &dev), c.code);
    // Only the device case gets a handle; releasing it keeps later cases from sharing an open
    // connection.
    if (dev != nullptr) {
      EXPECT_EQ(SKF(DisConnectDev)(dev), SAR_OK);
    }
    EXPECT_EQ(entryAt(path), before);
    // The log grows across cases, but each record names its own path, so earlier records cannot
    // match. For the device case, `what` is null and the record must be absent.
    const std::string record = "device database " + path + " is " + (c.what ? c.what : "") +
                               ", no device database. It stays where it is; moving it away starts a new device";
    EXPECT_EQ(kelvo_test::readFile(log).find(record) != std::string::npos, c.what != nullptr)
        << kelvo_test::readFile(log);
  }
  // No case, including the symbolic links, may be judged damaged.
  EXPECT_EQ(kelvo_test::readFile(log).find("is damaged"), std::string::npos);
}

/* Devices that a creation of an older build left incomplete (the committed
 * fixtures) answer a code of their own at the connect, and stay as they
 * are; a whole device connects. */
TEST(SkfDeviceFiles, IncompleteDevicesAreToldApart) {
  TempDir prefix;
  PreparedDevice::copyTo(prefix);
  struct Case {
    const char *device;
    ULONG code;
  } cases[] = {{"NoSysparam", SAR_DB_INCOMPLETE}, {"NoSerial", SAR_DB_INCOMPLETE}, {PreparedDevice::kName, SAR_OK}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.device);
    const std::string path = prefix / dbFile(c.device);
    // Only the fixtures are copied; copying over the prepared device's existing file would fail.
    if (c.code != SAR_OK) std::filesystem::copy_file(std::string(KELVO_SKF_FIXTURES) + "/" + dbFile(c.device), path);
    const std::string bytes = kelvo_test::readFile(path);
    DEVHANDLE dev = nullptr;
    EXPECT_EQ(SKF(ConnectDev)(s(c.device), &dev), c.code);
    if (dev != nullptr) {
      EXPECT_EQ(SKF(DisConnectDev)(dev), SAR_OK);
    }
    // A byte-for-byte comparison shows that the refused connect neither repaired nor removed the
    // incomplete database.
    EXPECT_EQ(kelvo_test::readFile(path), bytes);
  }
}

/* SQLCipher's own records on a file it cannot read (another key, a damaged
 * first page) go to the module's log, and nothing to standard error. */
TEST(SkfDeviceFiles, SqlcipherRecordsGoToTheModulesLog) {
  TempDir logs, prefix;
  ASSERT_EQ(configure(SKF_CONFIG_LOG_DIR, logs.path()), SAR_OK);
  PreparedDevice::copyTo(prefix);
  // Foreign1 holds the prepared device's bytes under a different device name, so the module opens
  // it as another device would.
  std::filesystem::copy_file(PreparedDevice::file(), prefix / dbFile("Foreign1"));
  std::string damaged = kelvo_test::readFile(PreparedDevice::file());
  // Flipping the lowest bit of byte 100 damages page 1 of the database. The bytes and the name are
  // unchanged otherwise, so this is read as damage.
  damaged[100] = static_cast<char>(damaged[100] ^ 0x01);
  touch(prefix / dbFile(PreparedDevice::kName), damaged);

  const std::string errors = logs / "stderr.txt";
  // Flushing first keeps output buffered before the redirect out of the captured file.
  fflush(stderr);
  // The real standard error is saved so that it can be restored before any assertion reports.
  int saved = dup(2);
  int fd = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(saved, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(dup2(fd, 2), 2);
  // After dup2, descriptor 2 refers to the capture file, so this extra descriptor is no longer
  // needed.
  close(fd);
  DEVHANDLE dev = nullptr;
  // Its code is not checked; only where its records go matters here.
  SKF(ConnectDev)(s("Foreign1"), &dev); /* connected as before; its statements fail */
  if (dev != nullptr) SKF(DisConnectDev)(dev);
  dev = nullptr;
  ULONG damage = SKF(ConnectDev)(s(PreparedDevice::kName), &dev);
  if (dev != nullptr) SKF(DisConnectDev)(dev);
  // Flushing before restoring makes anything written during the connects land in the capture file,
  // which must stay empty.
  fflush(stderr);
  dup2(saved, 2);
  close(saved);

  EXPECT_EQ(damage, SAR_DB_DAMAGED);
  EXPECT_EQ(kelvo_test::readFile(errors), "");
  const std::string log = kelvo_test::readFile(logs / "kelvo_skf_sdk.log");
  // The SQLCipher record about page 1 must appear in the module's own log instead.
  EXPECT_NE(log.find("ERROR CORE sqlcipher_page_cipher: hmac check failed for pgno=1"), std::string::npos) << log;
}

/* A creation removes the temporaries (each with its journal) that stopped
 * creations left, but never one that its maker still locks, nor a file
 * that is no temporary; its own temporary is gone once the device is made. */
TEST(SkfDeviceCreation, LeftoverTemporariesGoUnlessLocked) {
  TempDir prefix;
  ASSERT_EQ(configure(SKF_CONFIG_DATA_PREFIX, prefix.path()), SAR_OK);
  // Each name is a dot, skfscm_, a device name, .creating- and six characters. The exclusive lock
  // on `held` stands for a creation still running.
  const std::string stale = ".skfscm_Old1.creating-a1b2c3", held = ".skfscm_Old2.creating-d4e5f6";
  // Each of these breaks the shape: a seven-character suffix, a missing leading dot, or a journal
  // whose temporary does not exist. All must survive.
  const std::vector<std::string> others = {".skfscm_Old3.creating-a1b2c3d", "skfscm_Old4.creating-a1b2c3",
                                           ".skfscm_Old5.creating-a1b2c3-journal"};
  for (const std::string &name : {stale, stale + "-journal", held}) touch(prefix / name, "x");
  for (const std::string &name : others) touch(prefix / name, "x");
  const std::string heldPath = prefix / held;
  int fd = open(heldPath.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The lock is held across CreateDev and released only afterwards.
  ASSERT_EQ(flock(fd, LOCK_EX), 0);

  ASSERT_EQ(SKF(CreateDev)(s("New1")), SAR_OK);
  close(fd);
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(prefix.path())) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  // What should remain is the untouched files, the locked temporary and the new database. No
  // temporary of New1's own creation is left.
  std::vector<std::string> expected = others;
  expected.push_back(held);
  expected.push_back(dbFile("New1"));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  DEVHANDLE dev = nullptr;
  // Connecting shows that the new database was left whole, not half-made.
  ASSERT_EQ(SKF(ConnectDev)(s("New1"), &dev), SAR_OK);
  EXPECT_EQ(SKF(DisConnectDev)(dev), SAR_OK);
}

/* One connection serves the information, label and dynamic-information cases. */
class SkfConnected : public ::testing::Test {
 protected:
  // One TempDir and one connection are shared by every test in the suite. Labels and dynamic
  // information written by one test stay visible to later ones.
  static void SetUpTestSuite() {
    prefix_ = std::make_unique<TempDir>();
    PreparedDevice::copyTo(*prefix_);
    ASSERT_EQ(SKF(ConnectDev)(s(PreparedDevice::kName), &dev_), SAR_OK);
  }
  static void TearDownTestSuite() {
    // The handle is released before the directory is deleted, so the connection is not left open
    // on a removed file.
    EXPECT_EQ(SKF(DisConnectDev)(dev_), SAR_OK);
    prefix_.reset();
  }
  static inline std::unique_ptr<TempDir> prefix_;
  static inline DEVHANDLE dev_ = nullptr;
};

TEST_F(SkfConnected, InformationRecordAndLabel) {
  DEVINFO info;
  // The 0xEE fill makes every checked field, including the reserved bytes, prove that GetDevInfo
  // wrote it.
  std::memset(&info, 0xEE, sizeof info);
  ASSERT_EQ(SKF(GetDevInfo)(dev_, &info), SAR_OK);
  EXPECT_EQ(info.Version.major, 1);
  EXPECT_EQ(info.Version.minor, 0);
  EXPECT_STREQ(reinterpret_cast<char *>(info.Manufacturer), "kelvo");
  EXPECT_STREQ(reinterpret_cast<char *>(info.Issuer), "kelvo");
  EXPECT_STREQ(reinterpret_cast<char *>(info.SerialNumber), PreparedDevice::kName);
  // The prepared device has no label, and no earlier test in this suite sets one.
  EXPECT_EQ(info.Label[0], 0);
  EXPECT_EQ(info.FirmwareVersion.major, 4);
  EXPECT_EQ(ULONG{info.AlgSymCap}, 0x401u);
  EXPECT_EQ(ULONG{info.AlgAsymCap}, 0x20100u);
  EXPECT_EQ(ULONG{info.AlgHashCap}, 1u);
  EXPECT_EQ(ULONG{info.DevAuthAlgId}, 0x401u);
  EXPECT_EQ(ULONG{info.TotalSpace}, 0xFFFFFFFFu);
  EXPECT_EQ(ULONG{info.FreeSpace}, 0xFFFFFFFFu);
  // The record's size is pinned at 294 bytes, so a change in its layout fails the build.
  static_assert(sizeof(DEVINFO) == 294);
  EXPECT_EQ(std::vector<BYTE>(info.Reserved, info.Reserved + 64), std::vector<BYTE>(64, 0));
  EXPECT_EQ(SKF(GetDevInfo)(dev_, nullptr), SAR_INVALIDPARAMERR);

  ASSERT_EQ(SKF(SetLabel)(dev_, s("lab")), SAR_OK);
  ASSERT_EQ(SKF(GetDevInfo)(dev_, &info), SAR_OK);
  // Four bytes are compared so that the terminating NUL is checked as well.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(info.Label), 4), std::string("lab\0", 4));
  std::string full(32, 'L');
  // A 32-character label fills Label exactly with no room for a NUL, so exactly 32 bytes are
  // compared.
  ASSERT_EQ(SKF(SetLabel)(dev_, full.data()), SAR_OK);
  ASSERT_EQ(SKF(GetDevInfo)(dev_, &info), SAR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(info.Label), 32), full);
  std::string tooLong(33, 'L');
  // 33 characters and the empty label are both out of range.
  EXPECT_EQ(SKF(SetLabel)(dev_, tooLong.data()), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF(SetLabel)(dev_, s("")), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF(SetLabel)(nullptr, nullptr), SAR_INVALIDPARAMERR); /* the label is checked first */
  // With a valid label, a null handle gives a handle error.
  EXPECT_EQ(SKF(SetLabel)(nullptr, s("x")), SAR_INVALIDHANDLEERR);
}

TEST_F(SkfConnected, DynamicInformationUpTo256Bytes) {
  BYTE key[] = {0xAB};
  std::vector<BYTE> data(256);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>(i);
  // 256 bytes is the largest value accepted; 257 is refused below.
  ASSERT_EQ(SKF(SaveDynamicInfo)(dev_, key, 1, data.data(), 256), SAR_OK);
  std::vector<BYTE> out(256);
  ASSERT_EQ(SKF(GetDynamicInfo)(dev_, key, 1, out.data()), SAR_OK);
  EXPECT_EQ(out, data);

  BYTE second[3] = {9, 8, 7};
  ASSERT_EQ(SKF(SaveDynamicInfo)(dev_, key, 1, second, 3), SAR_OK); /* replaces */
  ASSERT_EQ(SKF(GetDynamicInfo)(dev_, key, 1, out.data()), SAR_OK);
  // GetDynamicInfo reports no length, so only the first 3 bytes of the replacement are compared.
  EXPECT_EQ(std::vector<BYTE>(out.begin(), out.begin() + 3), std::vector<BYTE>(second, second + 3));

  std::vector<BYTE> big(257, 1);
  EXPECT_EQ(SKF(SaveDynamicInfo)(dev_, key, 1, big.data(), 257), SAR_INVALIDPARAMERR);
  BYTE other[] = {0xAB, 0x00};
  // Keys match on every byte and on their length, so {0xAB, 0x00} does not find {0xAB}.
  EXPECT_EQ(SKF(GetDynamicInfo)(dev_, other, 2, out.data()), SAR_FAIL);

  std::vector<BYTE> longKey(256, 1);
  // A key may be 1 to 255 bytes long.
  EXPECT_EQ(SKF(SaveDynamicInfo)(dev_, longKey.data(), 256, second, 3), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF(SaveDynamicInfo)(dev_, longKey.data(), 255, second, 3), SAR_OK);
  EXPECT_EQ(SKF(SaveDynamicInfo)(dev_, nullptr, 1, second, 3), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF(SaveDynamicInfo)(dev_, key, 0, second, 3), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF(SaveDynamicInfo)(dev_, key, 1, nullptr, 3), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF(SaveDynamicInfo)(dev_, key, 1, second, 0), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF(GetDynamicInfo)(dev_, key, 1, nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF(SaveDynamicInfo)(nullptr, key, 1, second, 3), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF(GetDynamicInfo)(nullptr, key, 1, out.data()), SAR_INVALIDHANDLEERR);
}

TEST_F(SkfConnected, RandomBytesAndInertFunctions) {
  std::vector<BYTE> a(64), b(64);
  ASSERT_EQ(SKF(GenRandom)(dev_, a.data(), 64), SAR_OK);
  ASSERT_EQ(SKF(GenRandom)(dev_, b.data(), 64), SAR_OK);
  // Two independent 64-byte draws are equal with a chance of 2^-512, so equality would mean a
  // repeated output.
  EXPECT_NE(a, b);
  EXPECT_EQ(SKF(GenRandom)(dev_, a.data(), 0), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF(GenRandom)(dev_, nullptr, 4), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF(GenRandom)(nullptr, a.data(), 4), SAR_INVALIDHANDLEERR);

  EXPECT_EQ(SKF(LockDev)(dev_, 0), SAR_NOTSUPPORTYETERR);
  EXPECT_EQ(SKF(UnlockDev)(dev_), SAR_NOTSUPPORTYETERR);
  EXPECT_EQ(SKF(Transmit)(dev_, nullptr, 0, nullptr, nullptr), SAR_NOTSUPPORTYETERR);
  EXPECT_EQ(SKF(WaitForDevEvent)(nullptr, nullptr, nullptr), SAR_NOTSUPPORTYETERR);
  EXPECT_EQ(SKF(CancelWaitForDevEvent)(), SAR_NOTSUPPORTYETERR);
  // Device authentication and changing its key both succeed even with a null buffer and a length
  // of 0.
  EXPECT_EQ(SKF(DevAuth)(dev_, nullptr, 0), SAR_OK);
  EXPECT_EQ(SKF(ChangeDevAuthKey)(dev_, nullptr, 0), SAR_OK);
}

TEST_F(SkfConnected, HandleOfAnotherKindIsInvalid) {
  HANDLE hash = nullptr;
  ECCPUBLICKEYBLOB pub{};
  // The hash handle comes from the same device, but device functions must still reject it by kind.
  ASSERT_EQ(SKF(DigestInit)(dev_, SGD_SM3, &pub, nullptr, 0, &hash), SAR_OK);
  DEVINFO info;
  EXPECT_EQ(SKF(GetDevInfo)(hash, &info), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF(DisConnectDev)(hash), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF(CloseHandle)(hash), SAR_OK);
  // The second close finds the handle already gone.
  EXPECT_EQ(SKF(CloseHandle)(hash), SAR_INVALIDHANDLEERR);
}

TEST(SkfDeviceSharing, ConnectTwiceDisconnectOnce) {
  TempDir prefix;
  PreparedDevice::copyTo(prefix);
  DEVHANDLE a = nullptr, b = nullptr;
  ASSERT_EQ(SKF(ConnectDev)(s(PreparedDevice::kName), &a), SAR_OK);
  ASSERT_EQ(SKF(ConnectDev)(s(PreparedDevice::kName), &b), SAR_OK);
  // Each connect returns its own handle, but both share the device's state: a label set through a
  // is read through b.
  EXPECT_NE(a, b);
  ASSERT_EQ(SKF(SetLabel)(a, s("shared")), SAR_OK);
  DEVINFO info;
  ASSERT_EQ(SKF(GetDevInfo)(b, &info), SAR_OK);
  EXPECT_STREQ(reinterpret_cast<char *>(info.Label), "shared");

  /* The connection stays open for the handle that is left. */
  ASSERT_EQ(SKF(DisConnectDev)(a), SAR_OK);
  // A disconnected handle is dead at once, even though its device stays connected through b.
  EXPECT_EQ(SKF(GetDevInfo)(a, &info), SAR_INVALIDHANDLEERR);
  ASSERT_EQ(SKF(GetDevInfo)(b, &info), SAR_OK);
  EXPECT_STREQ(reinterpret_cast<char *>(info.SerialNumber), PreparedDevice::kName);
  ASSERT_EQ(SKF(DisConnectDev)(b), SAR_OK);
  EXPECT_EQ(SKF(GetDevInfo)(b, &info), SAR_INVALIDHANDLEERR);
  // Disconnecting twice is refused rather than closing anything again.
  EXPECT_EQ(SKF(DisConnectDev)(b), SAR_INVALIDHANDLEERR);

  /* And it can be connected again afterwards. */
  ASSERT_EQ(SKF(ConnectDev)(s(PreparedDevice::kName), &a), SAR_OK);
  ASSERT_EQ(SKF(GetDevInfo)(a, &info), SAR_OK);
  // The label was stored in the database, so it survives a full disconnect and a reconnect.
  EXPECT_STREQ(reinterpret_cast<char *>(info.Label), "shared");
  ASSERT_EQ(SKF(DisConnectDev)(a), SAR_OK);
}

/* Descriptors of this process open on the file at `path`. */
int openDescriptors(const std::filesystem::path &path) {
  int n = 0;
  // Each entry under /proc/self/fd is a link to the file that descriptor has open.
  for (const auto &fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // The error code lets entries that cannot be read be skipped without throwing; on error the
    // returned path is empty and does not match.
    if (std::filesystem::read_symlink(fd.path(), ec) == path && !ec) ++n;
  }
  return n;
}

/* However its handles are closed (SKF_CloseHandle accepts device handles
 * too), the device's connection stays open while one is left and closes
 * with the last. */
TEST(SkfDeviceSharing, ConnectionClosesWithTheLastHandle) {
  TempDir prefix;
  PreparedDevice::copyTo(prefix);
  // The path is made canonical so that it compares equal to the resolved targets under
  // /proc/self/fd.
  const auto file = std::filesystem::canonical(prefix / dbFile(PreparedDevice::kName));
  enum Close { kDisconnect, kCloseHandle };
  struct Case {
    const char *name;
    std::vector<Close> closes; /* one connect per entry, closed in this order */
  } cases[] = {
      {"closed", {kCloseHandle}},
      {"closed, then disconnected", {kCloseHandle, kDisconnect}},
      {"disconnected, then closed", {kDisconnect, kCloseHandle}},
      {"closed twice", {kCloseHandle, kCloseHandle}},
  };
  for (const Case &c : cases) {
    std::vector<DEVHANDLE> handles(c.closes.size());
    // The file is reused across cases; each case starts with no descriptor open, as checked at the
    // end of the previous case.
    for (DEVHANDLE &h : handles) ASSERT_EQ(SKF(ConnectDev)(s(PreparedDevice::kName), &h), SAR_OK) << c.name;
    // An open connection holds at least one descriptor on the database file.
    ASSERT_GT(openDescriptors(file), 0) << c.name;
    for (size_t i = 0; i < handles.size(); ++i) {
      ULONG rc = c.closes[i] == kDisconnect ? SKF(DisConnectDev)(handles[i]) : SKF(CloseHandle)(handles[i]);
      EXPECT_EQ(rc, SAR_OK) << c.name;
      if (i + 1 < handles.size()) {
        DEVINFO info;
        // Until the last close, the handle connected last still answers, so the connection remains
        // open.
        EXPECT_EQ(SKF(GetDevInfo)(handles.back(), &info), SAR_OK) << c.name << ": the handle left still works";
      }
    }
    // Once the last handle is closed by either call, no descriptor on the file may remain.
    EXPECT_EQ(openDescriptors(file), 0) << c.name << ": the connection outlived its last handle";
  }
}

}  // namespace
