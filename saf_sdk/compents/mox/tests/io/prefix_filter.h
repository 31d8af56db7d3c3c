// A log filter of the kind the libraries configure: it accepts the files
// whose names begin with a prefix.
#pragma once

#include <cstring>

#include "mox/common/io/path.h"

struct PrefixFilter {
  PathHandler base;
  const char *prefix;
};

inline bool prefixProcess(PathHandler *self, const char *path) {
  auto *f = reinterpret_cast<PrefixFilter *>(self);
  const char *name = strrchr(path, '/');
  name = name ? name + 1 : path;
  return strncmp(name, f->prefix, strlen(f->prefix)) == 0;
}

inline const PathHandlerVt kPrefixVt = {prefixProcess};
