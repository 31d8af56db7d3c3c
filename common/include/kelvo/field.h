/*
 * A text into a fixed character field of a C record (a name, a PIN, an
 * address): the text, a NUL, and NULs to the end of the field, so that no
 * byte of what the field held before stays behind it.
 *
 * copyField returns whether the whole text fit with its NUL. When it did
 * not, the field holds the text's first size - 1 bytes and the NUL: a
 * caller that truncates ignores the result, one that refuses a text too
 * long checks it (and logs as it likes).
 *
 *   if (!kelvo::copyField(record.url, url)) return SAF_ERR_INVALID_PARAM;
 *
 * A C string is read up to its NUL or the field's size, whichever comes
 * first, so a source that is itself a field need not end with a NUL if it
 * is no shorter than the destination.
 */
#ifndef KELVO_FIELD_H
#define KELVO_FIELD_H

#include <string.h>

#include <cstddef>
#include <string_view>

namespace kelvo {

inline bool copyField(char *field, size_t size, std::string_view text) noexcept {
  if (size == 0) return false; /* not even the NUL fits */
  size_t n = text.size() < size ? text.size() : size - 1;
  if (n != 0) memcpy(field, text.data(), n);
  memset(field + n, 0, size - n);
  return n == text.size();
}

inline bool copyField(char *field, size_t size, const char *text) noexcept {
  return copyField(field, size, text == nullptr ? std::string_view() : std::string_view(text, strnlen(text, size)));
}

template <size_t N>
bool copyField(char (&field)[N], std::string_view text) noexcept {
  return copyField(field, N, text);
}

template <size_t N>
bool copyField(char (&field)[N], const char *text) noexcept {
  return copyField(field, N, text);
}

}  // namespace kelvo

#endif
