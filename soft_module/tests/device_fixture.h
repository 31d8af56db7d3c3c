/* The committed device database (fixtures/skfscm_Fixture1.db): what
 * tools/make_device_fixture wrote into it, and what every later build must
 * read back from it unchanged. Names, PINs and contents are fixed; the
 * container's signing key pair was generated, so its public key is kept
 * beside the database (fixtures/skfscm_Fixture1.sign_pub.hex). */
#ifndef KELVO_SKF_TESTS_DEVICE_FIXTURE_H
#define KELVO_SKF_TESTS_DEVICE_FIXTURE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "skf/skf_types.h"

namespace skffixture {

constexpr const char *kDevice = "Fixture1";
constexpr const char *kLabel = "fixture device";
/* One dynamic-information entry. */
constexpr BYTE kDynKey[] = {0x46, 0x31};
constexpr size_t kDynValueSize = 24;

constexpr const char *kApp = "fixtureuser";
constexpr const char *kAdminPin = "87654321";
constexpr ULONG kAdminRetry = 6;
constexpr const char *kUserPin = "12345678";
constexpr ULONG kUserRetry = 10;
/* The maker's last call is one wrong user PIN: one failure is stored. */
constexpr ULONG kUserFailures = 1;
constexpr ULONG kCreateRights = 0xFF;
/* GM/T 0016 PIN types. */
constexpr ULONG kAdminPinType = 0;
constexpr ULONG kUserPinType = 1;

constexpr const char *kContainer = "QuantumContainer";
constexpr size_t kSignCertSize = 300;

/* Two files like the filling's: a small "config" and a fill-key file with
 * a 256-byte head. */
struct File {
  const char *name;
  ULONG size;
  ULONG readRights;
  ULONG writeRights;
  uint8_t seed;
};
constexpr File kFiles[] = {
    {"config", 512, 0xFF, 0x10, 1},
    {"fillkey.bin", 256 + 8192, 0xFF, 0x10, 2},
};

/* The bytes of each stored value: a fixed sequence per seed. */
inline std::vector<BYTE> pattern(size_t n, uint8_t seed) {
  std::vector<BYTE> out(n);
  uint32_t x = 0x9E3779B9u * (seed + 1u);
  for (BYTE &b : out) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<BYTE>(x >> 24);
  }
  return out;
}
constexpr uint8_t kDynSeed = 3;
constexpr uint8_t kCertSeed = 4;

}  // namespace skffixture

#endif
