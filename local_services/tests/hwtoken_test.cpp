// Hardware-token provisioning: the device record it registers, and the
// files and keys it gives a fake token, read here as the SDK reads a token.
#include <gtest/gtest.h>

#include "service_test.h"

namespace kelvo_test {
namespace {

using Json = nlohmann::json;

// Provisioning goes through the control interface's hwtoken call, which returns the token's
// contents as JSON.
class HwTokenTest : public ServiceTest {
 protected:
  // A complete valid order; the tag 305419896 is 0x12345678.
  static Json order() {
    return {{"serial", "HW0000000001"}, {"account", "alice"},
            {"appId", "DaxKmsApp"},     {"appName", "KelvoApp"},
            {"pin", "12345678"},        {"capacity", 4096},
            {"tag", 305419896},         {"configText", "https://kms.test:9443/x/y"}};
  }
};

// Reads 4 bytes at `at` as a little-endian number; the bytes 78 56 34 12 give 0x12345678.
uint32_t _le32(const Bytes& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// The caller must keep at + n within b.
Bytes _part(const Bytes& b, size_t at, size_t n) {
  return Bytes(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n));
}

TEST_F(HwTokenTest, GivesTheTokenFilesThatHoldTheRecordsFill) {
  Json token = services().control("POST", "hwtoken", order());
  EXPECT_EQ(token["name"], "HW0000000001");
  EXPECT_EQ(token["serial"], "HW0000000001");
  ASSERT_EQ(token["applications"].size(), 1u);
  const Json& app = token["applications"][0];
  EXPECT_EQ(app["name"], "KelvoApp");
  EXPECT_EQ(app["pin"], "12345678");
  EXPECT_EQ(app["retries"], 10);
  EXPECT_EQ(app["files"].size(), 2u);
  Bytes config = oracle::fromBase64(app["files"]["config"].get<std::string>());
  EXPECT_EQ(std::string(config.begin(), config.end()), "https://kms.test:9443/x/y");
  ASSERT_EQ(app["containers"].size(), 1u);
  const Json& container = app["containers"][0];
  EXPECT_EQ(container["name"], "QuantumContainer");
  const Bytes d = oracle::fromHex(container["encryptionKey"]["private"].get<std::string>());
  const Bytes xy = oracle::fromHex(container["encryptionKey"]["public"].get<std::string>());
  // The container's private scalar times the generator must give its public point.
  EXPECT_EQ(sm2oracle::mul(d, sm2oracle::generator()), xy);

  const Bytes file = oracle::fromBase64(app["files"]["fillkey.bin"].get<std::string>());
  // The file is a 256-byte header followed by the encrypted fill, which takes the full capacity of
  // 4096 bytes.
  ASSERT_EQ(file.size(), 256u + 4096);
  // The header carries the tag at offset 0, the value 2 at 4, the capacity at 8 and the value 16
  // at 236, each as a little-endian 32-bit number.
  EXPECT_EQ(_le32(file, 0), 305419896u);
  EXPECT_EQ(_le32(file, 4), 2u);
  EXPECT_EQ(_le32(file, 8), 4096u);
  EXPECT_EQ(_le32(file, 236), 16u);
  const Bytes cipherFill = _part(file, 256, 4096);
  // Bytes 12 to 43 are the SM3 hash of the encrypted fill.
  EXPECT_EQ(_part(file, 12, 32), oracle::sm3(cipherFill));

  // The ka blob, as the token's import decrypts it with the container's key.
  Bytes blob = _part(file, 76, 160);
  Bytes kaCipher = _part(file, 240, 16);
  blob.insert(blob.end(), kaCipher.begin(), kaCipher.end());
  const Bytes ka = Sm2_decryptBlob(sm2oracle::privateKey(d, xy).get(), blob);
  // ka decrypts the encrypted fill with SM4 in ECB mode without an IV; bytes 44 to 75 must then be
  // the SM3 hash of the plain fill.
  const Bytes fill = oracle::sm4("SM4-ECB", ka.data(), nullptr, 0, false, cipherFill);
  EXPECT_EQ(_part(file, 44, 32), oracle::sm3(fill));

  // The registered record must hold the same fill, ka and key pair that the file yields.
  Json record = services().control("GET", "account?spmId=HW0000000001");
  EXPECT_EQ(record["medium"], "hardware");
  EXPECT_EQ(record["account"], "alice");
  EXPECT_EQ(record["appId"], "DaxKmsApp");
  EXPECT_EQ(record["capacity"], 4096);
  EXPECT_EQ(record["used"], 0);
  EXPECT_EQ(record["tag"], 305419896);
  EXPECT_EQ(oracle::fromHex(record["fill"].get<std::string>()), fill);
  EXPECT_EQ(oracle::fromHex(record["ka"].get<std::string>()), ka);
  EXPECT_EQ(record["encryptionKey"], container["encryptionKey"]);
}

// Without capacity, tag and configText, the config file holds the kms URL, the file carries 2048
// bytes of fill, and the service picks a tag of at least 1 that matches the record.
TEST_F(HwTokenTest, FillsInDefaultsAndReplacesATokenOfTheSameSerial) {
  Json minimal = order();
  for (const char* optional : {"capacity", "tag", "configText"}) minimal.erase(optional);
  Json first = services().control("POST", "hwtoken", minimal);
  const Json& app = first["applications"][0];
  Bytes config = oracle::fromBase64(app["files"]["config"].get<std::string>());
  EXPECT_EQ(std::string(config.begin(), config.end()), services().url("kms"));
  const Bytes file = oracle::fromBase64(app["files"]["fillkey.bin"].get<std::string>());
  EXPECT_EQ(file.size(), 256u + 2048);
  EXPECT_GE(_le32(file, 0), 1u);
  Json record = services().control("GET", "account?spmId=HW0000000001");
  EXPECT_EQ(record["tag"], _le32(file, 0));

  Json named = order();
  named["name"] = "Kelvo UKey 1";
  named["retries"] = 3;
  // A second order for the same serial replaces the first one: the record takes the full order's
  // capacity of 4096 and gets a new fill.
  Json second = services().control("POST", "hwtoken", named);
  EXPECT_EQ(second["name"], "Kelvo UKey 1");
  EXPECT_EQ(second["applications"][0]["retries"], 3);
  Json replaced = services().control("GET", "account?spmId=HW0000000001");
  EXPECT_EQ(replaced["capacity"], 4096);
  EXPECT_NE(replaced["fill"], record["fill"]);
}

// Each case changes one member of a valid order; every case must get 400.
TEST_F(HwTokenTest, RefusesOrdersItCannotMake) {
  auto with = [](const char* member, const Json& value) {
    Json body = order();
    body[member] = value;
    return body;
  };
  auto without = [](const char* member) {
    Json body = order();
    body.erase(member);
    return body;
  };
  const std::pair<const char*, Json> cases[] = {
      {"no serial", without("serial")},
      {"no account", without("account")},
      {"no appId", without("appId")},
      {"no appName", without("appName")},
      {"no pin", without("pin")},
      {"serial of 32 characters", with("serial", std::string(32, 'S'))},
      {"empty account", with("account", "")},
      {"account not text", with("account", 12)},
      {"appName of 17 characters", with("appName", std::string(17, 'A'))},
      {"pin of 16 characters", with("pin", std::string(16, '1'))},
      {"name of 32 characters", with("name", std::string(32, 'N'))},
      {"capacity below 2048", with("capacity", 2032)},
      {"capacity not a multiple of 16", with("capacity", 4100)},
      {"tag 0", with("tag", 0)},
      {"tag past 32 bits", with("tag", 4294967296ull)},
      {"retries 0", with("retries", 0)},
      {"configText not text", with("configText", Json::array())},
      {"unknown member", with("medium", 2)},
  };
  for (const auto& [what, body] : cases) {
    SCOPED_TRACE(what);
    EXPECT_EQ(controlStatus("POST", "hwtoken", body), 400);
  }
  // A body that is not an object is refused too.
  EXPECT_EQ(controlStatus("POST", "hwtoken", Json::array()), 400);
  // No refused order registered the serial.
  EXPECT_EQ(controlStatus("GET", "account?spmId=HW0000000001"), 404);
}

}  // namespace
}  // namespace kelvo_test
