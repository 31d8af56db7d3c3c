#include "SmokeTest.h"

#include <cstring>

#include "Ui.h"

// The client API library's tear-down, which answers without an open session.
// Referenced weakly until the program links the library: dylib_rc is then -1.
extern "C" int Wuj_DeInit(void) __attribute__((weak));

namespace orbelin {

bool SmokeTest::requested(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], flag) == 0) return true;
  }
  return false;
}

int SmokeTest::run(const ResourceDir& resources, FILE* out) {
  int rc = Wuj_DeInit ? Wuj_DeInit() : -1;
  bool html = resources.find(Ui::pageResource).has_value();
  bool sample = resources.find(Ui::sampleResource).has_value();
  std::fprintf(out, "MACOS_SMOKE_OK dylib_rc=%d html=%s sample=%s\n", rc, html ? "true" : "false",
               sample ? "true" : "false");
  std::fflush(out);
  return html && sample ? 0 : 1;
}

}  // namespace orbelin
