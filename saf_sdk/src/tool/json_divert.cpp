/* A JSON text with one string value taken out as it passes. */
#include "tool/json_divert.h"

#include <openssl/crypto.h>
#include <strings.h>

#include <new>
#include <utility>

namespace {

/* Longer names are never compared: no step of a path is this long. */
constexpr size_t kNameMax = 64;

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

/* Bytes of a value's body that need no decoding: printable ASCII other
 * than the quote and the backslash. */
bool isPlainByte(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

int hexDigit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void wipeText(std::string *text) {
  OPENSSL_cleanse(text->data(), text->size());
  text->clear();
  text->shrink_to_fit();
}

/* A decoded name as Json_find compares it. A name holding U+0000 never
 * matches (Jansson refuses such a name). */
bool sameName(const std::string &name, const std::string &step) {
  return name.find('\0') == std::string::npos && strcasecmp(name.c_str(), step.c_str()) == 0;
}

}  // namespace

JsonStringDecoder::Result JsonStringDecoder::codePoint(uint32_t cp, std::string *out) {
  state_ = kText;
  if (cp == 0 && !allowNul_) return kInvalid; /* as Jansson without JSON_ALLOW_NUL */
  if (out == nullptr) return kMore;
  if (cp < 0x80) {
    *out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out += static_cast<char>(0xC0 | (cp >> 6));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out += static_cast<char>(0xE0 | (cp >> 12));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (cp >> 18));
    *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return kMore;
}

JsonStringDecoder::Result JsonStringDecoder::take(unsigned char c, std::string *out) {
  switch (state_) {
    case kText:
      if (c == '"') return kEnd;
      if (c == '\\') {
        state_ = kEscape;
        return kMore;
      }
      if (c < 0x20) return kInvalid; /* a control byte must be escaped */
      if (c < 0x80) {
        if (out != nullptr) *out += static_cast<char>(c);
        return kMore;
      }
      /* The first byte of a UTF-8 sequence: its length and the range of
       * the byte after it exclude overlong forms, surrogates and code
       * points past U+10FFFF (RFC 3629). */
      utf8Low_ = 0x80;
      utf8High_ = 0xBF;
      if (c >= 0xC2 && c <= 0xDF) {
        utf8Left_ = 1;
      } else if (c >= 0xE0 && c <= 0xEF) {
        utf8Left_ = 2;
        if (c == 0xE0) utf8Low_ = 0xA0;
        if (c == 0xED) utf8High_ = 0x9F;
      } else if (c >= 0xF0 && c <= 0xF4) {
        utf8Left_ = 3;
        if (c == 0xF0) utf8Low_ = 0x90;
        if (c == 0xF4) utf8High_ = 0x8F;
      } else {
        return kInvalid;
      }
      state_ = kUtf8;
      if (out != nullptr) *out += static_cast<char>(c);
      return kMore;
    case kUtf8:
      if (c < utf8Low_ || c > utf8High_) return kInvalid;
      utf8Low_ = 0x80;
      utf8High_ = 0xBF;
      if (--utf8Left_ == 0) state_ = kText;
      if (out != nullptr) *out += static_cast<char>(c);
      return kMore;
    case kEscape: {
      char decoded = 0;
      switch (c) {
        case '"': decoded = '"'; break;
        case '\\': decoded = '\\'; break;
        case '/': decoded = '/'; break;
        case 'b': decoded = '\b'; break;
        case 'f': decoded = '\f'; break;
        case 'n': decoded = '\n'; break;
        case 'r': decoded = '\r'; break;
        case 't': decoded = '\t'; break;
        case 'u':
          state_ = kHex;
          hexLeft_ = 4;
          hex_ = 0;
          return kMore;
        default: return kInvalid;
      }
      state_ = kText;
      if (out != nullptr) *out += decoded;
      return kMore;
    }
    case kHex: {
      int digit = hexDigit(c);
      if (digit < 0) return kInvalid;
      hex_ = hex_ << 4 | static_cast<uint32_t>(digit);
      if (--hexLeft_ > 0) return kMore;
      uint32_t unit = hex_;
      if (highSurrogate_ != 0) {
        uint32_t high = highSurrogate_;
        highSurrogate_ = 0;
        if (unit < 0xDC00 || unit > 0xDFFF) return kInvalid;
        return codePoint(0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00), out);
      }
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        highSurrogate_ = unit;
        state_ = kPairBackslash;
        return kMore;
      }
      if (unit >= 0xDC00 && unit <= 0xDFFF) return kInvalid;
      return codePoint(unit, out);
    }
    case kPairBackslash:
      /* A high surrogate stands only directly before its low half. */
      if (c != '\\') return kInvalid;
      state_ = kPairU;
      return kMore;
    case kPairU:
      if (c != 'u') return kInvalid;
      state_ = kHex;
      hexLeft_ = 4;
      hex_ = 0;
      return kMore;
  }
  return kInvalid;
}

