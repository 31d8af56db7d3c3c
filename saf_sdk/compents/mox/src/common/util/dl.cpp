// Dynamic library loading: the search for a library by name, the cache of
// the paths libraries were loaded from, and the per-library symbol caches.
// Both caches are guarded by __mox_mutex; the loader itself is called
// outside the lock, since a library's constructors run inside dlopen.
#include "mox/common/util/dl.h"

#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "mox/common/io/path.h"
#include "mox/common/lang/thread.h"
#include "mox/common/util/log_manager.h"
#include "mox/mox.h"

namespace {

constexpr size_t kNameMax = 256;   // names are shorter than this
constexpr size_t kSymbolMax = 64;  // longer symbol names are not cached

using SymbolMap = std::map<std::string, void *>;

// Created by the first openDl and freed by _cleanDlEnv at unload; plain
// pointers so that no static destructor races the loader's exit hooks.
std::map<std::string, std::string> *g_paths = nullptr;
std::map<void *, SymbolMap> *g_symbols = nullptr;

class MoxLock {
 public:
  MoxLock() { Mutex_lock(__mox_mutex); }
  ~MoxLock() { Mutex_unlock(__mox_mutex); }
  MoxLock(const MoxLock &) = delete;
  MoxLock &operator=(const MoxLock &) = delete;
};

}  // namespace

// Late exit hook: frees both caches at unload.
static void _cleanDlEnv(void) {
  MoxLock lock;
  std::unique_ptr<std::map<std::string, std::string>> paths(g_paths);
  std::unique_ptr<std::map<void *, SymbolMap>> symbols(g_symbols);
  g_paths = nullptr;
  g_symbols = nullptr;
}

namespace {

bool ensureCaches() {
  MoxLock lock;
  if (g_paths != nullptr && g_symbols != nullptr) return true;
  try {
    auto paths = std::make_unique<std::map<std::string, std::string>>();
    auto symbols = std::make_unique<std::map<void *, SymbolMap>>();
    // Freed at unload by a late exit hook. Should the hook list be full the
    // caches are only left to the process's end: loading still works.
    postExit(1, _cleanDlEnv);
    g_paths = paths.release();
    g_symbols = symbols.release();
    return true;
  } catch (const std::bad_alloc &) {
    return false;
  }
}

// Whether `ext` is one of `allowed`, alone or followed by "." and a version
// made of digits and dots. The part before the first dot has at most 8
// characters.
bool extensionIn(const char *ext, std::initializer_list<const char *> allowed) {
  const char *dot = strchr(ext, '.');
  size_t head = dot ? static_cast<size_t>(dot - ext) : strlen(ext);
  if (head > 8) return false;
  if (dot != nullptr) {
    for (const char *p = dot + 1; *p != '\0'; ++p) {
      if (*p != '.' && (*p < '0' || *p > '9')) return false;
    }
  }
  for (const char *a : allowed) {
    if (strlen(a) == head && memcmp(a, ext, head) == 0) return true;
  }
  return false;
}

// Loads `name` from `dir`; `path` receives the file that was loaded.
void *_absLoad(const std::string &dir, const char *name, std::string *path) {
  char candidate[PATH_BUFFER_SIZE];
  const char *dot = strchr(name, '.');
  if (dot != nullptr) {
    if (!_checkDlExt(dot + 1)) return nullptr;
    if (Path_child(candidate, sizeof candidate, dir.c_str(), name) == nullptr) return nullptr;
    void *handle = _sysOpenDl(candidate);
    if (handle != nullptr) *path = candidate;
    return handle;
  }
  for (const char *form : {"%s.%s", "lib%s.%s"}) {
    char file[kNameMax];
    int n = snprintf(file, sizeof file, form, name, _sysDlExt());
    if (n < 0 || static_cast<size_t>(n) >= sizeof file) continue;
    if (Path_child(candidate, sizeof candidate, dir.c_str(), file) == nullptr) continue;
    void *handle = _sysOpenDl(candidate);
    if (handle != nullptr) {
      *path = candidate;
      return handle;
    }
  }
  return nullptr;
}

// Directory of the image containing `address` (null: the executable), or
// empty when it cannot be found.
std::string imageDir(const void *address) {
  const char *image = Path_module(address);
  if (image == nullptr) return std::string();
  const char *dir = Path_dirname(image);
  return dir ? std::string(*dir ? dir : "/") : std::string();
}

// The search: the given directories, the executable's, this library's,
// then the bare name through the system loader.
void *_vLoadDl(const char *name, const std::vector<std::string> &dirs, std::string *path) {
  for (const std::string &dir : dirs) {
    if (void *handle = _absLoad(dir, name, path)) return handle;
  }
  std::string exe = imageDir(nullptr);
  if (!exe.empty()) {
    if (void *handle = _absLoad(exe, name, path)) return handle;
  }
  std::string self = imageDir(reinterpret_cast<const void *>(&openDl));
  if (!self.empty()) {
    if (void *handle = _absLoad(self, name, path)) return handle;
  }
  void *handle = _sysOpenDl(name);
  if (handle != nullptr) *path = name;
  return handle;
}

}  // namespace

