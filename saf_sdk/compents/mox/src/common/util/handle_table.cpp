/* The handle table. */
#include "mox/common/util/handle_table.h"

#include "mox/common/util/memory.h"

struct HandleTable {
  uint64_t next_id;
};

HandleTable *HandleTable_new(void) {
  auto *t = static_cast<HandleTable *>(pcalloc(1, sizeof(HandleTable)));
  return t;
}

void HandleTable_free(HandleTable *table) { pfree(table); }