JsonDivert::JsonDivert(std::vector<std::string> path, size_t maxValue) : path_(std::move(path)), maxValue_(maxValue) {}

JsonDivert::~JsonDivert() { wipe(); }

void JsonDivert::wipe() {
  wipeText(&kept_);
  wipeText(&value_);
}

void JsonDivert::reserve(size_t n) {
  try {
    if (value_.empty()) value_.reserve(n < maxValue_ ? n : maxValue_);
  } catch (const std::bad_alloc &) {
    /* The value then grows as it comes. */
  }
}

bool JsonDivert::feed(const char *data, size_t n) {
  if (failed_) return false;
  const unsigned char *bytes = reinterpret_cast<const unsigned char *>(data);
  try {
    size_t i = 0;
    while (i < n) {
      if (diverting_ && valueDecoder_.plain()) {
        /* The value's run of plain bytes, in one piece. */
        size_t j = i;
        while (j < n && isPlainByte(bytes[j])) ++j;
        if (j > i) {
          if (j - i > maxValue_ - value_.size()) return !(failed_ = true);
          value_.append(data + i, j - i);
          i = j;
          continue;
        }
      }
      if (!step(bytes[i])) return !(failed_ = true);
      ++i;
    }
  } catch (const std::bad_alloc &) {
    failed_ = true;
  }
  return !failed_;
}

/* Whether a string value starting now is the one the look-up reads: the
 * member being read is the first match of the last step, in an object the
 * look-up reaches. */
bool JsonDivert::divertsHere() const {
  if (!afterColon_ || levels_.empty() || levels_.size() != path_.size()) return false;
  const Level &level = levels_.back();
  return level.kind == '{' && level.onPath && level.current;
}

void JsonDivert::endName() {
  Level &level = levels_.back();
  size_t depth = levels_.size() - 1;
  level.current = false;
  if (level.onPath && !level.matched && depth < path_.size() && nameUsable_ && nameDecoder_.plain() &&
      sameName(name_, path_[depth])) {
    level.matched = true;
    level.current = true;
  }
}

bool JsonDivert::step(unsigned char c) {
  if (diverting_) {
    JsonStringDecoder::Result r = valueDecoder_.take(c, &value_);
    if (r == JsonStringDecoder::kInvalid || value_.size() > maxValue_) return false;
    if (r == JsonStringDecoder::kEnd) {
      diverting_ = false;
      kept_ += '"';
    }
    return true;
  }

  kept_ += static_cast<char>(c);
  if (inString_) {
    /* Where the string ends: the first quote not escaped. A name is also
     * decoded; one that is invalid or too long matches no step (the parser
     * refuses an invalid one anyway). */
    bool ends = !escape_ && c == '"';
    escape_ = !escape_ && c == '\\';
    if (ends) {
      inString_ = false;
      if (readingName_ && !levels_.empty()) endName();
      readingName_ = false;
    } else if (readingName_ && nameUsable_) {
      nameUsable_ = nameDecoder_.take(c, &name_) == JsonStringDecoder::kMore && name_.size() <= kNameMax;
    }
    return true;
  }

  switch (c) {
    case '"':
      if (divertsHere()) {
        found_ = true;
        diverting_ = true;
        afterColon_ = false;
        valueDecoder_.reset();
        return true;
      }
      inString_ = true;
      escape_ = false;
      readingName_ = expectName_;
      if (readingName_) {
        name_.clear();
        nameUsable_ = true;
        nameDecoder_.reset();
      }
      expectName_ = false;
      afterColon_ = false;
      return true;
    case ':': afterColon_ = true; return true;
    case '{':
    case '[': {
      bool onPath = false;
      if (levels_.empty()) {
        onPath = c == '{' && !rootSeen_ && !path_.empty();
        rootSeen_ = true;
      } else {
        const Level &parent = levels_.back();
        onPath = c == '{' && afterColon_ && parent.kind == '{' && parent.onPath && parent.current &&
                 levels_.size() < path_.size();
      }
      levels_.push_back({static_cast<char>(c), onPath, false, false});
      expectName_ = c == '{';
      afterColon_ = false;
      return true;
    }
    case '}':
    case ']':
      if (!levels_.empty()) levels_.pop_back();
      expectName_ = false;
      afterColon_ = false;
      return true;
    case ',':
      expectName_ = !levels_.empty() && levels_.back().kind == '{';
      afterColon_ = false;
      return true;
    default:
      if (!isSpace(c)) afterColon_ = false; /* a value that is no string */
      return true;
  }
}
