/* String: small-buffer string of narrow (1-byte) or wide (4-byte) characters. */
#include "mox/common/util/str_impl.h"

#include <algorithm>
#include <cstring>
#include <cwchar>

#include "mox/common/util/memory.h"

namespace {

// Inline capacities count characters and leave out the terminator: (15 + 1) * 1 and (3 + 1) * 4
// are both 16 bytes.
constexpr uint64_t kInlineNarrow = 15;
constexpr uint64_t kInlineWide = 3;

// meta packs the width flag, the heap flag and the length into one word.
bool isWide(const String *s) { return (s->meta & STRING_WIDE_BIT) != 0; }
bool onHeap(const String *s) { return (s->meta & STRING_HEAP_BIT) != 0; }
uint64_t charSize(const String *s) { return isWide(s) ? 4 : 1; }
uint64_t length(const String *s) { return s->meta & STRING_LENGTH_MASK; }

// Keeps the flag bits and overwrites only the length bits. n must fit STRING_LENGTH_MASK, which
// ensure and openGap check before growing.
void setLength(String *s, uint64_t n) { s->meta = (s->meta & ~STRING_LENGTH_MASK) | n; }

char *chars(String *s) { return onHeap(s) ? s->u.heap.buffer : s->u.inline_chars; }
const char *chars(const String *s) { return onHeap(s) ? s->u.heap.buffer : s->u.inline_chars; }

uint64_t capacity(const String *s) {
  if (onHeap(s)) return s->u.heap.capacity;
  return isWide(s) ? kInlineWide : kInlineNarrow;
}

char *charAt(String *s, uint64_t index) { return chars(s) + index * charSize(s); }

/* Length of a text argument in characters of this String's width. */
uint64_t textLength(const String *s, const char *text, int64_t n) {
  // A count of zero or more is taken as given. A negative count means text is terminated and is
  // measured with strlen or wcslen, by this String's width; null text measures 0.
  if (n >= 0) return static_cast<uint64_t>(n);
  if (text == nullptr) return 0;
  return isWide(s) ? wcslen(reinterpret_cast<const wchar_t *>(text)) : strlen(text);
}

/* Ensures room for `needed` characters (plus the terminator). When growing,
 * the new capacity is max(needed, 2 * capacity) and the first `keep`
 * characters are carried over. Nothing changes on failure. */
bool ensure(String *s, uint64_t needed, uint64_t keep) {
  uint64_t cap = capacity(s);
  if (needed <= cap) return true;
  if (needed > STRING_LENGTH_MASK) return false;
  // Example: an inline narrow String (capacity 15) that needs 20 grows to 30 and allocates 31
  // bytes.
  uint64_t grown = std::max(needed, 2 * cap);
  uint32_t bytes;
  // The + 1 is the terminator slot. When the doubled size would not fit in 32 bits, the exact size
  // is tried.
  if (!Mem_mulSize(grown + 1, charSize(s), &bytes)) {
    grown = needed;
    if (!Mem_mulSize(grown + 1, charSize(s), &bytes)) return false;
  }
  auto *buffer = static_cast<char *>(palloc(bytes));
  if (buffer == nullptr) return false;
  // Copies out of the old storage before freeing it; the new block is separate, so memcpy is
  // enough.
  memcpy(buffer, chars(s), keep * charSize(s));
  if (onHeap(s)) pfree(s->u.heap.buffer);
  s->u.heap.buffer = buffer;
  s->u.heap.capacity = grown;
  // From here on the String stays on the heap; clearing or erasing never brings it back inline.
  s->meta |= STRING_HEAP_BIT;
  return true;
}

void putChars(String *s, uint64_t index, uint64_t n, int c) {
  if (isWide(s)) {
    int32_t w = c;
    // memcpy writes each 4-byte character whatever the buffer's alignment.
    for (uint64_t i = 0; i < n; i++) memcpy(charAt(s, index + i), &w, 4);
  } else {
    memset(charAt(s, index), c, n);
  }
}

/* Opens a gap of n characters at `index`; false when index > length. */
bool openGap(String *s, uint64_t index, uint64_t n) {
  uint64_t len = length(s);
  if (index > len) return false;
  if (n > STRING_LENGTH_MASK - len || !ensure(s, len + n, len)) return false;
  memmove(charAt(s, index + n), charAt(s, index), (len - index) * charSize(s));
  setLength(s, len + n);
  return true;
}

int32_t charValue(const String *s, uint64_t index) {
  const char *p = chars(s) + index * charSize(s);
  if (isWide(s)) {
    int32_t w;
    memcpy(&w, p, 4);
    return w;
  }
  // Narrow characters are sign-extended through int8_t, so the byte 0xFF reads as -1.
  return static_cast<int8_t>(*p);
}

bool sameChar(const String *s, uint64_t index, int c) {
  // Narrow strings compare only the low byte, so c = 255 matches a byte that reads as -1.
  return isWide(s) ? charValue(s, index) == c : static_cast<char>(charValue(s, index)) == static_cast<char>(c);
}

}  // namespace

String String_make(void) {
  String s;
  // All zero bits: narrow, inline, length 0.
  memset(&s, 0, sizeof s);
  return s;
}

String String_from(const char *text, int64_t n) {
  String s = String_make();
  String_fill(&s, text, n);
  return s;
}

void String_destroy(String *s) {
  if (onHeap(s)) pfree(s->u.heap.buffer);
  // Keeps the width flag, so a wide String stays wide after destroy and can be filled again.
  uint64_t wide = s->meta & STRING_WIDE_BIT;
  memset(s, 0, sizeof *s);
  s->meta = wide;
}

