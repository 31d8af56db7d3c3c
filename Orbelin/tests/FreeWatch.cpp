#include "FreeWatch.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace orbelin::freeWatch {
namespace {

struct Watched {
  std::atomic<const void*> block{nullptr};
  std::atomic<size_t> size{0};
};
Watched g_watched[2];
std::atomic<int> g_zero{0};
std::atomic<int> g_dirty{0};

}  // namespace

void watch(int slot, const void* block, size_t size) {
  g_watched[slot].size = size;
  g_watched[slot].block = block;
}

void restart() {
  g_zero = 0;
  g_dirty = 0;
}

int zeroFrees() { return g_zero.load(); }
int dirtyFrees() { return g_dirty.load(); }

// Called for every block freed through operator delete.
void check(const void* p) noexcept {
  if (!p) return;
  for (Watched& w : g_watched) {
    if (w.block.load() != p) continue;
    const auto* bytes = static_cast<const unsigned char*>(p);
    bool zero = true;
    for (size_t i = 0, n = w.size.load(); i < n; i++) zero &= bytes[i] == 0;
    (zero ? g_zero : g_dirty)++;
    w.block = nullptr;
  }
}

}  // namespace orbelin::freeWatch

// In a file of their own, so that callers never see malloc and free inside.
void* operator new(size_t n) {
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  orbelin::freeWatch::check(p);
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  orbelin::freeWatch::check(p);
  std::free(p);
}
