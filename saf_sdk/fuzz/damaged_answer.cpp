// The fuzz subjects hold no soft-module binding: a device library's damaged
// code passes through as the library gave it, as it does for every library
// other than the soft module.
#include "tool/skf_binding.h"

ULONG Scm_damagedAnswer(void *, const char *) { return SAR_DB_DAMAGED; }
