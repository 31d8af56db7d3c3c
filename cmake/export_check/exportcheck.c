/* A tiny library for testing the export check: two interface functions and
 * one internal helper that must stay hidden. */

#define EXPORT __attribute__((visibility("default")))

int Leak_helper(int x);

int Leak_helper(int x) { return x * 2; }

EXPORT int Good_answer(void) { return Leak_helper(21); }
EXPORT int Good_question(void) { return 6 * 9; }

#if EXPORTCHECK_EXTRA
EXPORT int Extra_symbol(void) { return 1; }
#endif
