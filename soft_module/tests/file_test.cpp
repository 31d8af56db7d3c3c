// Files of an application through the loaded module: creation and the name
// rules, listing, attributes, reading and writing at and past the end, and
// every combination of rights with every login state.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "shared_device.h"

namespace {

using namespace skftest;
using Bytes = std::vector<uint8_t>;

constexpr const char *kAdminPin = "12345678";
constexpr const char *kUserPin = "87654321";
// PIN type passed to VerifyPIN for the administrator PIN. kUser selects the user PIN.
constexpr ULONG kAdmin = 0;
constexpr ULONG kUser = 1;
// Rights values used in every table. Through level(), 0x01 admits only an administrator, 0x10
// admits user and administrator, and 0xFF admits anyone.
constexpr ULONG kRights[] = {0x01, 0x10, 0xFF};

LPSTR s(const char *text) { return const_cast<LPSTR>(text); }

enum Login { kNobody, kUserLogin, kAdminLogin };
// The level a login state reaches; rights allow an action when >= level.
ULONG level(Login l) { return l == kAdminLogin ? 0x01 : l == kUserLogin ? 0x10 : 0xFF; }

// All tests share one device, connected once per suite by sharedDevice(). Each test gets its
// isolation from fresh applications made by create() rather than from a fresh device.
class FileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dev_ = sharedDevice(); }

  // Application names come from uniqueName with a "Files" stem. create() needs a name that is new
  // on the shared device each time.
  static std::string freshName() { return uniqueName("Files"); }

  // Makes an application with both PINs, 5 retries each, and the given create rights, which decide
  // who may create and delete files. Failure is only an EXPECT, so a null app can reach the
  // caller.
  static HAPPLICATION create(ULONG createRights = 0xFF) {
    HAPPLICATION app = nullptr;
    EXPECT_EQ(SKF(CreateApplication)(dev_, s(freshName().c_str()), s(kAdminPin), 5, s(kUserPin), 5, createRights, &app),
              SAR_OK);
    return app;
  }

  // The login state carries over between calls. For that reason kNobody explicitly clears it, and
  // every loop step sets the state itself instead of relying on the previous step. The retry count
  // output is ignored.
  static void login(HAPPLICATION app, Login l) {
    ULONG retry = 0;
    if (l == kNobody)
      ASSERT_EQ(SKF(ClearSecureState)(app), SAR_OK);
    else
      ASSERT_EQ(
          SKF(VerifyPIN)(app, l == kAdminLogin ? kAdmin : kUser, s(l == kAdminLogin ? kAdminPin : kUserPin), &retry),
          SAR_OK);
  }

  // The buffer is 8 bytes longer than length and pre-filled with 0xEE, so a write past length
  // shows as a changed out[length]. On an expected failure it returns an empty vector without
  // checks. Otherwise the result is trimmed to got bytes.
  static Bytes read(HAPPLICATION app, const char *name, ULONG offset, ULONG length, ULONG expect = SAR_OK) {
    Bytes out(length + 8, 0xEE);
    ULONG got = 0;
    EXPECT_EQ(SKF(ReadFile)(app, s(name), offset, length, out.data(), &got), expect);
    if (expect != SAR_OK) return {};
    EXPECT_LE(got, length);
    EXPECT_EQ(out[length], 0xEE) << "wrote past the length";
    out.resize(got);
    return out;
  }

  static DEVHANDLE dev_;
};

DEVHANDLE FileTest::dev_ = nullptr;

// Checks the creation rules. A size of 0, read rights 0x02, write rights 0x00 and a null name are
// parameter errors. Names of 0 or 32 characters are length errors, while 31 is accepted. A tab is
// refused, but spaces, an apostrophe and a dot are accepted. A repeated name already exists.
TEST_F(FileTest, CreateRules) {
  HAPPLICATION app = create();
  EXPECT_EQ(SKF(CreateFile)(app, s("f"), 0, 0xFF, 0xFF), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF(CreateFile)(app, s("f"), 16, 0x02, 0xFF), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF(CreateFile)(app, s("f"), 16, 0xFF, 0x00), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF(CreateFile)(app, nullptr, 16, 0xFF, 0xFF), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF(CreateFile)(app, s(""), 16, 0xFF, 0xFF), SAR_NAMELENERR);
  EXPECT_EQ(SKF(CreateFile)(app, s(std::string(32, 'n').c_str()), 16, 0xFF, 0xFF), SAR_NAMELENERR);
  EXPECT_EQ(SKF(CreateFile)(app, s("tab\there"), 16, 0xFF, 0xFF), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF(CreateFile)(app, s(std::string(31, 'n').c_str()), 16, 0xFF, 0xFF), SAR_OK);
  EXPECT_EQ(SKF(CreateFile)(app, s("it's a file.bin"), 16, 0xFF, 0xFF), SAR_OK);
  EXPECT_EQ(SKF(CreateFile)(app, s("it's a file.bin"), 16, 0xFF, 0xFF), SAR_FILE_ALREADY_EXIST);
  // Passing the device handle where an application is expected is a handle error.
  EXPECT_EQ(SKF(CreateFile)(dev_, s("f"), 16, 0xFF, 0xFF), SAR_INVALIDHANDLEERR);
}

