// The on-disk format of a device database, checked with OpenSSL alone: the
// page key and HMAC key derived from the passphrase and the file's salt, the
// HMAC-SM3 of the first and last page, and page 1 decrypted with SM4-CBC into
// a valid SQLite header. The log written meanwhile never holds the passphrase.
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <array>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "skf_module.h"

using namespace skftest;

namespace {

// Page size: page N starts at byte (N - 1) * 4096, and the file length must be a whole multiple of
// it.
constexpr size_t kPage = 4096;
// Salt kept in the clear in the first 16 bytes of page 1.
constexpr size_t kSalt = 16;
constexpr size_t kIv = 16;
constexpr size_t kHmac = 32;
// The last 48 bytes of each page: the IV at offset 4048, then the 32-byte tag at 4064.
constexpr size_t kReserve = kIv + kHmac;

// A missing file gives an empty vector, which the size assertions then reject.
std::vector<unsigned char> readAll(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/* The device passphrase as the format defines it: SM3 of the name, the two
 * halves XORed, as 32 lowercase hex characters. */
std::string passphraseOf(const std::string &name) {
  unsigned char d[32];
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest(name.data(), name.size(), d, &n, EVP_sm3(), nullptr), 1);
  std::string out;
  char hex[3];
  for (int i = 0; i < 16; ++i) {
    // "%02x" keeps the leading zero, so a byte 0x0a gives "0a" and the result is always 32
    // characters long.
    std::snprintf(hex, sizeof hex, "%02x", d[i] ^ d[i + 16]);
    out += hex;
  }
  return out;
}

// Gives a 16-byte key, the SM4 key size. The salt is always the 16 bytes at `salt`.
std::vector<unsigned char> pbkdf2Sm3(const void *pass, size_t passLen, const unsigned char *salt, int iter) {
  std::vector<unsigned char> key(16);
  EXPECT_EQ(PKCS5_PBKDF2_HMAC(static_cast<const char *>(pass), static_cast<int>(passLen), salt, kSalt, iter,
                              EVP_sm3(), 16, key.data()),
            1);
  return key;
}

// Tags the data followed by the page number. Because of the page number, equal bytes at two page
// positions get different tags.
std::vector<unsigned char> hmacSm3(const std::vector<unsigned char> &key, const unsigned char *data, size_t len,
                                   uint32_t pgno) {
  EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(mac);
  char digest[] = "SM3";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
  EXPECT_EQ(EVP_MAC_init(ctx, key.data(), key.size(), params), 1);
  // The page number as 4 little-endian bytes: page 258 gives 02 01 00 00.
  unsigned char le[4] = {static_cast<unsigned char>(pgno), static_cast<unsigned char>(pgno >> 8),
                         static_cast<unsigned char>(pgno >> 16), static_cast<unsigned char>(pgno >> 24)};
  EXPECT_EQ(EVP_MAC_update(ctx, data, len), 1);
  EXPECT_EQ(EVP_MAC_update(ctx, le, 4), 1);
  std::vector<unsigned char> out(32);
  size_t n = out.size();
  EXPECT_EQ(EVP_MAC_final(ctx, out.data(), &n, n), 1);
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return out;
}

/* HMAC over the page's encrypted bytes and IV (page 1 without its salt). */
bool pageHmacOk(const std::vector<unsigned char> &file, uint32_t pgno, const std::vector<unsigned char> &hmacKey) {
  // Precondition: pgno is at least 1 and no larger than the page count. Page 3 starts at 8192.
  const unsigned char *page = file.data() + (pgno - 1) * kPage;
  size_t start = pgno == 1 ? kSalt : 0;
  // Covers everything up to the tag. For page 1 that is bytes 16 to 4063 (4096 - 32 - 16 = 4048
  // bytes); for other pages it is 4064 bytes from the page start.
  auto mac = hmacSm3(hmacKey, page + start, kPage - kHmac - start, pgno);
  return std::equal(mac.begin(), mac.end(), page + kPage - kHmac);
}

class SkfPageFormat : public ::testing::Test {
 protected:
  static constexpr const char *kDev = "Format1";
  // The database is built once and read into file_, and both tests share that snapshot.
  static void SetUpTestSuite() {
    logs_ = std::make_unique<TempDir>();
    data_ = std::make_unique<TempDir>();
    uint32_t verbose = 0;
    // Log level 0; the second test requires the "connecting database" debug records at this level.
    ASSERT_EQ(SKF(Config)(SKF_CONFIG_LOG_LEVEL, &verbose, sizeof verbose), SAR_OK);
    ASSERT_EQ(configure(SKF_CONFIG_LOG_DIR, logs_->path()), SAR_OK);
    ASSERT_EQ(configure(SKF_CONFIG_DATA_PREFIX, data_->path()), SAR_OK);
    ASSERT_EQ(SKF(CreateDev)(const_cast<LPSTR>(kDev)), SAR_OK);
    DEVHANDLE dev = nullptr;
    ASSERT_EQ(SKF(ConnectDev)(const_cast<LPSTR>(kDev), &dev), SAR_OK);
    ASSERT_EQ(SKF(SetLabel)(dev, const_cast<LPSTR>("format")), SAR_OK);
    std::vector<BYTE> value(200, 0x42);
    // Forty one-byte keys (0 to 39) with 200 bytes each make 8000 bytes of values, more than one
    // page holds. So the file has at least two pages, and page 1 and the last page differ.
    for (BYTE k = 0; k < 40; ++k) ASSERT_EQ(SKF(SaveDynamicInfo)(dev, &k, 1, value.data(), 200), SAR_OK);
    ASSERT_EQ(SKF(DisConnectDev)(dev), SAR_OK);
    file_ = readAll(data_->file(dbFile(kDev)));
  }
  static void TearDownTestSuite() {
    data_.reset();
    logs_.reset();
  }
  static inline std::unique_ptr<TempDir> logs_, data_;
  static inline std::vector<unsigned char> file_;
};

TEST_F(SkfPageFormat, PagesCarryHmacSm3UnderTheDerivedKeys) {
  ASSERT_GE(file_.size(), 2 * kPage);
  ASSERT_EQ(file_.size() % kPage, 0u);
  // A plain SQLite file begins with this text; here those bytes are the salt.
  EXPECT_NE(std::string(file_.begin(), file_.begin() + 16), std::string("SQLite format 3\0", 16));

  std::string pass = passphraseOf(kDev);
  // The page key uses the passphrase text, the file's first 16 bytes as salt, and 256000
  // iterations.
  auto pageKey = pbkdf2Sm3(pass.data(), pass.size(), file_.data(), 256000);
  std::array<unsigned char, kSalt> hmacSalt;
  // The HMAC key's salt is each file salt byte XORed with 0x3a. The key is then derived from the
  // page key with 2 iterations.
  for (size_t i = 0; i < kSalt; ++i) hmacSalt[i] = file_[i] ^ 0x3a;
  auto hmacKey = pbkdf2Sm3(pageKey.data(), pageKey.size(), hmacSalt.data(), 2);

  // For example, a 12288-byte file gives last = 3.
  uint32_t last = static_cast<uint32_t>(file_.size() / kPage);
  EXPECT_TRUE(pageHmacOk(file_, 1, hmacKey));
  EXPECT_TRUE(pageHmacOk(file_, last, hmacKey));
  // A key from another passphrase must fail, so a passing check does tell keys apart.
  EXPECT_FALSE(pageHmacOk(file_, 2, pbkdf2Sm3("x", 1, file_.data(), 2)));

  /* Page 1 after the salt decrypts with SM4-CBC into an SQLite header whose
   * page size is 4096 and which reserves 48 bytes per page. */
  const unsigned char *iv = file_.data() + kPage - kReserve;
  // 4096 - 48 - 16 = 4032 bytes, a whole number of 16-byte SM4 blocks. So padding can be off, and
  // the final call adds nothing.
  std::vector<unsigned char> plain(kPage - kReserve - kSalt);
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  int n1 = 0, n2 = 0;
  ASSERT_EQ(EVP_DecryptInit_ex(ctx, EVP_sm4_cbc(), nullptr, pageKey.data(), iv), 1);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  // The ciphertext of page 1 is bytes 16 to 4047, between the salt and the IV.
  ASSERT_EQ(EVP_DecryptUpdate(ctx, plain.data(), &n1, file_.data() + kSalt, static_cast<int>(plain.size())), 1);
  ASSERT_EQ(EVP_DecryptFinal_ex(ctx, plain.data() + n1, &n2), 1);
  EVP_CIPHER_CTX_free(ctx);
  /* Offsets 16 to 23 of a database header. */
  EXPECT_EQ(plain[0], 0x10);
  EXPECT_EQ(plain[1], 0x00);
  EXPECT_EQ(plain[2], 1);
  EXPECT_EQ(plain[3], 1);
  // 48 reserved bytes per page, which is exactly kReserve.
  EXPECT_EQ(plain[4], 48);
  EXPECT_EQ(plain[5], 64);
  EXPECT_EQ(plain[6], 32);
  EXPECT_EQ(plain[7], 32);
}

TEST_F(SkfPageFormat, LogHoldsNoPassphrase) {
  std::string pass = passphraseOf(kDev);
  std::string all;
  for (const auto &entry : std::filesystem::directory_iterator(logs_->path())) {
    auto bytes = readAll(entry.path().string());
    all.append(bytes.begin(), bytes.end());
  }
  // Without any records in the log, the absence checks below would prove nothing.
  EXPECT_NE(all.find("connecting database"), std::string::npos) << "the debug records were written";
  EXPECT_EQ(all.find(pass), std::string::npos);
  // Also rejects the passphrase's first half appearing on its own.
  EXPECT_EQ(all.find(pass.substr(0, 16)), std::string::npos);
}

}  // namespace
