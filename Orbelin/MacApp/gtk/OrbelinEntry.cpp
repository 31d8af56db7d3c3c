// The program's entry: the smoke test, which needs no display and is decided
// before GTK starts, or the application.
#include <curl/curl.h>

#include <cstdio>

#include "OrbelinApplication.h"
#include "ResourceDir.h"
#include "SmokeTest.h"

namespace orbelin {

struct OrbelinEntry {
  static int main(int argc, char** argv) {
    // First, before any thread starts: libcurl's global state is not
    // thread-safe to set up, and the back-end client and the crypto
    // service's libraries both use it (each of their inits and cleanups
    // then only counts).
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      std::fprintf(stderr, "Orbelin: libcurl cannot start\n");
      return 1;
    }
    ResourceDir resources = ResourceDir::locate();
    int status;
    if (SmokeTest::requested(argc, argv)) {
      status = SmokeTest::run(resources, stdout);
    } else {
      OrbelinApplication application(resources, OrbelinApplication::programLogic());
      status = application.run(argc, argv);
    }
    curl_global_cleanup();
    return status;
  }
};

}  // namespace orbelin

int main(int argc, char** argv) { return orbelin::OrbelinEntry::main(argc, argv); }
