/* The key-address cache. Until the lookup is built the cache stays empty. */
#include "tool/qdns.h"

void freeQdnsMap() {}