// Creating and deleting succeed exactly when createRights >= level(l), otherwise the result is
// SAR_FILEERR. Example: rights 0x10 with no login gives 0x10 >= 0xFF, which is false, so both are
// refused. With a user login, 0x10 >= 0x10 holds, so both succeed.
TEST_F(FileTest, CreateAndDeleteNeedTheCreateRights) {
  for (ULONG createRights : kRights) {
    HAPPLICATION app = create(createRights);
    for (Login l : {kNobody, kUserLogin, kAdminLogin}) {
      login(app, l);
      // Gives "c0", "c1" or "c2", one name per login state, so a permitted create never collides
      // with an earlier one in the same application.
      std::string name = 'c' + std::to_string(l);
      ULONG expect = createRights >= level(l) ? SAR_OK : SAR_FILEERR;
      EXPECT_EQ(SKF(CreateFile)(app, s(name.c_str()), 8, 0xFF, 0xFF), expect)
          << "create rights " << createRights << " login " << l;
      // Deleting follows the same rule (a missing file is no error).
      EXPECT_EQ(SKF(DeleteFile)(app, s("missing")), expect) << "create rights " << createRights << " login " << l;
    }
  }
}

// Builds one application per read and write rights pair, nine in all. create() keeps create rights
// at 0xFF, so the file can be made before any login.
TEST_F(FileTest, ReadAndWriteRightsTable) {
  for (ULONG readRights : kRights) {
    for (ULONG writeRights : kRights) {
      HAPPLICATION app = create();
      ASSERT_EQ(SKF(CreateFile)(app, s("r"), 4, readRights, writeRights), SAR_OK);
      for (Login l : {kNobody, kUserLogin, kAdminLogin}) {
        login(app, l);
        // An administrator skips the file's rights altogether.
        bool mayRead = l == kAdminLogin || readRights >= level(l);
        // Example: read rights 0x01 and write rights 0x10 with a user login. 0x01 >= 0x10 fails,
        // giving SAR_READFILEERR. 0x10 >= 0x10 passes, so the write succeeds.
        bool mayWrite = l == kAdminLogin || writeRights >= level(l);
        BYTE data[4] = {1, 2, 3, 4};
        BYTE out[4];
        ULONG got = 0;
        EXPECT_EQ(SKF(ReadFile)(app, s("r"), 0, 4, out, &got), mayRead ? SAR_OK : SAR_READFILEERR)
            << "read " << readRights << " write " << writeRights << " login " << l;
        EXPECT_EQ(SKF(WriteFile)(app, s("r"), 0, data, 4), mayWrite ? SAR_OK : SAR_WRITEFILEERR)
            << "read " << readRights << " write " << writeRights << " login " << l;
      }
    }
  }
}

TEST_F(FileTest, ReadsAndWritesAtTheEnd) {
  HAPPLICATION app = create();
  ASSERT_EQ(SKF(CreateFile)(app, s("blk"), 512, 0xFF, 0xFF), SAR_OK);
  EXPECT_EQ(read(app, "blk", 0, 512), Bytes(512, 0));
  // The read is clipped at the end: 500 + 100 runs past 512, so only 512 - 500 = 12 bytes come
  // back.
  EXPECT_EQ(read(app, "blk", 500, 100).size(), 12u);
  // An offset exactly at the end reads 0 bytes and succeeds. Only an offset past the end, such as
  // 513, fails.
  EXPECT_EQ(read(app, "blk", 512, 10).size(), 0u);
  // An offset beyond the end fails, and says so in the length as well.
  BYTE out[16];
  ULONG got = 0;
  EXPECT_EQ(SKF(ReadFile)(app, s("blk"), 513, 10, out, &got), SAR_INVALIDPARAMERR);
  EXPECT_EQ(got, 0xFFFFFFFFu);
  // Length 0 reads nothing and succeeds.
  got = 7;
  EXPECT_EQ(SKF(ReadFile)(app, s("blk"), 0, 0, out, &got), SAR_OK);
  EXPECT_EQ(got, 0u);

  Bytes data(16);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0xA0 + i);
  // A write past the end is refused whole and leaves the file unchanged.
  EXPECT_EQ(SKF(WriteFile)(app, s("blk"), 500, data.data(), 16), SAR_INVALIDPARAMERR);
  // Bytes 496..511 are still zero, so the refused write at 500, which would have reached 516,
  // changed nothing.
  EXPECT_EQ(read(app, "blk", 496, 16), Bytes(16, 0));
  // 511 + 2 = 513 passes the end by one byte and is refused. 511 + 1 = 512 fits exactly.
  EXPECT_EQ(SKF(WriteFile)(app, s("blk"), 511, data.data(), 2), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF(WriteFile)(app, s("blk"), 511, data.data(), 1), SAR_OK);
  // Writes 15 bytes at 496..510, so byte 511 keeps data[0] from the one-byte write before. The
  // checks below confirm both parts.
  EXPECT_EQ(SKF(WriteFile)(app, s("blk"), 496, data.data(), 15), SAR_OK);
  Bytes tail = read(app, "blk", 496, 16);
  EXPECT_EQ(Bytes(tail.begin(), tail.begin() + 15), Bytes(data.begin(), data.begin() + 15));
  EXPECT_EQ(tail[15], data[0]);
  // A zero-length write with a valid pointer succeeds, while a null pointer with length 4 is
  // refused.
  EXPECT_EQ(SKF(WriteFile)(app, s("blk"), 0, data.data(), 0), SAR_OK);
  EXPECT_EQ(SKF(WriteFile)(app, s("blk"), 0, nullptr, 4), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF(ReadFile)(app, s("blk"), 0, 4, nullptr, &got), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF(ReadFile)(app, s("blk"), 0, 4, out, nullptr), SAR_INVALIDPARAMERR);
}

