/* TreeImpl: red-black tree with parent words.
 *
 * The TreeImpl record is the header and the end node. Its address stands for
 * the header wherever a node is expected (the root's parent, the end
 * iterator), but its fields are only ever read through the TreeImpl type:
 * leftmost, rightmost and the root word. Nodes are relinked, never copied,
 * so pointers to the other entries survive every insertion and removal. */
#include "mox/common/util/tree_impl.h"

#include <cstdlib>
#include <cstring>

#include "common/util/algo_builtin.h"
#include "mox/common/util/log_manager.h"

/* Compiled with branches, not conditional moves: the processor then loads
 * the predicted child ahead, which is what makes a walk down a large tree
 * fast (twice as fast over a million nodes here). */
#if defined(__GNUC__) && !defined(__clang__)
#define MOX_BRANCHY_WALK __attribute__((optimize("no-if-conversion", "no-if-conversion2")))
#else
#define MOX_BRANCHY_WALK
#endif

namespace {

constexpr uint64_t kBlack = UINT64_C(1) << 63;

RbNode *header(const TreeImpl *t) { return reinterpret_cast<RbNode *>(const_cast<TreeImpl *>(t)); }

RbNode *decode(uint64_t word) { return reinterpret_cast<RbNode *>((word & ~kBlack) << 1); }
uint64_t encode(const RbNode *node) { return reinterpret_cast<uintptr_t>(node) >> 1; }

RbNode *parentOf(const RbNode *n) { return decode(n->parent); }
void setParent(RbNode *n, const RbNode *p) { n->parent = (n->parent & kBlack) | encode(p); }
bool isBlack(const RbNode *n) { return n == nullptr || (n->parent & kBlack) != 0; }
bool isRed(const RbNode *n) { return !isBlack(n); }
void setBlack(RbNode *n) { n->parent |= kBlack; }
void setRed(RbNode *n) { n->parent &= ~kBlack; }
void copyColour(RbNode *to, const RbNode *from) { to->parent = (to->parent & ~kBlack) | (from->parent & kBlack); }

RbNode *rootOf(const TreeImpl *t) { return decode(t->root); }
void setRoot(TreeImpl *t, RbNode *r) { t->root = encode(r); }

/* Directions: 0 left, 1 right. The mirrored halves of the algorithms below
 * are one code path over a direction. */
RbNode *&child(RbNode *n, int dir) { return dir ? n->right : n->left; }

/* The last node reached from n going `dir` all the way. */
RbNode *extreme(RbNode *n, int dir) {
  while (child(n, dir)) n = child(n, dir);
  return n;
}
RbNode *minimum(RbNode *n) { return extreme(n, 0); }
RbNode *maximum(RbNode *n) { return extreme(n, 1); }

uint8_t *itemOf(const RbNode *n) {
  return const_cast<uint8_t *>(reinterpret_cast<const uint8_t *>(n) + sizeof(RbNode));
}

const void *keyOfItem(const TreeImpl *t, const void *item) { return t->key_function ? t->key_function(item) : item; }

int compareKeys(const TreeImpl *t, const void *a, const void *b) {
  return t->comparator ? t->comparator->vt->compare(t->comparator, a, b) : memcmp(a, b, t->key_size);
}

int compareNode(const TreeImpl *t, const void *key, const RbNode *n) {
  return compareKeys(t, key, keyOfItem(t, itemOf(n)));
}

/* Comparers: a search key bound to the way the tree compares, called with a
 * node, giving the sign of key <=> node key. The walks below are templates
 * over them, so that the typed shared comparators and short byte keys are
 * compared inline; each gives exactly the sign its comparator gives. */
struct GenericComparer {
  const TreeImpl *tree;
  const void *key;
  int operator()(const RbNode *n) const { return compareNode(tree, key, n); }
};

/* The three-way form of the typed comparators; the 8- and 16-bit ones give
 * a difference, of the same sign. For floating keys, a comparison with NaN
 * gives 1 (neither below nor equal), as in the comparator. */
template <typename T>
struct ValueComparer {
  T key;
  int operator()(const RbNode *n) const {
    T y = Comparator_load<T>(itemOf(n));
    return key < y ? -1 : (key == y ? 0 : 1);
  }
};

/* pcomp: the 32-bit difference with wrap-around, not an order of the values. */
struct Wrap32Comparer {
  uint32_t key;
  int operator()(const RbNode *n) const { return static_cast<int32_t>(key - Comparator_load<uint32_t>(itemOf(n))); }
};

/* No comparator: memcmp over a key size the compiler knows. */
template <uint32_t N>
struct BytesComparer {
  const void *key;
  int operator()(const RbNode *n) const { return memcmp(key, itemOf(n), N); }
};

/* Calls walk(comparer) with the fastest comparer that compares as the tree
 * does. The inline forms need the key to be the item's first bytes. */
template <typename Walk>
decltype(auto) withComparer(const TreeImpl *t, const void *key, Walk &&walk) {
  if (t->key_function == nullptr) {
    if (t->comparator == nullptr) {
      if (t->key_size == 8) return walk(BytesComparer<8>{key});
      if (t->key_size == 4) return walk(BytesComparer<4>{key});
    }
    switch (Comparator_builtin(t->comparator)) {
      case BuiltinCompare::kI8: return walk(ValueComparer<int8_t>{Comparator_load<int8_t>(key)});
      case BuiltinCompare::kU8: return walk(ValueComparer<uint8_t>{Comparator_load<uint8_t>(key)});
      case BuiltinCompare::kI16: return walk(ValueComparer<int16_t>{Comparator_load<int16_t>(key)});
      case BuiltinCompare::kU16: return walk(ValueComparer<uint16_t>{Comparator_load<uint16_t>(key)});
      case BuiltinCompare::kI32: return walk(ValueComparer<int32_t>{Comparator_load<int32_t>(key)});
      case BuiltinCompare::kU32: return walk(ValueComparer<uint32_t>{Comparator_load<uint32_t>(key)});
      case BuiltinCompare::kF32: return walk(ValueComparer<float>{Comparator_load<float>(key)});
      case BuiltinCompare::kI64: return walk(ValueComparer<int64_t>{Comparator_load<int64_t>(key)});
      case BuiltinCompare::kU64: return walk(ValueComparer<uint64_t>{Comparator_load<uint64_t>(key)});
      case BuiltinCompare::kF64: return walk(ValueComparer<double>{Comparator_load<double>(key)});
      case BuiltinCompare::kWrap32: return walk(Wrap32Comparer{Comparator_load<uint32_t>(key)});
      case BuiltinCompare::kOther: break;
    }
  }
  return walk(GenericComparer{t, key});
}

RbNode *allocNode(const TreeImpl *t) {
  if (t->item_size > UINT32_MAX - sizeof(RbNode)) return nullptr;
  uint32_t bytes = static_cast<uint32_t>(sizeof(RbNode) + t->item_size);
  void *p = t->pool ? t->pool->vt->alloc(t->pool, bytes) : malloc(bytes);
  return static_cast<RbNode *>(p);
}

void freeNode(const TreeImpl *t, RbNode *n) {
  if (t->pool)
    t->pool->vt->free(t->pool, n);
  else
    free(n);
}

/* Puts `to` where `from` hangs below `parent` (the header for the root). */
void replaceChild(TreeImpl *t, RbNode *parent, RbNode *from, RbNode *to) {
  if (parent == header(t))
    setRoot(t, to);
  else if (parent->left == from)
    parent->left = to;
  else
    parent->right = to;
}

/* Rotation towards `dir`: x's child on the other side takes x's place and
 * x becomes its `dir` child (dir 0: a left rotation). */
void rotate(TreeImpl *t, RbNode *x, int dir) {
  RbNode *y = child(x, !dir);
  RbNode *p = parentOf(x);
  child(x, !dir) = child(y, dir);
  if (child(y, dir)) setParent(child(y, dir), x);
  setParent(y, p);
  replaceChild(t, p, x, y);
  child(y, dir) = x;
  setParent(x, y);
}

void insertFixup(TreeImpl *t, RbNode *z) {
  while (z != rootOf(t) && isRed(parentOf(z))) {
    RbNode *p = parentOf(z);
    RbNode *g = parentOf(p); /* p is red, so not the root: g is a node */
    int side = p == g->right;
    RbNode *u = child(g, !side);
    if (isRed(u)) {
      setBlack(p);
      setBlack(u);
      setRed(g);
      z = g;
      continue;
    }
    if (z == child(p, !side)) {
      z = p;
      rotate(t, z, side);
      p = parentOf(z);
    }
    setBlack(p);
    setRed(g);
    rotate(t, g, !side);
  }
  setBlack(rootOf(t));
}

/* Exchanges the places (and colours) of z and y, y being the greatest node
 * of z's left subtree; afterwards z has no right child. */
void swapWithPredecessor(TreeImpl *t, RbNode *z, RbNode *y) {
  RbNode *zp = parentOf(z);
  RbNode *zl = z->left;
  RbNode *zr = z->right;
  RbNode *yl = y->left;
  uint64_t z_colour = z->parent & kBlack;
  uint64_t y_colour = y->parent & kBlack;
  if (y == zl) {
    y->left = z;
    setParent(z, y);
  } else {
    RbNode *yp = parentOf(y);
    y->left = zl;
    setParent(zl, y);
    yp->right = z;
    setParent(z, yp);
  }
  y->right = zr;
  if (zr) setParent(zr, y);
  setParent(y, zp);
  replaceChild(t, zp, z, y);
  z->left = yl;
  if (yl) setParent(yl, z);
  z->right = nullptr;
  y->parent = (y->parent & ~kBlack) | z_colour;
  z->parent = (z->parent & ~kBlack) | y_colour;
}

/* x (possibly null) below xp lacks one black node on its paths. */
void deleteFixup(TreeImpl *t, RbNode *x, RbNode *xp) {
  while (x != rootOf(t) && isBlack(x)) {
    int side = x == xp->left ? 0 : 1;
    RbNode *w = child(xp, !side); /* never null: its side has more black nodes */
    if (isRed(w)) {
      setBlack(w);
      setRed(xp);
      rotate(t, xp, side);
      w = child(xp, !side);
    }
    if (isBlack(w->left) && isBlack(w->right)) {
      setRed(w);
      x = xp;
      xp = parentOf(x);
      continue;
    }
    if (isBlack(child(w, !side))) {
      setBlack(child(w, side));
      setRed(w);
      rotate(t, w, !side);
      w = child(xp, !side);
    }
    copyColour(w, xp);
    setBlack(xp);
    setBlack(child(w, !side));
    rotate(t, xp, side);
    x = rootOf(t);
  }
  if (x) setBlack(x);
}

/* In-order neighbour towards `dir` (1: successor, 0: predecessor); the
 * header when there is none. */
RbNode *neighbour(const TreeImpl *t, RbNode *n, int dir) {
  if (child(n, dir)) return extreme(child(n, dir), !dir);
  RbNode *p = parentOf(n);
  while (p != header(t) && n == child(p, dir)) {
    n = p;
    p = parentOf(n);
  }
  return p;
}

RbNode *successor(const TreeImpl *t, RbNode *n) { return neighbour(t, n, 1); }
RbNode *predecessor(const TreeImpl *t, RbNode *n) { return neighbour(t, n, 0); }

void freeSubtree(const TreeImpl *t, RbNode *n) {
  while (n) {
    freeSubtree(t, n->right);
    RbNode *left = n->left;
    freeNode(t, n);
    n = left;
  }
}

/* A copy of the subtree below `parent`, or null with the partial copy freed. */
RbNode *copySubtree(const TreeImpl *to, const RbNode *n, RbNode *parent, bool *ok) {
  if (n == nullptr) return nullptr;
  RbNode *c = allocNode(to);
  if (c == nullptr) {
    *ok = false;
    return nullptr;
  }
  memcpy(itemOf(c), itemOf(n), to->item_size);
  c->parent = n->parent & kBlack;
  setParent(c, parent);
  c->left = copySubtree(to, n->left, c, ok);
  c->right = *ok ? copySubtree(to, n->right, c, ok) : nullptr;
  if (!*ok) {
    freeSubtree(to, c->left);
    freeSubtree(to, c->right);
    freeNode(to, c);
    return nullptr;
  }
  return c;
}

bool sameShape(const TreeImpl *t, const RbNode *a, const RbNode *b) {
  if (a == nullptr || b == nullptr) return a == b;
  if ((a->parent & kBlack) != (b->parent & kBlack)) return false;
  if (memcmp(keyOfItem(t, itemOf(a)), keyOfItem(t, itemOf(b)), t->key_size) != 0) return false;
  return sameShape(t, a->left, b->left) && sameShape(t, a->right, b->right);
}

/* Black height of the subtree, or -1 when a rule is broken below. */
int checkSubtree(const TreeImpl *t, const RbNode *n, const RbNode *parent) {
  if (n == nullptr) return 1;
  if (parentOf(n) != parent) return -1;
  if (isRed(n) && (isRed(n->left) || isRed(n->right))) return -1;
  const void *key = keyOfItem(t, itemOf(n));
  if (n->left && compareNode(t, key, n->left) < 0) return -1;
  if (n->right && compareNode(t, key, n->right) > 0) return -1;
  int l = checkSubtree(t, n->left, n);
  int r = checkSubtree(t, n->right, n);
  if (l < 0 || r < 0 || l != r) return -1;
  return l + (isBlack(n) ? 1 : 0);
}

/* After the record moved or its entries were handed over: the root must
 * name this header, an empty tree must point at itself. */
void relinkHeader(TreeImpl *t) {
  RbNode *r = rootOf(t);
  if (r) {
    setParent(r, header(t));
  } else {
    t->leftmost = header(t);
    t->rightmost = header(t);
  }
}

TreeIter endOf(TreeImpl *t) { return TreeIter{header(t), t}; }

/* Walks down from the root (left when the key is below a node, else right,
 * so an equal key goes after the existing ones), links a new red node that
 * `fill` writes the item into, and rebalances. Null when `unique` meets an
 * equal key or memory runs out. */
struct Place {
  RbNode *parent; /* the header for an empty tree; null: an equal key met */
  bool left;
};

template <typename Comparer>
MOX_BRANCHY_WALK Place findPlace(const TreeImpl *t, bool unique, Comparer compare) {
  Place at{header(t), false};
  for (RbNode *n = rootOf(t); n;) {
    at.parent = n;
    int c = compare(n);
    if (c == 0 && unique) return Place{nullptr, false};
    at.left = c < 0;
    n = at.left ? n->left : n->right;
  }
  return at;
}

template <typename Fill>
RbNode *insert(TreeImpl *t, bool unique, const void *key, Fill fill) {
  Place at = withComparer(t, key, [&](auto compare) { return findPlace(t, unique, compare); });
  if (at.parent == nullptr) return nullptr;
  RbNode *parent = at.parent;
  bool left = at.left;
  if (t->size == UINT32_MAX) return nullptr;
  RbNode *z = allocNode(t);
  if (z == nullptr) return nullptr;
  fill(itemOf(z));
  z->left = z->right = nullptr;
  z->parent = 0; /* red */
  setParent(z, parent);
  if (parent == header(t)) {
    setRoot(t, z);
    t->leftmost = t->rightmost = z;
  } else if (left) {
    parent->left = z;
    if (parent == t->leftmost) t->leftmost = z;
  } else {
    parent->right = z;
    if (parent == t->rightmost) t->rightmost = z;
  }
  t->size++;
  insertFixup(t, z);
  return z;
}

/* The first node with an equal key met on the way down, or null. */
template <typename Comparer>
MOX_BRANCHY_WALK RbNode *findEqual(const TreeImpl *t, Comparer compare) {
  for (RbNode *n = rootOf(t); n;) {
    int c = compare(n);
    if (c == 0) return n;
    n = c < 0 ? n->left : n->right;
  }
  return nullptr;
}

/* The first node whose key is not below the key (kUpper false) or above it
 * (kUpper true); the header when there is none. */
template <bool kUpper, typename Comparer>
MOX_BRANCHY_WALK RbNode *bound(const TreeImpl *t, Comparer compare) {
  RbNode *result = header(t);
  for (RbNode *n = rootOf(t); n;) {
    int c = compare(n);
    if (kUpper ? c < 0 : c <= 0) {
      result = n;
      n = n->left;
    } else {
      n = n->right;
    }
  }
  return result;
}

}  // namespace

