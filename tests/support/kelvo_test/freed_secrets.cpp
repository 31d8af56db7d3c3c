// The free hook, its record of hits, and their classification.
#include "kelvo_test/freed_secrets.h"

#include <dlfcn.h>
#include <execinfo.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <sanitizer/common_interface_defs.h>
#if __has_include(<sanitizer/allocator_interface.h>)
#include <sanitizer/allocator_interface.h>
#else
// GCC ships the allocator interface in its runtime without the header.
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void *, size_t),
                                              void (*free_hook)(const volatile void *));
size_t __sanitizer_get_allocated_size(const volatile void *p);
int __sanitizer_get_ownership(const volatile void *p);
}
#endif

namespace kelvo_test {

// Jansson's lexer is not on the list: it frees no whole secret in these
// runs, since it keeps the raw text of one token at a time in a buffer that
// each later token (or the end of the text) overwrites from its start. The
// trees it returns are ours to wipe.
const std::vector<ThirdPartyCopy> &thirdPartyCopies() {
  static const std::vector<ThirdPartyCopy> copies = {
      {"libcurl.so",
       {"network/net.cpp:request", "MacApp/BusinessClient.cpp:post"},
       {"curl_easy_perform", "curl_easy_cleanup"},
       "libcurl's buffers of a transfer, freed unwiped inside curl_easy_perform and curl_easy_cleanup: "
       "the request head it writes (with the Authorization line), the body it sends, its receive "
       "buffer, and under them OpenSSL's TLS records; libcurl has no option to clear them"},
  };
  return copies;
}

namespace {

constexpr size_t kCapacity = 512;  // hits one watch can keep
constexpr int kDepth = 64;         // frames of a hit's stack
constexpr size_t kText = 64;       // bytes of the matched text kept
constexpr size_t kMatchesPerBlock = 4;
// The hook's and the allocator's frames are among the first of a stack.
constexpr long kHookFrames = 12;

// A secret or a shape, as the hook reads it.
struct Needle {
  const unsigned char *bytes = nullptr;  // an exact secret; null for a shape
  size_t size = 0;
  char prefix = 0;
  size_t digits = 0;
};

struct RawHit {
  std::atomic<bool> ready{false};
  size_t needle = 0;
  size_t size = 0;
  size_t length = 0;
  unsigned char text[kText];
  int depth = 0;
  void *frames[kDepth];
};

std::mutex g_watchLock;  // one watch at a time
std::vector<Secret> g_secrets;
std::vector<TokenShape> g_shapes;
std::vector<Needle> g_needles;
std::atomic<bool> g_watching{false};
std::atomic<int> g_inHook{0};
std::atomic<size_t> g_count{0};
std::atomic<size_t> g_lost{0};
RawHit g_hits[kCapacity];
// Constant-initialised: reading it in a hook allocates nothing.
thread_local bool t_busy = false;

bool isHex(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

void record(size_t needle, const unsigned char *text, size_t length, size_t size) {
  size_t i = g_count.fetch_add(1);
  if (i >= kCapacity) {
    g_lost.fetch_add(1);
    return;
  }
  RawHit &hit = g_hits[i];
  hit.needle = needle;
  hit.size = size;
  hit.length = std::min(length, kText);
  for (size_t k = 0; k < hit.length; ++k) hit.text[k] = text[k];
  hit.depth = backtrace(hit.frames, kDepth);
  hit.ready.store(true, std::memory_order_release);
}

bool matchesAt(const unsigned char *block, size_t size, size_t at, const Needle &n) {
  if (n.bytes != nullptr) {
    if (size - at < n.size) return false;
    for (size_t k = 0; k < n.size; ++k)
      if (block[at + k] != n.bytes[k]) return false;
    return true;
  }
  if (block[at] != static_cast<unsigned char>(n.prefix) || size - at < 1 + n.digits) return false;
  if (at > 0 && isHex(block[at - 1])) return false;  // inside a longer run of digits
  for (size_t k = 1; k <= n.digits; ++k)
    if (!isHex(block[at + k])) return false;
  return at + 1 + n.digits == size || !isHex(block[at + 1 + n.digits]);
}

void scan(const unsigned char *block, size_t size) {
  for (size_t k = 0; k < g_needles.size(); ++k) {
    const Needle &n = g_needles[k];
    size_t found = 0;
    for (size_t at = 0; at < size && found < kMatchesPerBlock; ++at) {
      if (!matchesAt(block, size, at, n)) continue;
      record(k, block + at, n.bytes != nullptr ? n.size : 1 + n.digits, size);
      ++found;
      if (n.bytes != nullptr) break;  // one hit of a secret per block
    }
  }
}

void onMalloc(const volatile void *, size_t) {}

void onFree(const volatile void *pointer) {
  if (pointer == nullptr || t_busy || !g_watching.load(std::memory_order_acquire)) return;
  t_busy = true;
  g_inHook.fetch_add(1);
  // Checked again: stop() waits only for hooks that entered while it was on.
  if (g_watching.load(std::memory_order_acquire)) {
    const void *p = const_cast<const void *>(pointer);
    if (__sanitizer_get_ownership(p) != 0)
      scan(static_cast<const unsigned char *>(p), __sanitizer_get_allocated_size(p));
  }
  g_inHook.fetch_sub(1);
  t_busy = false;
}

void installOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    // backtrace() loads the unwinder on its first call, which allocates: not
    // inside a free.
    void *warm[4];
    backtrace(warm, 4);
    if (__sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) == 0)
      throw std::runtime_error("the sanitizer refused the allocation hooks");
  });
}

