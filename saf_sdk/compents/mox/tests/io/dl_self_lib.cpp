/* A library holding its own copy of mox, placed beside the probe library
 * and away from the test program: its openDl must find the probe through
 * the directory of the library that contains the loading code. */
#include "mox/common/util/dl.h"

extern "C" __attribute__((visibility("default"))) void *MoxDlSelf_open(const char *name) {
  return openDl(name, static_cast<const char *>(nullptr));
}
