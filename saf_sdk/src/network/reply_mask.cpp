/* Masking of the access token in logged reply texts. */
#include "network/reply_mask.h"

#include <strings.h>

#include <new>

namespace {

constexpr std::string_view kName = "accessToken";
constexpr std::string_view kMask = "***";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

/* Where an unquoted value ends. */
bool endsBareValue(char c) { return isSpace(c) || c == ',' || c == '}' || c == ']' || c == ';' || c == '&' || c == '<'; }

size_t skipSpace(std::string_view text, size_t i) {
  while (i < text.size() && isSpace(text[i])) ++i;
  return i;
}

/* Offset of the name at or after `from`, any letter case; npos when none. */
size_t findName(std::string_view text, size_t from) {
  for (size_t i = from; i + kName.size() <= text.size(); ++i) {
    if (strncasecmp(text.data() + i, kName.data(), kName.size()) == 0) return i;
  }
  return std::string_view::npos;
}

/* End of the value that starts at `i`: past the closing quote of a quoted
 * text (escapes skipped; the end of the reply when it is cut), else at the
 * first character that ends a bare value. */
size_t valueEnd(std::string_view text, size_t i, bool *quoted) {
  *quoted = i < text.size() && text[i] == '"';
  if (*quoted) {
    for (size_t j = i + 1; j < text.size(); ++j) {
      if (text[j] == '\\') {
        ++j;
      } else if (text[j] == '"') {
        return j + 1;
      }
    }
    return text.size();
  }
  size_t j = i;
  while (j < text.size() && !endsBareValue(text[j])) ++j;
  return j;
}

}  // namespace

/* The name may stand quoted (JSON) or bare (a broken or non-JSON reply), and
 * be followed by ':' or '='; its value is replaced, quoted or not. */
std::string Net_maskReply(std::string_view text) {
  try {
    std::string out;
    out.reserve(text.size());
    size_t copied = 0;
    for (size_t at = findName(text, 0); at != std::string_view::npos; at = findName(text, copied)) {
      size_t i = at + kName.size();
      if (i < text.size() && text[i] == '"') ++i;
      i = skipSpace(text, i);
      if (i >= text.size() || (text[i] != ':' && text[i] != '=')) {
        /* The name without a value after it: keep it and look further. */
        out.append(text.substr(copied, i - copied));
        copied = i;
        continue;
      }
      size_t start = skipSpace(text, i + 1);
      bool quoted = false;
      size_t end = valueEnd(text, start, &quoted);
      out.append(text.substr(copied, start - copied));
      out.append(quoted ? "\"***\"" : kMask);
      copied = end;
    }
    out.append(text.substr(copied));
    return out;
  } catch (const std::bad_alloc &) {
    return std::string();
  }
}
