/* Time-ordered 64-bit ids (Snowflake_next, declared with the clocks in
 * thread.h). Kept out of the OS layer, since a clock that went back is logged
 * here and the OS layer writes no records. */
#include "mox/common/lang/thread.h"
#include "mox/common/util/log_manager.h"

namespace {

constexpr int64_t kSnowflakeEpoch = 1728628057000LL;

uint32_t g_worker_id = 0;
uint32_t g_sequence = 0;
int64_t g_last_millis = 0;

/* Ten non-zero bits, from a small generator seeded by the clock and ids. */
uint32_t drawWorkerId() {
  uint64_t x = static_cast<uint64_t>(nanos()) ^ (Process_currentId() << 32) ^ Thread_currentId();
  for (;;) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    if ((x & 0x3FF) != 0) return static_cast<uint32_t>(x & 0x3FF);
  }
}

}  // namespace

uint64_t Snowflake_nextAt(int64_t (*clock)(void)) {
  if (g_worker_id == 0) g_worker_id = drawWorkerId();
  int64_t now = clock();
  if (now < g_last_millis) {
    LOG_PRINT(LOG_ERROR, "Clock moved backwards. Refusing to generate id for %d milliseconds\n",
              static_cast<int>(g_last_millis - now));
    return 0;
  }
  if (now == g_last_millis) {
    g_sequence = (g_sequence + 1) & 0xFFF;
    if (g_sequence == 0) {
      while ((now = clock()) <= g_last_millis) {
      }
      g_sequence = 1;
    }
  } else {
    g_sequence = 1;
  }
  g_last_millis = now;
  return (static_cast<uint64_t>(now - kSnowflakeEpoch) << 22) | (static_cast<uint64_t>(g_worker_id) << 12) | g_sequence;
}

uint64_t Snowflake_next(void) { return Snowflake_nextAt(currentMillis); }
