// The soft module as its users reach it: libKelvoSkfScm loaded with dlopen
// (path in KELVO_SKF_LIBRARY, set by the target skf_module_loader) and every
// SKF_ function resolved by name.
//
//   SKF(ConnectDev)("D1", &dev)   calls SKF_ConnectDev of the loaded module
//
// The module stays loaded for the life of the program; a library or symbol
// that cannot be found ends the program with a message.
#pragma once

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include "skf/skf.h"

namespace kelvo_test {

inline void *skfModule() {
  static void *lib = [] {
    void *h = dlopen(KELVO_SKF_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
      std::fprintf(stderr, "dlopen %s: %s\n", KELVO_SKF_LIBRARY, dlerror());
      std::abort();
    }
    return h;
  }();
  return lib;
}

template <class F>
F skfFunction(const char *name) {
  void *sym = dlsym(skfModule(), name);
  if (sym == nullptr) {
    std::fprintf(stderr, "dlsym %s: %s\n", name, dlerror());
    std::abort();
  }
  return reinterpret_cast<F>(sym);
}

}  // namespace kelvo_test

#define SKF(name) (::kelvo_test::skfFunction<PFN_SKF_##name>("SKF_" #name))