bool TreeImpl_init(TreeImpl *tree, uint32_t key_size, uint32_t item_size, const Comparator *comparator,
                   TreeKeyFunction key_function) {
  if (!LOG_ASSERT_P(comparator != nullptr || key_size > 0, "key_comp || key_size > 0")) return false;
  memset(tree, 0, sizeof *tree);
  tree->leftmost = header(tree);
  tree->rightmost = header(tree);
  tree->key_size = key_size;
  tree->item_size = item_size;
  tree->comparator = comparator;
  tree->key_function = key_function;
  return true;
}

void *TreeImpl_item(const RbNode *node) { return itemOf(node); }

RbNode *TreeImpl_add(TreeImpl *t, bool unique, const void *item) {
  return insert(t, unique, keyOfItem(t, item), [&](uint8_t *to) { memcpy(to, item, t->item_size); });
}

void TreeImpl_pop(TreeImpl *t, RbNode *z) {
  if (t->size == 1) {
    t->leftmost = t->rightmost = header(t);
  } else {
    if (z == t->leftmost) t->leftmost = successor(t, z);
    if (z == t->rightmost) t->rightmost = predecessor(t, z);
  }
  if (z->left && z->right) swapWithPredecessor(t, z, maximum(z->left));
  RbNode *child = z->left ? z->left : z->right;
  RbNode *parent = parentOf(z);
  replaceChild(t, parent, z, child);
  if (child) setParent(child, parent);
  if (isBlack(z)) {
    if (isRed(child))
      setBlack(child);
    else if (parent != header(t))
      deleteFixup(t, child, parent);
  }
  t->size--;
  z->left = z->right = nullptr;
}

