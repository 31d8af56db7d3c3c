// "--smoke-test": checks, without a display, that the client API library
// answers and that the resources are in place, prints one line and exits.
#pragma once

#include <cstdio>

#include "ResourceDir.h"

namespace orbelin {

struct SmokeTest {
  static constexpr const char* flag = "--smoke-test";

  // The flag as one whole argument, at any position.
  static bool requested(int argc, char** argv);

  // Prints "MACOS_SMOKE_OK dylib_rc=<rc> html=<bool> sample=<bool>" to out.
  // Returns 0 when both resources are present, else 1; rc does not count.
  static int run(const ResourceDir& resources, FILE* out);
};

}  // namespace orbelin
