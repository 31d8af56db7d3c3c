/* The hash table's steps taken apart, for a caller that keeps its own lock
 * short: the key's hash, the node's allocation and its release are done
 * before taking the lock or after releasing it, and only the look-up and the
 * linking or unlinking happen under it. */
#ifndef MOX_SRC_COMMON_UTIL_HASH_TABLE_HASHED_H
#define MOX_SRC_COMMON_UTIL_HASH_TABLE_HASHED_H

#include "mox/common/util/hash_table.h"

/* The hash the table files `key` under. */
uint64_t HashTable_hashOf(const HashTable *t, const void *key);
HashIter HashTable_findHashed(HashTable *t, const void *key, uint64_t hash);
/* A node with room for one item, not linked; null when memory runs out. */
HashNode *HashTable_newNode(const HashTable *t);
/* The node's item; the caller fills it before linking. */
void *HashNode_item(HashNode *node);
/* Links `node` under `hash` (the hash of `key`) and returns the iterator at
 * it; the end, leaving the node to the caller, when `unique` meets a present
 * key. Allocates only when the buckets grow. */
HashIter HashTable_linkNode(HashTable *t, HashNode *node, const void *key, uint64_t hash, bool unique);
/* Takes the entry under `it` out of the table and hands its node to the
 * caller (to free with pfree); null for a foreign or end iterator. */
HashNode *HashTable_unlinkAt(HashTable *t, HashIter it);

#endif