TEST_F(FileTest, LargeFileRoundTrip) {
  HAPPLICATION app = create();
  // 64 KiB plus 3 is odd, so the size is not a multiple of any power-of-two page or block.
  const ULONG size = 64 * 1024 + 3;
  ASSERT_EQ(SKF(CreateFile)(app, s("big"), size, 0xFF, 0xFF), SAR_OK);
  Bytes data(size);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
  ASSERT_EQ(SKF(WriteFile)(app, s("big"), 0, data.data(), size), SAR_OK);
  EXPECT_EQ(read(app, "big", 0, size), data);
}

// EnumFiles, GetFileInfo and DeleteFile need a login, and missing files give SAR_FAIL.
TEST_F(FileTest, EnumInfoAndDelete) {
  HAPPLICATION app = create();
  char list[64];
  ULONG size = sizeof list;
  EXPECT_EQ(SKF(EnumFiles)(app, list, &size), SAR_FAIL);  // no login
  login(app, kUserLogin);
  EXPECT_EQ(SKF(EnumFiles)(app, nullptr, &size), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF(EnumFiles)(app, list, nullptr), SAR_INVALIDPARAMERR);
  size = sizeof list;
  ASSERT_EQ(SKF(EnumFiles)(app, list, &size), SAR_OK);
  // An empty list is just the final NUL pair: size 2.
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(0, std::memcmp(list, "\0\0", 2));

  ASSERT_EQ(SKF(CreateFile)(app, s("a"), 3, 0x10, 0xFF), SAR_OK);
  ASSERT_EQ(SKF(CreateFile)(app, s("bb"), 5, 0xFF, 0x01), SAR_OK);
  size = sizeof list;
  ASSERT_EQ(SKF(EnumFiles)(app, list, &size), SAR_OK);
  EXPECT_EQ(size, 6u);
  // Each name is NUL-terminated and a final NUL follows: "a\0" + "bb\0" + "\0" is 6 bytes, so a
  // size of 5 is one short.
  EXPECT_EQ(0, std::memcmp(list, "a\0bb\0\0", 6));
  size = 5;
  EXPECT_EQ(SKF(EnumFiles)(app, list, &size), SAR_BUFFER_TOO_SMALL);

  FILEATTRIBUTE attr{};
  ASSERT_EQ(SKF(GetFileInfo)(app, s("bb"), &attr), SAR_OK);
  EXPECT_STREQ(reinterpret_cast<const char *>(attr.FileName), "bb");
  EXPECT_EQ(attr.FileSize, 5u);
  EXPECT_EQ(attr.ReadRights, 0xFFu);
  EXPECT_EQ(attr.WriteRights, 0x01u);
  EXPECT_EQ(SKF(GetFileInfo)(app, s("missing"), &attr), SAR_FAIL);
  EXPECT_EQ(SKF(GetFileInfo)(app, s("bb"), nullptr), SAR_INVALIDPARAMERR);
  BYTE out[4];
  ULONG got = 0;
  EXPECT_EQ(SKF(ReadFile)(app, s("missing"), 0, 4, out, &got), SAR_FAIL);
  EXPECT_EQ(SKF(WriteFile)(app, s("missing"), 0, out, 4), SAR_FAIL);

  ASSERT_EQ(SKF(DeleteFile)(app, s("a")), SAR_OK);
  // Deleting an absent file succeeds, as with "missing" in CreateAndDeleteNeedTheCreateRights.
  EXPECT_EQ(SKF(DeleteFile)(app, s("a")), SAR_OK);
  size = sizeof list;
  ASSERT_EQ(SKF(EnumFiles)(app, list, &size), SAR_OK);
  EXPECT_EQ(0, std::memcmp(list, "bb\0\0", 4));
  login(app, kNobody);
  // After the login is cleared, GetFileInfo fails even on an existing file, matching EnumFiles
  // before any login.
  EXPECT_EQ(SKF(GetFileInfo)(app, s("bb"), &attr), SAR_FAIL);
}

}  // namespace