extern "C" {

const char *_sysDlExt(void) { return "so"; }

bool _checkDlExt(const char *ext) { return ext != nullptr && extensionIn(ext, {_sysDlExt()}); }

void *_sysOpenDl(const char *path) {
  // Bound at once, symbols kept local, never unmapped by a close.
  return dlopen(path, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
}

bool _sysCloseDl(void *handle) { return dlclose(handle) == 0; }

void *_sysLoadSymbol(void *handle, const char *symbol) {
  dlerror();
  return dlsym(handle, symbol);
}

void *openDl(const char *name, ...) {
  if (name == nullptr || *name == '\0' || strlen(name) >= kNameMax) return nullptr;
  if (!ensureCaches()) return nullptr;
  std::vector<std::string> dirs;
  std::string cached;
  try {
    va_list args;
    va_start(args, name);
    for (const char *d = va_arg(args, const char *); d != nullptr; d = va_arg(args, const char *)) {
      dirs.emplace_back(d);
    }
    va_end(args);
    MoxLock lock;
    auto it = g_paths->find(name);
    if (it != g_paths->end()) cached = it->second;
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
  if (!cached.empty()) {
    if (void *handle = _sysOpenDl(cached.c_str())) return handle;
    Log_print(LOG_WARNING, __FILE__, __LINE__, "openDl", "cached dl path %s is invalid", cached.c_str());
    MoxLock lock;
    if (g_paths != nullptr) g_paths->erase(name);
  }
  try {
    std::string path;
    void *handle = _vLoadDl(name, dirs, &path);
    if (handle != nullptr) {
      MoxLock lock;
      if (g_paths != nullptr) (*g_paths)[name] = path;
    }
    return handle;
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

void *loadDlSymbol(void *handle, const char *symbol) {
  if (handle == nullptr || symbol == nullptr || *symbol == '\0') return nullptr;
  if (strlen(symbol) >= kSymbolMax) return _sysLoadSymbol(handle, symbol);
  MoxLock lock;
  if (g_symbols != nullptr) {
    auto lib = g_symbols->find(handle);
    if (lib != g_symbols->end()) {
      auto hit = lib->second.find(symbol);
      if (hit != lib->second.end()) return hit->second;
    }
  }
  void *address = _sysLoadSymbol(handle, symbol);
  if (address != nullptr && g_symbols != nullptr) {
    try {
      (*g_symbols)[handle][symbol] = address;
    } catch (const std::bad_alloc &) {
      // Not cached: the next look-up resolves it again.
    }
  }
  return address;
}

void closeDl(void *handle) {
  if (handle == nullptr) return;
  Log_log(LOG_INFO, __FILE__, __LINE__, "closeDl", "closeDl dl_h: %p", handle);
  {
    MoxLock lock;
    if (g_symbols != nullptr) g_symbols->erase(handle);
  }
  _sysCloseDl(handle);
}

char *findLibrary(const char *const *names, uint32_t nameCount, const char *const *directories, uint32_t directoryCount,
                  char *out, size_t outSize) {
  if (names == nullptr || directories == nullptr || out == nullptr) return nullptr;
  for (uint32_t i = 0; i < nameCount; ++i) {
    const char *name = names[i];
    if (name == nullptr || *name == '\0') continue;
    const char *dot = strchr(name, '.');
    std::string file = name;
    if (dot == nullptr) file += ".so";
    for (uint32_t j = 0; j < directoryCount; ++j) {
      const char *dir = directories[j];
      if (dir == nullptr) continue;
      if (dot != nullptr && !extensionIn(dot + 1, {"so", "a"})) {
        Log_print(LOG_ERROR, __FILE__, __LINE__, "DlModule_join", "invalid library extension %s", dot + 1);
        continue;
      }
      if (Path_child(out, outSize, dir, file.c_str()) != nullptr && Path_exists(out)) return out;
      if (strncmp(file.c_str(), "lib", 3) != 0) {
        std::string prefixed = "lib" + file;
        if (Path_child(out, outSize, dir, prefixed.c_str()) != nullptr && Path_exists(out)) {
          return out;
        }
      }
    }
  }
  return nullptr;
}

}  // extern "C"
