// A device database damaged on disk never yields altered file contents: for
// one flipped byte in any page, reading a file back either fails or returns
// exactly what was written.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "prepared_device.h"

namespace {

using namespace skftest;
using Bytes = std::vector<uint8_t>;

LPSTR s(const char *text) { return const_cast<LPSTR>(text); }

Bytes slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void spill(const std::string &path, const Bytes &bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(SkfFileIntegrity, DamagedPageIsAFailureNeverOtherData) {
  constexpr size_t kPage = 4096;
  TempDir prefix;
  PreparedDevice::copyTo(prefix);
  const std::string db = prefix / dbFile(PreparedDevice::kName);

  Bytes data(65536);
  std::mt19937 rng(7);
  for (auto &b : data) b = static_cast<uint8_t>(rng());

  DEVHANDLE dev = nullptr;
  ASSERT_EQ(SKF(ConnectDev)(s(PreparedDevice::kName), &dev), SAR_OK);
  HAPPLICATION app = nullptr;
  ASSERT_EQ(SKF(CreateApplication)(dev, s("Integrity"), s("12345678"), 5, s("87654321"), 5, 0xFF, &app), SAR_OK);
  ASSERT_EQ(SKF(CreateFile)(app, s("data"), static_cast<ULONG>(data.size()), 0xFF, 0xFF), SAR_OK);
  ASSERT_EQ(SKF(WriteFile)(app, s("data"), 0, data.data(), static_cast<ULONG>(data.size())), SAR_OK);
  ASSERT_EQ(SKF(DisConnectDev)(dev), SAR_OK);

  const Bytes pristine = slurp(db);
  ASSERT_EQ(pristine.size() % kPage, 0u);
  const size_t pages = pristine.size() / kPage;
  ASSERT_GT(pages, data.size() / kPage);

  size_t refused = 0, readFailures = 0;
  // Page 1 holds the key salt: damage there is a wrong key, tested elsewhere.
  for (size_t page = 2; page <= pages; ++page) {
    SCOPED_TRACE(page);
    Bytes damaged = pristine;
    damaged[(page - 1) * kPage + kPage / 2] ^= 0x01;
    spill(db, damaged);

    // The connect reads the schema's and sysparam's pages: damage there is
    // answered by the connect itself.
    ULONG connected = SKF(ConnectDev)(s(PreparedDevice::kName), &dev);
    if (connected == SAR_DB_DAMAGED) {
      ++refused;
      continue;
    }
    ASSERT_EQ(connected, SAR_OK);
    Bytes out(data.size(), 0);
    ULONG got = 0;
    ULONG rc = SKF(OpenApplication)(dev, s("Integrity"), &app);
    if (rc == SAR_OK) {
      rc = SKF(ReadFile)(app, s("data"), 0, static_cast<ULONG>(out.size()), out.data(), &got);
      if (rc == SAR_OK) {
        ASSERT_EQ(got, data.size());
        ASSERT_EQ(out, data) << "damaged data read back as success";
      } else if (rc == SAR_DB_DAMAGED && got == 0xFFFFFFFFu) {
        ++readFailures;  // the read itself failed, and says so in both outputs
      }
    }
    refused += rc != SAR_OK;
    SKF(DisConnectDev)(dev);
  }
  EXPECT_GT(refused, 0u);
  EXPECT_GT(readFailures, 0u) << "no damaged page of the file's data was refused by the read itself";
}

}  // namespace
