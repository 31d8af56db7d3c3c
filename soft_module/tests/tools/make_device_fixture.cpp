// Makes the committed device database again: the device of device_fixture.h,
// written through the loaded module into OUT-DIR as skfscm_Fixture1.db, and
// its container's signing public key (the 64 bytes x || y, hex) as
// skfscm_Fixture1.sign_pub.hex. OUT-DIR must not hold the device yet.
//
//   skf_make_device_fixture OUT-DIR
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "../device_fixture.h"
#include "kelvo_test/oracle.h"
#include "kelvo_test/skf_module.h"

namespace {

using namespace skffixture;

// The SKF calls take non-const strings, and literals are passed here.
LPSTR s(const char *text) { return const_cast<LPSTR>(text); }

// Prints the failing call and its return code as eight hex digits.
bool ok(ULONG rc, const char *what) {
  if (rc == SAR_OK) return true;
  std::fprintf(stderr, "%s failed: 0x%08lx\n", what, static_cast<unsigned long>(rc));
  return false;
}

bool make(const std::string &dir) {
  // The data prefix is configured first, so the device is created under `dir`.
  if (!ok(SKF(Config)(SKF_CONFIG_DATA_PREFIX, dir.data(), static_cast<ULONG>(dir.size())), "SKF_Config")) return false;
  if (!ok(SKF(CreateDev)(s(kDevice)), "SKF_CreateDev")) return false;
  DEVHANDLE dev = nullptr;
  if (!ok(SKF(ConnectDev)(s(kDevice), &dev), "SKF_ConnectDev")) return false;
  std::vector<BYTE> dyn = pattern(kDynValueSize, kDynSeed);
  HAPPLICATION app = nullptr;
  HCONTAINER con = nullptr;
  ECCPUBLICKEYBLOB pub{};
  std::vector<BYTE> cert = pattern(kSignCertSize, kCertSeed);
  ULONG retry = 0;
  // Each step runs only if every earlier one succeeded, so the container is created only after the
  // user PIN was verified.
  bool done =
      ok(SKF(SetLabel)(dev, s(kLabel)), "SKF_SetLabel") &&
      ok(SKF(SaveDynamicInfo)(dev, const_cast<BYTE *>(kDynKey), sizeof kDynKey, dyn.data(),
                              static_cast<ULONG>(dyn.size())),
         "SKF_SaveDynamicInfo") &&
      ok(SKF(CreateApplication)(dev, s(kApp), s(kAdminPin), kAdminRetry, s(kUserPin), kUserRetry, kCreateRights, &app),
         "SKF_CreateApplication") &&
      ok(SKF(VerifyPIN)(app, kUserPinType, s(kUserPin), &retry), "SKF_VerifyPIN") &&
      ok(SKF(CreateContainer)(app, s(kContainer), &con), "SKF_CreateContainer") &&
      ok(SKF(GenECCKeyPair)(con, SGD_SM2_1, &pub), "SKF_GenECCKeyPair") &&
      ok(SKF(ImportCertificate)(con, 1, cert.data(), static_cast<ULONG>(cert.size())), "SKF_ImportCertificate");
  for (const File &f : kFiles) {
    std::vector<BYTE> data = pattern(f.size, f.seed);
    // Once `done` is false, the remaining files are neither created nor written.
    done = done && ok(SKF(CreateFile)(app, s(f.name), f.size, f.readRights, f.writeRights), "SKF_CreateFile") &&
           ok(SKF(WriteFile)(app, s(f.name), 0, data.data(), f.size), "SKF_WriteFile");
  }
  /* Leaves one counted failure of the user PIN in the application row. */
  for (ULONG i = 0; done && i < kUserFailures; ++i)
    done = SKF(VerifyPIN)(app, kUserPinType, s("00000000"), &retry) == SAR_PIN_INCORRECT;
  // Open handles are closed and the device is disconnected even on failure, before the result is
  // returned.
  if (con != nullptr) SKF(CloseContainer)(con);
  if (app != nullptr) SKF(CloseApplication)(app);
  SKF(DisConnectDev)(dev);
  if (!done) return false;

  // Takes the last 32 bytes of each coordinate field, X and then Y, to form the 64-byte x || y.
  oracle::Bytes xy(pub.XCoordinate + 32, pub.XCoordinate + 64);
  xy.insert(xy.end(), pub.YCoordinate + 32, pub.YCoordinate + 64);
  std::ofstream(dir + "/skfscm_" + kDevice + ".sign_pub.hex") << oracle::toHex(xy) << "\n";
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  // Exit codes: 2 on wrong usage, 1 on failure, 0 after printing the database path.
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT-DIR\n", argv[0]);
    return 2;
  }
  if (!make(argv[1])) return 1;
  std::printf("%s/skfscm_%s.db\n", argv[1], kDevice);
  return 0;
}
