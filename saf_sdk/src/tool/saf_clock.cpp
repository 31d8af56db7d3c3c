/* The library's clock. */
#include "tool/saf_clock.h"

#include <ctime>

namespace {

int64_t systemClock() { return static_cast<int64_t>(std::time(nullptr)); }

SafClock clock_source = systemClock;

}  // namespace

int64_t Saf_now() { return clock_source(); }

// A null clock falls back to systemClock, so clock_source is never null and Saf_now calls it
// unchecked.
void Saf_setClock(SafClock clock) { clock_source = clock != nullptr ? clock : systemClock; }
