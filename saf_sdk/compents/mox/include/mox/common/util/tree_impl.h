/* TreeImpl: a red-black tree of fixed-size items. The record is the tree's
 * header and end node: an empty tree has leftmost = rightmost = the header.
 * A node is {left, right, parent word} followed by the item; a parent word is
 * the parent's address shifted right by one with the colour in bit 63 (set =
 * black). Map is the key/value facade (item = key, value); a Set is a tree
 * whose item is the key alone. Equal keys (non-unique insertion) are placed
 * after the existing ones. */
#ifndef MOX_COMMON_UTIL_TREE_IMPL_H
#define MOX_COMMON_UTIL_TREE_IMPL_H

#include <stdbool.h>
#include <stdint.h>

#include "mox/common/util/algo.h"
#include "mox/common/util/memory.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct RbNode {
  struct RbNode *left;
  struct RbNode *right;
  uint64_t parent; /* parent address >> 1, colour in bit 63 (set = black) */
  /* followed by the item */
} RbNode;

typedef const void *(*TreeKeyFunction)(const void *item);

typedef struct TreeImpl {
  RbNode *leftmost;
  RbNode *rightmost;
  uint64_t root; /* the root as a parent word */
  uint32_t size;
  uint32_t key_size;
  uint32_t item_size;
  const Comparator *comparator; /* null: memcmp over key_size bytes */
  Pool *pool;                   /* node allocator; null: the system allocator */
  TreeKeyFunction key_function; /* null: the key is the item's first bytes */
} TreeImpl;
typedef TreeImpl Map;
typedef TreeImpl Set;

/* {node, tree}; the end iterator is {header, tree}. */
typedef struct TreeIter {
  RbNode *node;
  TreeImpl *tree;
} TreeIter;

bool TreeImpl_init(TreeImpl *tree, uint32_t key_size, uint32_t item_size, const Comparator *comparator,
                   TreeKeyFunction key_function);
RbNode *TreeImpl_add(TreeImpl *tree, bool unique, const void *item);
void TreeImpl_remove(TreeImpl *tree, RbNode *node);
/* Unlinks the node without freeing it. */
void TreeImpl_pop(TreeImpl *tree, RbNode *node);
RbNode *TreeImpl_lower(const TreeImpl *tree, const void *key);
RbNode *TreeImpl_upper(const TreeImpl *tree, const void *key);
void *TreeImpl_item(const RbNode *node);

Map *Map_new(uint32_t key_size, uint32_t value_size, const Comparator *comparator);
void Map_free(Map *map);
void Map_clear(Map *map);
TreeIter Map_add(Map *map, bool unique, const void *key, const void *value);
TreeIter Map_find(Map *map, const void *key);
void *Map_get(Map *map, const void *key);
bool Map_remove(Map *map, const void *key);
bool Map_removeIter(Map *map, TreeIter it);
TreeIter Map_begin(Map *map);
TreeIter Map_end(Map *map);
/* out[0]: first entry not below the key, out[1]: first entry above it. */
void Map_range(Map *map, const void *key, TreeIter out[2]);
Map *Map_copy(const Map *map);
bool Map_move(Map *target, Map *source);
void Map_swap(Map *a, Map *b);
uint32_t Map_size(const Map *map);
bool Map_empty(const Map *map);
bool Map_equal(const Map *a, const Map *b);
bool Map_verify(const Map *map);

TreeIter TreeIter_next(TreeIter it);
TreeIter TreeIter_prev(TreeIter it);
bool TreeIter_valid(TreeIter it);
bool TreeIter_equal(TreeIter a, TreeIter b);
void *TreeIter_key(TreeIter it);
void *TreeIter_value(TreeIter it);

RbNode *Rb_max(const RbNode *node);
RbNode *Rb_min(const RbNode *node);

#ifdef __cplusplus
}
#endif

#endif