void TreeImpl_remove(TreeImpl *t, RbNode *node) {
  TreeImpl_pop(t, node);
  freeNode(t, node);
}

RbNode *TreeImpl_lower(const TreeImpl *t, const void *key) {
  return withComparer(t, key, [&](auto compare) { return bound<false>(t, compare); });
}

RbNode *TreeImpl_upper(const TreeImpl *t, const void *key) {
  return withComparer(t, key, [&](auto compare) { return bound<true>(t, compare); });
}

Map *Map_new(uint32_t key_size, uint32_t value_size, const Comparator *comparator) {
  if (key_size > UINT32_MAX - value_size) return nullptr;
  auto *m = static_cast<Map *>(palloc(sizeof(Map)));
  if (m == nullptr) return nullptr;
  if (!TreeImpl_init(m, key_size, key_size + value_size, comparator, nullptr)) {
    pfree(m);
    return nullptr;
  }
  return m;
}

void Map_clear(Map *m) {
  freeSubtree(m, rootOf(m));
  m->root = 0;
  m->size = 0;
  m->leftmost = m->rightmost = header(m);
}

void Map_free(Map *m) {
  if (m == nullptr) return;
  Map_clear(m);
  pfree(m);
}

TreeIter Map_add(Map *m, bool unique, const void *key, const void *value) {
  RbNode *z = insert(m, unique, key, [&](uint8_t *to) {
    memcpy(to, key, m->key_size);
    memcpy(to + m->key_size, value, m->item_size - m->key_size);
  });
  return z ? TreeIter{z, m} : endOf(m);
}

