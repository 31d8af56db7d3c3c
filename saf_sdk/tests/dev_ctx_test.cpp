// The device context against a soft device the test fills itself with
// OpenSSL (scm_device.h), white-box: connecting, opening, the key-service
// address in "config", the fill-key slices, a corrupt fill-key head, the
// clean-ups and the dynamic-information record. One device for the whole
// program (each device open costs a PBKDF2 run).
#include <openssl/crypto.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "core/saf_error.h"
#include "kelvo_test/temp_dir.h"
#include "mox/common/util/dl.h"
#include "saf_test.h"
#include "scm_device.h"
#include "tool/active_ctx.h"
#include "tool/config.h"
#include "tool/dev_ctx.h"
#include "tool/dyn_info.h"
#include "tool/fill_key_file.h"
#include "tool/scm.h"
#include "tool/skf_binding.h"
#include "tool/store.h"

namespace {

using saftest::Bytes;

// The PIN the filled applications are made with. openApp and VerifyPIN use it, and any other
// 8-digit PIN is refused.
constexpr char kPin[] = "40962753";
constexpr char kQuantumApp[] = "QuantumAppX";
// Fill-key capacity in bytes. The last whole 16-byte slice therefore starts at 4080.
constexpr uint32_t kCapacity = 4096;

// The code a step left, 0 when it succeeded.
uint32_t codeOf(bool ok) { return ok ? 0 : Saf_lastError(); }

// One temporary data directory, library handle, device and opened context serve every test. A test
// that rewrites a device file restores it at the end, because the tests that follow read the same
// device.
class DevCtxTest : public ::testing::Test {
 protected:
  // The order matters: the config and store come first, then the library's data prefix is pointed
  // at the same directory, and only then are the device and context made.
  static void SetUpTestSuite() {
    dir_ = std::make_unique<kelvo_test::TempDir>();
    saf_cfg = {};
    saf_cfg.spm_type = kSpmSoftModule;
    saf_cfg.autoChooseSPM = 1;
    std::snprintf(saf_cfg.data_prefix, sizeof saf_cfg.data_prefix, "%s", dir_->path().c_str());
    ASSERT_TRUE(Store_open(saf_cfg.data_prefix));
    dl_ = openDl(kScmLibraryName, nullptr);
    ASSERT_NE(dl_, nullptr);
    const std::string &prefix = dir_->path();
    ASSERT_EQ(SKF_CALL(dl_, Config, SKF_CONFIG_DATA_PREFIX, prefix.c_str(), static_cast<ULONG>(prefix.size())), SAR_OK);

    saftest::ScmDeviceSpec spec;
    spec.capacity = kCapacity;
    spec.config = "https://127.0.0.1:8443/kms";
    device_ = saftest::makeFilledDevice(spec, &dev_);
    // A second application with the same filling but another name, so that reading "config" can be
    // checked under a second application name.
    saftest::ScmDeviceSpec quantum = spec;
    quantum.app = kQuantumApp;
    saftest::addFilledApp(dev_, quantum);

    ctx_ = {};
    // On failure the last error is printed in hex.
    ASSERT_TRUE(openFully(&ctx_)) << std::hex << Saf_lastError();
  }

  static void TearDownTestSuite() {
    cleanCtx(&ctx_);
    SKF_CALL(dl_, DisConnectDev, dev_);
    closeDl(dl_);
    device_.reset();
    Store_forget();
    saf_cfg = {};
    dir_.reset();
  }

  // A context of the test's device with application, container and ka
  // open, as a login leaves it.
  static bool openFully(DevCtx *ctx) {
    // The chain stops at the first step that fails and leaves that step's code for codeOf.
    if (!enumDev(ctx, dl_) || !connectDev(ctx) || !openApp(ctx, "DaxKmsApp", kPin) || !openCon(ctx) ||
        !initFkInfo(ctx)) {
      return false;
    }
    EccKaBlob blob;
    if (!readEccKa(ctx, &blob)) return false;
    // The key-agreement blob read from the fill-key file is imported as an SM4-ECB session key,
    // and its handle is stored in ctx->ka.
    ULONG rc = SKF_CALL(dl_, ImportSessionKey, ctx->con, SGD_SM4_ECB, blob.bytes, kFkKaBlobSize, &ctx->ka);
    // Saf_fail(rc) is evaluated only when the import failed, and its result is then returned.
    return rc == SAR_OK || Saf_fail(rc);
  }

  // Rewrites the application's "config" with `text` (the rest zero).
  static void writeConfig(HAPPLICATION app, const std::string &text) {
    Bytes bytes(512, 0);
    // Text longer than 512 bytes is cut. Shorter text leaves zeros behind it, so old content is
    // overwritten and the text stays NUL-terminated.
    std::memcpy(bytes.data(), text.data(), std::min<size_t>(text.size(), bytes.size()));
    ASSERT_EQ(SKF_CALL(dl_, WriteFile, app, const_cast<char *>("config"), 0, bytes.data(), 512), SAR_OK);
  }

