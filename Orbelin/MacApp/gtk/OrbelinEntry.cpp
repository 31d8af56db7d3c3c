// The program's entry: the smoke test, which needs no display and is decided
// before GTK starts, or the application.
#include <cstdio>

#include "OrbelinApplication.h"
#include "ResourceDir.h"
#include "SmokeTest.h"

namespace orbelin {

struct OrbelinEntry {
  static int main(int argc, char** argv) {
    ResourceDir resources = ResourceDir::locate();
    if (SmokeTest::requested(argc, argv)) return SmokeTest::run(resources, stdout);
    OrbelinApplication application(resources, OrbelinApplication::programLogic());
    return application.run(argc, argv);
  }
};

}  // namespace orbelin

int main(int argc, char** argv) { return orbelin::OrbelinEntry::main(argc, argv); }
