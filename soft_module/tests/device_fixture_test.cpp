// The committed device database (fixtures/, made by an earlier build of the
// module) opens with this build and reads back everything that was written
// into it: device parameters, the application and its PIN counts, the
// container's key pair and certificate, the files. It is never judged
// damaged. Tests work on a copy; the committed file is never opened.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device_fixture.h"
#include "kelvo_test/oracle.h"
#include "prepared_device.h"
#include "sm2_blobs.h"

namespace {

using namespace skftest;
using namespace skffixture;
using kelvo_test::readFile;

LPSTR s(const char *text) { return const_cast<LPSTR>(text); }

std::string fixturePath(const std::string &name) { return std::string(KELVO_SKF_FIXTURES) + "/" + name; }

std::vector<std::string> names(const char *list) {
  std::vector<std::string> out;
  for (const char *p = list; *p != '\0'; p += std::strlen(p) + 1) out.emplace_back(p);
  return out;
}

TEST(SkfDeviceFixture, EarlierBuildsDeviceReadsBackUnchanged) {
  const std::string committed = readFile(fixturePath(dbFile(kDevice)));
  ASSERT_FALSE(committed.empty());
  TempDir logs, data;
  ASSERT_EQ(configure(SKF_CONFIG_LOG_DIR, logs.path()), SAR_OK);
  ASSERT_EQ(configure(SKF_CONFIG_DATA_PREFIX, data.path()), SAR_OK);
  kelvo_test::writeFile(data / dbFile(kDevice), committed);

  DEVHANDLE dev = nullptr;
  ASSERT_EQ(SKF(ConnectDev)(s(kDevice), &dev), SAR_OK);
  DEVINFO info{};
  ASSERT_EQ(SKF(GetDevInfo)(dev, &info), SAR_OK);
  EXPECT_STREQ(reinterpret_cast<char *>(info.SerialNumber), kDevice);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(info.Label), std::strlen(kLabel) + 1),
            std::string(kLabel, std::strlen(kLabel) + 1));
  std::vector<BYTE> dyn(256);
  ASSERT_EQ(SKF(GetDynamicInfo)(dev, const_cast<BYTE *>(kDynKey), sizeof kDynKey, dyn.data()), SAR_OK);
  dyn.resize(kDynValueSize);
  EXPECT_EQ(dyn, pattern(kDynValueSize, kDynSeed));

  char list[256];
  ULONG size = sizeof list;
  ASSERT_EQ(SKF(EnumApplication)(dev, list, &size), SAR_OK);
  EXPECT_EQ(names(list), std::vector<std::string>{kApp});
  HAPPLICATION app = nullptr;
  ASSERT_EQ(SKF(OpenApplication)(dev, s(kApp), &app), SAR_OK);
  /* The administrator's login shows both roles' counts, the user's
   * failure before a right user PIN clears it. */
  ULONG retry = 0;
  ASSERT_EQ(SKF(VerifyPIN)(app, kAdminPinType, s(kAdminPin), &retry), SAR_OK);
  ULONG max = 0, remain = 0;
  BOOL isDefault = 1;
  ASSERT_EQ(SKF(GetPINInfo)(app, kUserPinType, &max, &remain, &isDefault), SAR_OK);
  EXPECT_EQ(max, kUserRetry);
  EXPECT_EQ(remain, kUserRetry - kUserFailures);
  EXPECT_EQ(isDefault, 0);
  ASSERT_EQ(SKF(GetPINInfo)(app, kAdminPinType, &max, &remain, &isDefault), SAR_OK);
  EXPECT_EQ(max, kAdminRetry);
  EXPECT_EQ(remain, kAdminRetry);
  ASSERT_EQ(SKF(VerifyPIN)(app, kUserPinType, s(kUserPin), &retry), SAR_OK);

  size = sizeof list;
  ASSERT_EQ(SKF(EnumContainer)(app, list, &size), SAR_OK);
  EXPECT_EQ(names(list), std::vector<std::string>{kContainer});
  HCONTAINER con = nullptr;
  ASSERT_EQ(SKF(OpenContainer)(app, s(kContainer), &con), SAR_OK);
  ULONG type = 0;
  ASSERT_EQ(SKF(GetContainerType)(con, &type), SAR_OK);
  EXPECT_EQ(type, 1u); /* a signing key pair is stored */
  ECCPUBLICKEYBLOB pub{};
  ULONG pubLen = sizeof pub;
  ASSERT_EQ(SKF(ExportPublicKey)(con, 1, reinterpret_cast<BYTE *>(&pub), &pubLen), SAR_OK);
  std::string hex = readFile(fixturePath(std::string("skfscm_") + kDevice + ".sign_pub.hex"));
  ASSERT_GE(hex.size(), 128u);
  EXPECT_EQ(oracle::toHex(pointOf(pub)), hex.substr(0, 128));
  /* The stored private key still belongs to that public key. */
  Bytes digest = oracle::sm3(Bytes{'f', 'i', 'x', 't', 'u', 'r', 'e'});
  ECCSIGNATUREBLOB sig{};
  ASSERT_EQ(SKF(ECCSignData)(con, digest.data(), static_cast<ULONG>(digest.size()), &sig), SAR_OK);
  EXPECT_TRUE(sm2oracle::verifyDigest(sm2oracle::publicKey(pointOf(pub)).get(), digest, sigDerFromBlob(sig)));
  std::vector<BYTE> cert(kSignCertSize + 16);
  ULONG certLen = static_cast<ULONG>(cert.size());
  ASSERT_EQ(SKF(ExportCertificate)(con, 1, cert.data(), &certLen), SAR_OK);
  cert.resize(certLen);
  EXPECT_EQ(cert, pattern(kSignCertSize, kCertSeed));
  EXPECT_EQ(SKF(CloseContainer)(con), SAR_OK);

  size = sizeof list;
  ASSERT_EQ(SKF(EnumFiles)(app, list, &size), SAR_OK);
  std::vector<std::string> files;
  for (const File &f : kFiles) files.emplace_back(f.name);
  EXPECT_EQ(names(list), files);
  for (const File &f : kFiles) {
    SCOPED_TRACE(f.name);
    FILEATTRIBUTE attr{};
    ASSERT_EQ(SKF(GetFileInfo)(app, s(f.name), &attr), SAR_OK);
    EXPECT_EQ(attr.FileSize, f.size);
    EXPECT_EQ(attr.ReadRights, f.readRights);
    EXPECT_EQ(attr.WriteRights, f.writeRights);
    std::vector<BYTE> content(f.size);
    ULONG got = f.size;
    ASSERT_EQ(SKF(ReadFile)(app, s(f.name), 0, f.size, content.data(), &got), SAR_OK);
    EXPECT_EQ(got, f.size);
    EXPECT_EQ(content, pattern(f.size, f.seed));
  }
  EXPECT_EQ(SKF(CloseApplication)(app), SAR_OK);
  EXPECT_EQ(SKF(DisConnectDev)(dev), SAR_OK);

  /* Opened, never judged: no check ran. */
  std::string log = readFile(logs / "kelvo_skf_sdk.log");
  EXPECT_EQ(log.find("first read of device database"), std::string::npos);
  EXPECT_EQ(log.find("is damaged"), std::string::npos);
}

}  // namespace
