/* What the application, container, file, SM4 and MAC test programs share:
 * one connected device per program (a connect costs a PBKDF2) and fresh
 * letter-only names for the objects each test makes on it. */
#ifndef KELVO_SKF_TESTS_SHARED_DEVICE_H
#define KELVO_SKF_TESTS_SHARED_DEVICE_H

#include <string>

#include "prepared_device.h"

namespace skftest {

/* The prepared device, copied into a prefix of its own and connected once. */
inline DEVHANDLE sharedDevice() {
  static TempDir prefix;
  static DEVHANDLE dev = nullptr;
  if (dev == nullptr) {
    PreparedDevice::copyTo(prefix);
    EXPECT_EQ(SKF(ConnectDev)(const_cast<LPSTR>(PreparedDevice::kName), &dev), SAR_OK);
  }
  return dev;
}

/* `stem` followed by letters that differ on every call (application names
 * allow letters only). */
inline std::string uniqueName(const std::string &stem) {
  static int counter = 0;
  std::string name = stem;
  for (int n = ++counter; n > 0; n /= 26) name += static_cast<char>('a' + n % 26);
  return name;
}

}  // namespace skftest

#endif