std::string baseName(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

const void *mainBase() {
  Dl_info info{};
  dladdr(reinterpret_cast<void *>(&mainBase), &info);
  return info.dli_fbase;
}

bool startsWith(const std::string &text, const std::string &prefix) { return text.rfind(prefix, 0) == 0; }

FreedFrame frameOf(void *pc) {
  FreedFrame frame;
  Dl_info info{};
  if (dladdr(pc, &info) != 0 && info.dli_fname != nullptr) frame.object = info.dli_fname;
  frame.symbol = info.dli_saddr;
  std::string name = baseName(frame.object);
  frame.ours = (info.dli_fbase != nullptr && info.dli_fbase == mainBase()) ||
               startsWith(frame.object, KELVO_BUILD_DIR "/") || startsWith(name, "libstdc++");
  // The inlined calls, then the function, each as "function\tfile\tline",
  // separated by NULs and ended by an empty one.
  char text[8192] = {};
  __sanitizer_symbolize_pc(pc, "%f\t%s\t%l", text, sizeof text);
  for (const char *at = text; *at != '\0' && at < text + sizeof text; at += std::strlen(at) + 1) {
    std::istringstream entry(at);
    FreedCall call;
    std::string line;
    std::getline(entry, call.function, '\t');
    std::getline(entry, call.file, '\t');
    std::getline(entry, line);
    if (call.file == "<null>") call.file.clear();
    call.line = std::atoi(line.c_str());
    frame.calls.push_back(call);
  }
  return frame;
}

// The name of a function as the symbolizer gives it, without parameters
// and qualification: "KMS_auth2(KmsDevice const*, ...)" and "send" give
// "KMS_auth2" and "send", "JsonDeleter::operator()(json_t*) const" gives
// "operator()".
std::string bareName(const std::string &function) {
  std::string name = function;
  size_t op = name.find("operator()");
  size_t open = op != std::string::npos ? op + 10 : name.find('(');
  if (open != std::string::npos) name.erase(open);
  size_t scope = name.rfind("::");
  return scope == std::string::npos ? name : name.substr(scope + 2);
}

// A function's name without its parameters and template arguments, for
// reading: "orbelin::BusinessClient::login", "std::_Rb_tree::_M_erase".
std::string plainName(const std::string &function) {
  std::string out;
  int depth = 0;
  for (size_t i = 0; i < function.size(); ++i) {
    char c = function[i];
    if (c == '(' && depth == 0 && function.compare(i > 8 ? i - 8 : 0, 8, "operator") != 0) break;
    if (c == '<' && function.compare(i > 8 ? i - 8 : 0, 8, "operator") != 0) {
      ++depth;
    } else if (c == '>' && depth > 0) {
      --depth;
    } else if (depth == 0) {
      out += c;
    }
  }
  return out;
}

bool endsWith(const std::string &text, const std::string &suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Whether `call` is "<end of path>:<function>".
bool isCall(const FreedCall &call, const std::string &spec) {
  size_t colon = spec.rfind(':');
  return bareName(call.function) == spec.substr(colon + 1) && endsWith(call.file, spec.substr(0, colon));
}

bool isAllocator(const FreedFrame &frame) { return startsWith(baseName(frame.object), "libasan"); }

// Whether the frame is in one of the functions `entries` of its own object,
// by address.
bool inEntry(const FreedFrame &frame, const std::vector<const char *> &entries) {
  if (frame.symbol == nullptr || frame.object.empty()) return false;
  void *library = dlopen(frame.object.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (library == nullptr) return false;
  bool found = false;
  for (const char *entry : entries) found = found || dlsym(library, entry) == frame.symbol;
  dlclose(library);
  return found;
}

FreedHit hitOf(const RawHit &raw) {
  FreedHit hit;
  hit.label =
      raw.needle < g_secrets.size() ? g_secrets[raw.needle].label : g_shapes[raw.needle - g_secrets.size()].label;
  hit.text.assign(reinterpret_cast<const char *>(raw.text), raw.length);
  hit.size = raw.size;
  std::vector<FreedFrame> all;
  for (int k = 0; k < raw.depth; ++k) all.push_back(frameOf(raw.frames[k]));
  // The frames of the free hook come first: the sanitizer's backtrace
  // (intercepted), the hook, then the allocator's frames down to the
  // caller of the free.
  auto first = all.begin();
  for (auto at = all.begin(); at != all.end() && at - all.begin() < kHookFrames; ++at)
    if (isAllocator(*at)) first = at + 1;
  hit.frames.assign(first, all.end());
  classify(hit);
  return hit;
}

}  // namespace

void classify(FreedHit &hit) {
  const std::vector<FreedFrame> &frames = hit.frames;
  hit.thirdParty = nullptr;
  size_t i = 0;
  while (i < frames.size() && !frames[i].ours) ++i;
  hit.caller = i;
  // A free called by a function of ours, or with no function of ours on
  // the stack, is ours.
  if (i == 0 || i == frames.size()) return;
  const FreedFrame &entered = frames[i - 1];
  std::string library = baseName(entered.object);
  for (const ThirdPartyCopy &copy : thirdPartyCopies()) {
    if (!startsWith(library, copy.library) || !inEntry(entered, copy.entries)) continue;
    bool called = copy.callers.empty();
    for (const char *caller : copy.callers) {
      for (const FreedCall &call : frames[i].calls) called = called || isCall(call, caller);
    }
    if (called) {
      hit.thirdParty = &copy;
      return;
    }
  }
}

bool FreedHit::calledFrom(const std::string &name) const {
  for (const FreedFrame &frame : frames) {
    if (!frame.ours) continue;
    for (const FreedCall &call : frame.calls)
      if (call.function.find(name) != std::string::npos) return true;
  }
  return false;
}

std::string FreedHit::describe() const {
  std::ostringstream out;
  out << label << " in a freed block of " << size << " bytes: ";
  if (ours()) {
    out << "a copy of ours\n";
  } else {
    out << "a copy of " << thirdParty->library << " (" << thirdParty->reason << ")\n";
  }
  // The stack up to a few frames past the first of ours.
  size_t shown = std::min(frames.size(), caller + 4);
  for (size_t k = 0; k < shown; ++k) {
    const FreedFrame &f = frames[k];
    // The function and its line, then the innermost call inlined there.
    out << "    #" << k << " ";
    if (f.calls.empty()) {
      out << "?";
    } else {
      const FreedCall &outer = f.calls.back();
      out << plainName(outer.function);
      if (!outer.file.empty()) out << " (" << outer.file << ":" << outer.line << ")";
      if (f.calls.size() > 1) out << " inlining " << plainName(f.calls.front().function);
    }
    out << " [" << baseName(f.object) << "]\n";
  }
  return out.str();
}

FreedSecrets::FreedSecrets(std::vector<Secret> secrets, std::vector<TokenShape> shapes) {
  installOnce();
  g_watchLock.lock();
  for (const Secret &secret : secrets) {
    if (secret.text.size() < 12) {
      g_watchLock.unlock();
      throw std::invalid_argument("a watched secret is too short to be told apart: " + secret.label);
    }
  }
  g_secrets = std::move(secrets);
  g_shapes = std::move(shapes);
  g_needles.clear();
  for (const Secret &secret : g_secrets)
    g_needles.push_back({reinterpret_cast<const unsigned char *>(secret.text.data()), secret.text.size(), 0, 0});
  for (const TokenShape &shape : g_shapes) g_needles.push_back({nullptr, 0, shape.prefix, shape.digits});
  for (RawHit &hit : g_hits) hit.ready.store(false);
  g_count = 0;
  g_lost = 0;
  g_watching.store(true, std::memory_order_release);
}

FreedSecrets::~FreedSecrets() { stop(); }

std::vector<FreedHit> FreedSecrets::stop() {
  if (!open_) return {};
  open_ = false;
  g_watching.store(false, std::memory_order_release);
  while (g_inHook.load() != 0) {
  }
  std::vector<FreedHit> hits;
  size_t n = std::min(g_count.load(), kCapacity);
  for (size_t i = 0; i < n; ++i)
    if (g_hits[i].ready.load(std::memory_order_acquire)) hits.push_back(hitOf(g_hits[i]));
  g_watchLock.unlock();
  return hits;
}

size_t FreedSecrets::lost() { return g_lost.load(); }

std::vector<FreedHit> oursOnly(const std::vector<FreedHit> &hits) {
  std::vector<FreedHit> out;
  for (const FreedHit &hit : hits)
    if (hit.ours()) out.push_back(hit);
  return out;
}

std::string describeAll(const std::vector<FreedHit> &hits) {
  std::string out;
  for (const FreedHit &hit : hits) out += hit.describe();
  return out;
}

}  // namespace kelvo_test