  // Rewrites the u32 at `offset` of the fill-key file's head.
  static void writeHeadWord(uint32_t offset, uint32_t value) {
    uint8_t bytes[4];
    // The word is copied in host byte order.
    std::memcpy(bytes, &value, 4);
    ASSERT_EQ(SKF_CALL(dl_, WriteFile, ctx_.app, const_cast<char *>(kFkFileName), offset, bytes, 4), SAR_OK);
  }
  // The word at offset 236 is the one the refusal test varies. It writes 17, 0 and the maximum
  // there and then puts back 16.
  static void writeCipherLen(uint32_t value) { writeHeadWord(236, value); }

  static std::unique_ptr<kelvo_test::TempDir> dir_;
  static void *dl_;
  static DEVHANDLE dev_;
  static std::optional<saftest::ScmDevice> device_;
  static DevCtx ctx_;
};

// Static members, set once in SetUpTestSuite and released in TearDownTestSuite.
std::unique_ptr<kelvo_test::TempDir> DevCtxTest::dir_;
void *DevCtxTest::dl_;
DEVHANDLE DevCtxTest::dev_;
std::optional<saftest::ScmDevice> DevCtxTest::device_;
DevCtx DevCtxTest::ctx_;

TEST_F(DevCtxTest, OpeningFillsTheContext) {
  EXPECT_STREQ(ctx_.name, device_->name.c_str());
  EXPECT_STREQ(ctx_.serial, device_->name.c_str());  // the soft device's serial is its name
  EXPECT_STREQ(ctx_.appName, "DaxKmsApp");
  EXPECT_EQ(ctx_.total, static_cast<int32_t>(kCapacity));
  // Only the scheme, host and port of the "config" text are kept; its path is dropped.
  EXPECT_STREQ(ctx_.serverUrl, "https://127.0.0.1:8443");
  EXPECT_EQ(ctx_.count, 1u);
  EXPECT_NE(ctx_.ka, nullptr);
}

TEST_F(DevCtxTest, FillKeySlices) {
  // Slice bounds traced: 4080 + 16 ends exactly at 4096 and passes, while a start at 4096 is
  // refused. 0xFFFFFFF0 + 16 would wrap a 32-bit sum to 0 and is still refused. 272 is one block
  // past the 256-byte buffer, 24 is not a multiple of 16, and 0 is empty; all three give
  // SAF_ERR_FAIL.
  struct Case {
    uint32_t sn;
    uint32_t length;
    uint32_t code;
  } cases[] = {
      {0, 16, 0},
      {80, 256, 0},
      {kCapacity - 16, 16, 0},
      {kCapacity, 16, SAF_ERR_FILL_KEY_SLICE},
      {0xFFFFFFF0u, 16, SAF_ERR_FILL_KEY_SLICE},
      {0, 272, SAF_ERR_FAIL},
      {0, 24, SAF_ERR_FAIL},
      {0, 0, SAF_ERR_FAIL},
      // 8 bytes are left at the end: the unpadded decryption refuses them.
      {kCapacity - 8, 16, SAR_DECRYPTPADERR},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "sn " << c.sn << " length " << c.length);
    uint8_t out[256] = {};
    // codeOf turns the boolean result into 0 or the last error, so each case compares one number.
    ASSERT_EQ(codeOf(expFk(&ctx_, c.sn, c.length, out)), c.code);
    if (c.code == 0) {
      // A good slice must equal the device's plain fill key at the same offset.
      EXPECT_EQ(Bytes(out, out + c.length), Bytes(device_->f.begin() + c.sn, device_->f.begin() + c.sn + c.length));
    }
  }
}

