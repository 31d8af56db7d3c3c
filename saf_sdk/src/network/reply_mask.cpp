/* Masking of the access token in logged reply texts. */
#include "network/reply_mask.h"

#include <strings.h>

#include <algorithm>
#include <new>
#include <vector>

#include "tool/json_divert.h"

namespace {

constexpr std::string_view kName = "accessToken";
constexpr std::string_view kMask = "***";
/* Longer names are not decoded to the end: they are not the name. */
constexpr size_t kNameMax = 64;

/* A value to mask: [start, end) of the text, and whether it is quoted. */
struct Span {
  size_t start;
  size_t end;
  bool quoted;
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

/* Where an unquoted value ends. */
bool endsBareValue(char c) {
  return isSpace(c) || c == ',' || c == '}' || c == ']' || c == ';' || c == '&' || c == '<';
}

size_t skipSpace(std::string_view text, size_t i) {
  while (i < text.size() && isSpace(text[i])) ++i;
  return i;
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

/* The value after a name that ends at `i` (a closing quote already passed):
 * spaces, then ':' or '=', then the value. False when no value follows. */
bool valueAfter(std::string_view text, size_t i, Span *span) {
  i = skipSpace(text, i);
  if (i >= text.size() || (text[i] != ':' && text[i] != '=')) return false;
  span->start = skipSpace(text, i + 1);
  span->end = valueEnd(text, span->start, &span->quoted);
  return true;
}

/* Offset of the name's raw spelling at or after `from`, any letter case;
 * npos when none. */
size_t findName(std::string_view text, size_t from) {
  for (size_t i = from; i + kName.size() <= text.size(); ++i) {
    if (strncasecmp(text.data() + i, kName.data(), kName.size()) == 0) return i;
  }
  return std::string_view::npos;
}

/* The text scan: the name spelled plainly, quoted (JSON) or bare (a broken
 * or non-JSON reply), wherever it stands. */
void rawNames(std::string_view text, std::vector<Span> *spans) {
  for (size_t at = findName(text, 0); at != std::string_view::npos;) {
    size_t i = at + kName.size();
    if (i < text.size() && text[i] == '"') ++i;
    Span span = {};
    if (valueAfter(text, i, &span)) {
      spans->push_back(span);
      i = span.end;
    }
    at = findName(text, i);
  }
}

/* Whether a decoded member name is the name as the parser's case-blind
 * look-up reads it. U+0000 bytes are left out: the parser refuses such a
 * name, and masking its value too costs nothing. */
bool isTokenName(std::string name) {
  name.erase(std::remove(name.begin(), name.end(), '\0'), name.end());
  return strcasecmp(name.c_str(), std::string(kName).c_str()) == 0;
}

/* The JSON scan: every string of the text, as JSON delimits strings, is
 * decoded as the parser decodes member names, so that any spelling of the
 * name ("access\u0054oken", "\u0061ccessToken") is found. A string cut by
 * the end of the text ends the scan. */
void decodedNames(std::string_view text, std::vector<Span> *spans) {
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '"') {
      ++i;
      continue;
    }
    JsonStringDecoder decoder(true);
    std::string name;
    bool usable = true;
    bool escape = false;
    size_t j = i + 1;
    for (; j < text.size(); ++j) {
      unsigned char c = static_cast<unsigned char>(text[j]);
      if (!escape && c == '"') break;
      escape = !escape && c == '\\';
      if (usable) usable = decoder.take(c, &name) == JsonStringDecoder::kMore && name.size() <= kNameMax;
    }
    if (j >= text.size()) return;
    Span span = {};
    if (usable && decoder.plain() && isTokenName(name) && valueAfter(text, j + 1, &span)) {
      spans->push_back(span);
      i = std::max(span.end, j + 1);
    } else {
      i = j + 1;
    }
  }
}

}  // namespace

/* Both scans mark values; every marked value (overlapping ones as one) is
 * replaced, quoted or not. */
std::string Net_maskReply(std::string_view text) {
  try {
    std::vector<Span> spans;
    rawNames(text, &spans);
    decodedNames(text, &spans);
    std::sort(spans.begin(), spans.end(), [](const Span &a, const Span &b) { return a.start < b.start; });
    std::string out;
    out.reserve(text.size());
    size_t copied = 0;
    for (const Span &span : spans) {
      if (span.start >= copied) {
        out.append(text.substr(copied, span.start - copied));
        out.append(span.quoted ? "\"***\"" : kMask);
      }
      copied = std::max(copied, span.end);
    }
    if (copied < text.size()) out.append(text.substr(copied));
    return out;
  } catch (const std::bad_alloc &) {
    return std::string();
  }
}
