/* String: a 24-byte value with small-buffer storage. Word 0 holds the length
 * (bits 0-61), the wide flag (bit 62, 4-byte characters) and the heap flag
 * (bit 63). Inline, the other 16 bytes hold up to 15 narrow or 3 wide
 * characters and the terminator; on the heap, word 1 is the buffer (capacity
 * + 1 characters) and word 2 the capacity. Mutating operations do not write
 * the terminator; String_str does. A length argument of -1 means the whole
 * terminated text. Allocation failures leave the String unchanged. */
#ifndef MOX_COMMON_UTIL_STR_IMPL_H
#define MOX_COMMON_UTIL_STR_IMPL_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct StrImpl {
  uint64_t meta;
  union {
    char inline_chars[16];
    struct {
      char *buffer;
      uint64_t capacity;
    } heap;
  } u;
} StrImpl;
typedef StrImpl String;

#define STRING_LENGTH_MASK ((UINT64_C(1) << 62) - 1)
#define STRING_WIDE_BIT (UINT64_C(1) << 62)
#define STRING_HEAP_BIT (UINT64_C(1) << 63)

String String_make(void);
String String_from(const char *text, int64_t length);
void String_destroy(String *s);
bool String_fill(String *s, const char *text, int64_t length);
bool String_filln(String *s, uint64_t n, int c);
bool String_insert(String *s, uint64_t index, const char *text, int64_t length);
bool String_insertn(String *s, uint64_t index, uint64_t n, int c);
bool String_append(String *s, const char *text, int64_t length);
bool String_appendn(String *s, uint64_t n, int c);
bool String_push(String *s, int c);
int8_t String_pop(String *s);
/* count -1: up to the end. */
bool String_erase(String *s, uint64_t index, int64_t count);
void String_clear(String *s);
bool String_reserve(String *s, uint64_t n);
char *String_str(String *s);
uint64_t String_size(const String *s);
uint64_t String_capacity(const String *s);
bool String_empty(const String *s);
char *String_at(String *s, uint64_t index);
char *String_back(String *s);
int String_compare(String *a, String *b);
int String_compare2(const String *a, uint64_t ai, const String *b, uint64_t bi, uint64_t n);
/* Searches return the position counted from `from`, -1 when absent. */
int64_t String_findc(const String *s, uint64_t from, int c);
int64_t String_rfindc(const String *s, uint64_t from, int c);
int64_t String_finds(const String *s, uint64_t from, const char *text);

#ifdef __cplusplus
}
#endif

#endif