TreeIter Map_find(Map *m, const void *key) {
  RbNode *n = withComparer(m, key, [&](auto compare) { return findEqual(m, compare); });
  return n ? TreeIter{n, m} : endOf(m);
}

void *Map_get(Map *m, const void *key) {
  TreeIter it = Map_find(m, key);
  return TreeIter_valid(it) ? TreeIter_value(it) : nullptr;
}

bool Map_remove(Map *m, const void *key) { return Map_removeIter(m, Map_find(m, key)); }

bool Map_removeIter(Map *m, TreeIter it) {
  if (it.tree != m || !TreeIter_valid(it)) return false;
  TreeImpl_remove(m, it.node);
  return true;
}

TreeIter Map_begin(Map *m) { return TreeIter{m->leftmost, m}; }

TreeIter Map_end(Map *m) { return endOf(m); }

void Map_range(Map *m, const void *key, TreeIter out[2]) {
  out[0] = TreeIter{TreeImpl_lower(m, key), m};
  out[1] = TreeIter{TreeImpl_upper(m, key), m};
}

Map *Map_copy(const Map *m) {
  auto *c = static_cast<Map *>(palloc(sizeof(Map)));
  if (c == nullptr) return nullptr;
  memcpy(c, m, sizeof *c);
  bool ok = true;
  setRoot(c, copySubtree(c, rootOf(m), header(c), &ok));
  if (!ok) {
    pfree(c);
    return nullptr;
  }
  relinkHeader(c);
  if (rootOf(c)) {
    c->leftmost = minimum(rootOf(c));
    c->rightmost = maximum(rootOf(c));
  }
  return c;
}