bool String_fill(String *s, const char *text, int64_t n) {
  uint64_t len = textLength(s, text, n);
  if (!ensure(s, len, 0)) return false;
  /* The text may lie inside this String. */
  memmove(chars(s), text, len * charSize(s));
  setLength(s, len);
  return true;
}

bool String_filln(String *s, uint64_t n, int c) {
  if (!ensure(s, n, 0)) return false;
  putChars(s, 0, n, c);
  setLength(s, n);
  return true;
}

bool String_insert(String *s, uint64_t index, const char *text, int64_t n) {
  uint64_t len = textLength(s, text, n);
  if (index > length(s)) return false;
  const char *begin = chars(s);
  // The range covers the whole buffer, terminator slot included, so any pointer into the storage
  // counts as this String's own text.
  const char *end = begin + (capacity(s) + 1) * charSize(s);
  // openGap may free or move the buffer. The piece is therefore copied into a temporary of the
  // same width first, and s is unchanged if that copy fails.
  if (text >= begin && text < end) {
    /* Inserting a piece of this String: copy it out first. */
    String copy = String_make();
    copy.meta = s->meta & STRING_WIDE_BIT;
    if (!String_fill(&copy, text, static_cast<int64_t>(len))) return false;
    bool ok = String_insert(s, index, chars(&copy), static_cast<int64_t>(len));
    String_destroy(&copy);
    return ok;
  }
  if (!openGap(s, index, len)) return false;
  memcpy(charAt(s, index), text, len * charSize(s));
  return true;
}

bool String_insertn(String *s, uint64_t index, uint64_t n, int c) {
  if (!openGap(s, index, n)) return false;
  putChars(s, index, n, c);
  return true;
}

bool String_append(String *s, const char *text, int64_t n) { return String_insert(s, length(s), text, n); }

bool String_appendn(String *s, uint64_t n, int c) { return String_insertn(s, length(s), n, c); }

bool String_push(String *s, int c) { return String_insertn(s, length(s), 1, c); }

// Gives the last character as int8_t, and 0 when the String is empty.
int8_t String_pop(String *s) {
  uint64_t len = length(s);
  if (len == 0) return 0;
  int8_t c = static_cast<int8_t>(charValue(s, len - 1));
  setLength(s, len - 1);
  return c;
}

bool String_erase(String *s, uint64_t index, int64_t count) {
  uint64_t len = length(s);
  if (index > len) return false;
  // A negative count erases to the end: with length 5, index 2 and count -1, n is 3 and the length
  // becomes 2.
  uint64_t n = count < 0 ? len - index : static_cast<uint64_t>(count);
  if (n > len - index) return false;
  memmove(charAt(s, index), charAt(s, index + n), (len - index - n) * charSize(s));
  setLength(s, len - n);
  return true;
}

// Buffer and capacity are kept.
void String_clear(String *s) { setLength(s, 0); }

bool String_reserve(String *s, uint64_t n) { return ensure(s, n, length(s)); }

char *String_str(String *s) {
  // Writes the terminator at the length. ensure always reserves one character past the capacity,
  // so this write stays inside the buffer.
  putChars(s, length(s), 1, 0);
  return chars(s);
}

uint64_t String_size(const String *s) { return length(s); }

uint64_t String_capacity(const String *s) { return capacity(s); }

bool String_empty(const String *s) { return length(s) == 0; }

char *String_at(String *s, uint64_t index) { return index < length(s) ? charAt(s, index) : nullptr; }

char *String_back(String *s) { return length(s) ? charAt(s, length(s) - 1) : nullptr; }

int String_compare(String *a, String *b) {
  // wcscmp is used only when both Strings are wide; any other pair is compared byte by byte with
  // strcmp.
  if (isWide(a) && isWide(b))
    return wcscmp(reinterpret_cast<const wchar_t *>(String_str(a)), reinterpret_cast<const wchar_t *>(String_str(b)));
  return strcmp(String_str(a), String_str(b));
}

int String_compare2(const String *a, uint64_t ai, const String *b, uint64_t bi, uint64_t n) {
  // Both ranges must lie inside their strings, otherwise the result is -1. The byte count follows
  // a's character width.
  if (ai > length(a) || n > length(a) - ai || bi > length(b) || n > length(b) - bi) return -1;
  return memcmp(chars(a) + ai * charSize(a), chars(b) + bi * charSize(b), n * charSize(a));
}

int64_t String_findc(const String *s, uint64_t from, int c) {
  uint64_t len = length(s);
  for (uint64_t i = from; i < len; i++)
    if (sameChar(s, i, c)) return static_cast<int64_t>(i - from);
  return -1;
}

int64_t String_rfindc(const String *s, uint64_t from, int c) {
  uint64_t len = length(s);
  if (from >= len) return -1;
  // Scans from the last character down to `from`. Testing i-- > from avoids wrapping around when
  // from is 0.
  for (uint64_t i = len; i-- > from;)
    if (sameChar(s, i, c)) return static_cast<int64_t>(i - from);
  return -1;
}

int64_t String_finds(const String *s, uint64_t from, const char *text) {
  uint64_t len = length(s);
  if (from >= len || text == nullptr) return -1;
  uint64_t cs = charSize(s);
  uint64_t n = textLength(s, text, -1);
  if (n > len - from) return -1;
  // Tries every start position in turn. An empty text matches at offset 0.
  for (uint64_t i = from; i + n <= len; i++)
    if (memcmp(chars(s) + i * cs, text, n * cs) == 0) return static_cast<int64_t>(i - from);
  return -1;
}
