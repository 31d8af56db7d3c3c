// The on-disk format of a device database, checked with OpenSSL alone: the
// page key and HMAC key derived from the passphrase and the file's salt, the
// HMAC-SM3 of the first and last page, and page 1 decrypted with SM4-CBC into
// a valid SQLite header. The log written meanwhile never holds the passphrase.
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <array>
#include <span>
#include <string>

#include "kelvo_test/oracle.h"
#include "prepared_device.h"

using namespace skftest;
using oracle::Bytes;

namespace {

constexpr size_t kPage = 4096;
constexpr size_t kSalt = 16;
constexpr size_t kIv = 16;
constexpr size_t kHmac = 32;
constexpr size_t kReserve = kIv + kHmac;

Bytes readAll(const std::string &path) {
  std::string bytes = kelvo_test::readFile(path);
  return Bytes(bytes.begin(), bytes.end());
}

/* The device passphrase as the format defines it: SM3 of the name, the two
 * halves XORed, as 32 lowercase hex characters. */
std::string passphraseOf(const std::string &name) {
  Bytes d = oracle::sm3(Bytes(name.begin(), name.end()));
  Bytes folded(16);
  for (size_t i = 0; i < folded.size(); ++i) folded[i] = d[i] ^ d[i + 16];
  return oracle::toHex(folded);
}

Bytes pbkdf2Sm3(const void *pass, size_t passLen, const unsigned char *salt, int iter) {
  Bytes key(16);
  EXPECT_EQ(PKCS5_PBKDF2_HMAC(static_cast<const char *>(pass), static_cast<int>(passLen), salt, kSalt, iter, EVP_sm3(),
                              16, key.data()),
            1);
  return key;
}

/* The page HMAC: over the bytes, then the page number as 4 little-endian bytes. */
Bytes pageHmac(const Bytes &key, const unsigned char *data, size_t len, uint32_t pgno) {
  const uint8_t le[4] = {static_cast<uint8_t>(pgno), static_cast<uint8_t>(pgno >> 8), static_cast<uint8_t>(pgno >> 16),
                         static_cast<uint8_t>(pgno >> 24)};
  return oracle::hmacSm3(key, {std::span<const uint8_t>(data, len), le});
}

/* HMAC over the page's encrypted bytes and IV (page 1 without its salt). */
bool pageHmacOk(const Bytes &file, uint32_t pgno, const Bytes &hmacKey) {
  const unsigned char *page = file.data() + (pgno - 1) * kPage;
  size_t start = pgno == 1 ? kSalt : 0;
  auto mac = pageHmac(hmacKey, page + start, kPage - kHmac - start, pgno);
  return std::equal(mac.begin(), mac.end(), page + kPage - kHmac);
}

class SkfPageFormat : public ::testing::Test {
 protected:
  static constexpr const char *kDev = "Format1";
  static void SetUpTestSuite() {
    logs_ = std::make_unique<TempDir>();
    data_ = std::make_unique<TempDir>();
    uint32_t verbose = 0;
    ASSERT_EQ(SKF(Config)(SKF_CONFIG_LOG_LEVEL, &verbose, sizeof verbose), SAR_OK);
    ASSERT_EQ(configure(SKF_CONFIG_LOG_DIR, logs_->path()), SAR_OK);
    ASSERT_EQ(configure(SKF_CONFIG_DATA_PREFIX, data_->path()), SAR_OK);
    ASSERT_EQ(SKF(CreateDev)(const_cast<LPSTR>(kDev)), SAR_OK);
    DEVHANDLE dev = nullptr;
    ASSERT_EQ(SKF(ConnectDev)(const_cast<LPSTR>(kDev), &dev), SAR_OK);
    ASSERT_EQ(SKF(SetLabel)(dev, const_cast<LPSTR>("format")), SAR_OK);
    std::vector<BYTE> value(200, 0x42);
    for (BYTE k = 0; k < 40; ++k) ASSERT_EQ(SKF(SaveDynamicInfo)(dev, &k, 1, value.data(), 200), SAR_OK);
    ASSERT_EQ(SKF(DisConnectDev)(dev), SAR_OK);
    file_ = readAll(*data_ / dbFile(kDev));
  }
  static void TearDownTestSuite() {
    data_.reset();
    logs_.reset();
  }
  static inline std::unique_ptr<TempDir> logs_, data_;
  static inline Bytes file_;
};

TEST_F(SkfPageFormat, PagesCarryHmacSm3UnderTheDerivedKeys) {
  ASSERT_GE(file_.size(), 2 * kPage);
  ASSERT_EQ(file_.size() % kPage, 0u);
  EXPECT_NE(std::string(file_.begin(), file_.begin() + 16), std::string("SQLite format 3\0", 16));

  std::string pass = passphraseOf(kDev);
  auto pageKey = pbkdf2Sm3(pass.data(), pass.size(), file_.data(), 256000);
  std::array<unsigned char, kSalt> hmacSalt;
  for (size_t i = 0; i < kSalt; ++i) hmacSalt[i] = file_[i] ^ 0x3a;
  auto hmacKey = pbkdf2Sm3(pageKey.data(), pageKey.size(), hmacSalt.data(), 2);

  uint32_t last = static_cast<uint32_t>(file_.size() / kPage);
  EXPECT_TRUE(pageHmacOk(file_, 1, hmacKey));
  EXPECT_TRUE(pageHmacOk(file_, last, hmacKey));
  EXPECT_FALSE(pageHmacOk(file_, 2, pbkdf2Sm3("x", 1, file_.data(), 2)));

  /* Page 1 after the salt decrypts with SM4-CBC into an SQLite header whose
   * page size is 4096 and which reserves 48 bytes per page. */
  const unsigned char *iv = file_.data() + kPage - kReserve;
  Bytes plain = oracle::sm4("SM4-CBC", pageKey.data(), iv, 0, false,
                            std::span<const uint8_t>(file_.data() + kSalt, kPage - kReserve - kSalt));
  /* Offsets 16 to 23 of a database header. */
  EXPECT_EQ(plain[0], 0x10);
  EXPECT_EQ(plain[1], 0x00);
  EXPECT_EQ(plain[2], 1);
  EXPECT_EQ(plain[3], 1);
  EXPECT_EQ(plain[4], 48);
  EXPECT_EQ(plain[5], 64);
  EXPECT_EQ(plain[6], 32);
  EXPECT_EQ(plain[7], 32);
}

TEST_F(SkfPageFormat, LogHoldsNoPassphrase) {
  std::string pass = passphraseOf(kDev);
  std::string all;
  for (const auto &entry : std::filesystem::directory_iterator(logs_->path())) {
    all += kelvo_test::readFile(entry.path().string());
  }
  EXPECT_NE(all.find("connecting database"), std::string::npos) << "the debug records were written";
  EXPECT_EQ(all.find(pass), std::string::npos);
  EXPECT_EQ(all.find(pass.substr(0, 16)), std::string::npos);
}

}  // namespace