bool Map_move(Map *target, Map *source) {
  if (target->size != 0 || target->item_size != source->item_size || target->key_size != source->key_size) return false;
  if (target == source) return true;
  target->leftmost = source->leftmost;
  target->rightmost = source->rightmost;
  target->root = source->root;
  target->size = source->size;
  relinkHeader(target);
  source->root = 0;
  source->size = 0;
  relinkHeader(source);
  return true;
}

void Map_swap(Map *a, Map *b) {
  if (a == b) return;
  TreeImpl keep;
  memcpy(&keep, a, sizeof keep);
  memcpy(a, b, sizeof *a);
  memcpy(b, &keep, sizeof *b);
  relinkHeader(a);
  relinkHeader(b);
}

uint32_t Map_size(const Map *m) { return m->size; }

bool Map_empty(const Map *m) { return m->size == 0; }

bool Map_equal(const Map *a, const Map *b) {
  if (a->item_size != b->item_size || a->key_size != b->key_size || a->size != b->size) return false;
  return sameShape(a, rootOf(a), rootOf(b));
}

bool Map_verify(const Map *m) {
  RbNode *r = rootOf(m);
  bool ok;
  if (r == nullptr) {
    ok = m->size == 0 && m->leftmost == header(m) && m->rightmost == header(m);
  } else {
    ok = isBlack(r) && m->leftmost == minimum(r) && m->rightmost == maximum(r) && checkSubtree(m, r, header(m)) > 0;
  }
  return LOG_ASSERT_P(ok, "TreeImpl_valid(tree_impl)");
}

