/* A small library for the loading tests: one function and one object. */
int mox_dl_probe_answer(void) { return 42; }
const char mox_dl_probe_name[] = "probe";