TEST_F(DevCtxTest, HeadWithAnotherCipherLengthIsRefused) {
  // Any cipher length other than 16 must make both the slice and the key-agreement read fail with
  // the slice error.
  for (uint32_t length : {17u, 0u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(length);
    writeCipherLen(length);
    // The copy re-reads the rewritten head and leaves ctx_ with the head it read at opening.
    DevCtx ctx = ctx_;
    ASSERT_TRUE(readFkHead(&ctx));  // as the next opening of the application reads it
    uint8_t out[16];
    EccKaBlob blob;
    EXPECT_EQ(codeOf(expFk(&ctx, 0, 16, out)), SAF_ERR_FILL_KEY_SLICE);
    EXPECT_EQ(codeOf(readEccKa(&ctx, &blob)), SAF_ERR_FILL_KEY_SLICE);
  }
  // Puts back 16 for the later tests. The final expFk shows ctx_ still works.
  writeCipherLen(16);
  uint8_t out[16];
  EXPECT_TRUE(expFk(&ctx_, 0, 16, out));
}

TEST_F(DevCtxTest, TheHeadIsReadWhenTheApplicationOpens) {
  // The device's head says 2048 bytes from now on (only a fill rewrites a
  // head, and a fill opens the application again).
  writeHeadWord(8, 2048);
  uint8_t out[16];
  // The open context goes on with the head it read: its slices up to 4096.
  EXPECT_TRUE(expFk(&ctx_, kCapacity - 16, 16, out));

  DevCtx opened = {};
  ASSERT_TRUE(enumDev(&opened, dl_) && connectDev(&opened) && openApp(&opened, "DaxKmsApp", kPin));
  EXPECT_TRUE(opened.headRead);
  EXPECT_EQ(opened.head.capacity, 2048u);
  DevCtx unread = ctx_;  // a context without a head reads it at each use
  unread.headRead = false;
  DevCtx reread = ctx_;
  ASSERT_TRUE(readFkHead(&reread));
  EXPECT_EQ(reread.total, 2048);
  for (DevCtx *ctx : {&opened, &unread, &reread}) {
    // All three contexts now end the fill key at 2048, so a slice starting there is refused.
    EXPECT_EQ(codeOf(expFk(ctx, 2048, 16, out)), SAF_ERR_FILL_KEY_SLICE);
  }
  EXPECT_TRUE(expFk(&reread, 2048 - 16, 16, out));
  clearAuth(&opened);
  EXPECT_FALSE(opened.headRead);  // the head goes with the application
  cleanCtx(&opened);
  // Puts back the capacity the other tests expect.
  writeHeadWord(8, kCapacity);
}

TEST_F(DevCtxTest, KeyServiceAddressFromConfig) {
  HAPPLICATION quantum = nullptr;
  ULONG retry = 0;
  // The second application is opened and its PIN verified here, so that its "config" can be
  // written.
  ASSERT_EQ(SKF_CALL(dl_, OpenApplication, dev_, const_cast<char *>(kQuantumApp), &quantum), SAR_OK);
  ASSERT_EQ(SKF_CALL(dl_, VerifyPIN, quantum, 1, const_cast<char *>(kPin), &retry), SAR_OK);
  struct Case {
    const char *app;
    std::string text;
    uint32_t code;
    std::string address;
  } cases[] = {
      {"DaxKmsApp", "https://h:1/x/y", 0, "https://h:1"},
      {"DaxKmsApp", "https://h:1", 0, "https://h:1"},
      {"DaxKmsApp", "h:1", 0, "https://h:1"},
      {kQuantumApp, "https://h:1/x", 0, "https://https://h:1/x"},
      {"DaxKmsApp", std::string(255, 'a'), SAF_ERR_BUFFER_TOO_SMALL, ""},
      {"DaxKmsApp", "https://" + std::string(240, 'h') + "/path", 0, "https://" + std::string(240, 'h')},
      {"DaxKmsApp", "", SAF_ERR_FAIL, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.app + (" " + c.text));
    HAPPLICATION app = std::strcmp(c.app, kQuantumApp) == 0 ? quantum : ctx_.app;
    writeConfig(app, c.text);
    // Pre-filled so that each expected empty string shows readChargeServ cleared the buffer even
    // when it failed.
    char out[256] = "left over";
    ASSERT_EQ(codeOf(readChargeServ(dl_, app, c.app, out, sizeof out)), c.code);
    EXPECT_EQ(std::string(out), c.address);
  }
  // Restores the key-service address the suite started with.
  writeConfig(ctx_.app, "https://127.0.0.1:8443/kms");
  SKF_CALL(dl_, CloseApplication, quantum);
}

TEST_F(DevCtxTest, WrongPinLeavesTheApplicationClosed) {
  DevCtx ctx = {};
  ASSERT_TRUE(enumDev(&ctx, dl_));
  ASSERT_TRUE(connectDev(&ctx));
  EXPECT_EQ(codeOf(openApp(&ctx, "DaxKmsApp", "12345678")), SAR_PIN_INCORRECT);
  // A wrong PIN must not leave a half-open application handle in the context.
  EXPECT_EQ(ctx.app, nullptr);
  EXPECT_TRUE(openApp(&ctx, "DaxKmsApp", kPin));
  EXPECT_NE(ctx.app, nullptr);
  cleanCtx(&ctx);
}

TEST_F(DevCtxTest, CleanUps) {
  DevCtx empty = {};
  empty.count = 5;
  cleanCtx(&empty);
  EXPECT_EQ(empty.count, 5u);  // nothing to close: not even the generation moves

  DevCtx ctx = {};
  ASSERT_TRUE(openFully(&ctx));
  DEVHANDLE dev = ctx.dev;
  clearAuth(&ctx);
  EXPECT_EQ(ctx.app, nullptr);
  EXPECT_EQ(ctx.con, nullptr);
  EXPECT_EQ(ctx.ka, nullptr);
  EXPECT_STREQ(ctx.appName, "");
  EXPECT_STREQ(ctx.pin, "");
  EXPECT_STREQ(ctx.serverUrl, "");
  EXPECT_EQ(ctx.total, 0);
  EXPECT_EQ(ctx.dev, dev);  // the device stays connected
  DEVINFO info = {};
  EXPECT_EQ(SKF_CALL(dl_, GetDevInfo, ctx.dev, &info), SAR_OK);

  // cleanCtx zeroes every field but moves the generation count up by one. The memcmp against a
  // zeroed context with count + 1 checks exactly that.
  uint64_t count = ctx.count;
  cleanCtx(&ctx);
  DevCtx zero = {};
  zero.count = count + 1;
  EXPECT_EQ(std::memcmp(&ctx, &zero, sizeof ctx), 0);
  // The shared connection of the program's own context is untouched.
  uint8_t out[16];
  EXPECT_TRUE(expFk(&ctx_, 0, 16, out));
}

TEST_F(DevCtxTest, SoftModuleContextIsCopiedWhole) {
  // getCtx hands back a copy, so editing it leaves Scm_ctx untouched until setCtx.
  DevCtx copy = getCtx();
  std::snprintf(copy.serverUrl, sizeof copy.serverUrl, "https://copy");
  EXPECT_STREQ(Scm_ctx()->serverUrl, "");
  ASSERT_TRUE(setCtx(&copy));
  EXPECT_STREQ(getCtx().serverUrl, "https://copy");
  *Scm_ctx() = {};
}

TEST_F(DevCtxTest, DynamicInfoRecord) {
  uint8_t key[kDynInfoKeyLen];
  // The key is the last 8 characters of the device name, so a 7-character name gives no key.
  EXPECT_FALSE(DynamicInfo_key("1234567", key));
  ASSERT_TRUE(DynamicInfo_key(device_->name.c_str(), key));
  EXPECT_EQ(std::string(reinterpret_cast<char *>(key), 8), device_->name.substr(device_->name.size() - 8));

  // A stored record is a length byte followed by text. The read copies n bytes, fills with zeros
  // where the stored bytes run out, and terminates the text at n.
  struct Case {
    const char *name;
    Bytes stored;
    uint8_t n;
    std::string text;  // the n bytes read back
  } cases[] = {
      {"short text", {5, 'h', 'e', 'l', 'l', 'o'}, 5, "hello"},
      {"empty record", {0}, 0, ""},
      {"length byte past the stored bytes", {200, 'a', 'b'}, 200, std::string("ab") + std::string(198, '\0')},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes stored = c.stored;
    ASSERT_EQ(SKF_CALL(dl_, SaveDynamicInfo, dev_, key, 8, stored.data(), static_cast<ULONG>(stored.size())), SAR_OK);
    DynamicInfoRecord record;
    ASSERT_TRUE(DynamicInfo_read(dl_, dev_, key, &record));
    EXPECT_EQ(record.n, c.n);
    EXPECT_EQ(std::string(record.text, record.n), c.text);
    EXPECT_EQ(record.text[record.n], '\0');
  }

  // A full 255-byte record must go through save and read unchanged.
  DynamicInfoRecord full = {};
  full.n = 255;
  std::memset(full.text, 'z', 255);
  ASSERT_TRUE(DynamicInfo_save(dl_, dev_, key, &full));
  DynamicInfoRecord back;
  ASSERT_TRUE(DynamicInfo_read(dl_, dev_, key, &back));
  EXPECT_EQ(back.n, 255);
  EXPECT_EQ(std::string(back.text), std::string(255, 'z'));

  const uint8_t other[kDynInfoKeyLen] = {'n', 'o', 'n', 'e', 'h', 'e', 'r', 'e'};
  // A key that was never written makes the read fail with SAR_FAIL.
  EXPECT_EQ(codeOf(DynamicInfo_read(dl_, dev_, other, &back)), SAR_FAIL);
}

TEST_F(DevCtxTest, DeviceAuthentication) {
  EXPECT_EQ(codeOf(authDev(&ctx_)), SAF_ERR_NOT_SUPPORTED);  // no key set
  // dev_auth_key is global, so it is cleared again once the check is done.
  std::snprintf(dev_auth_key, sizeof dev_auth_key, "0123456789abcdef");
  EXPECT_TRUE(authDev(&ctx_));
  dev_auth_key[0] = '\0';
}

}  // namespace