TreeIter TreeIter_next(TreeIter it) {
  if (it.node == header(it.tree)) return it;
  return TreeIter{successor(it.tree, it.node), it.tree};
}

TreeIter TreeIter_prev(TreeIter it) {
  if (it.node == header(it.tree)) return TreeIter{it.tree->rightmost, it.tree};
  RbNode *p = predecessor(it.tree, it.node);
  return TreeIter{p == header(it.tree) ? it.node : p, it.tree};
}

bool TreeIter_valid(TreeIter it) { return it.node != nullptr && it.tree != nullptr && it.node != header(it.tree); }

bool TreeIter_equal(TreeIter a, TreeIter b) { return a.node == b.node && a.tree == b.tree; }

void *TreeIter_key(TreeIter it) {
  if (!TreeIter_valid(it)) return nullptr;
  return const_cast<void *>(keyOfItem(it.tree, itemOf(it.node)));
}

void *TreeIter_value(TreeIter it) {
  if (!TreeIter_valid(it)) return nullptr;
  uint8_t *item = itemOf(it.node);
  return it.tree->item_size == it.tree->key_size ? item : item + it.tree->key_size;
}

RbNode *Rb_max(const RbNode *node) { return node->left; }

RbNode *Rb_min(const RbNode *node) { return node->right; }
