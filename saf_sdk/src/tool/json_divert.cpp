/* A JSON text with one string value taken out as it passes. */
#include "tool/json_divert.h"

#include <openssl/crypto.h>

#include <new>
#include <utility>

namespace {

/* Longer names are never compared: no step of a path is this long. */
constexpr size_t kNameMax = 64;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void wipeText(std::string *text) {
  OPENSSL_cleanse(text->data(), text->size());
  text->clear();
  text->shrink_to_fit();
}

}  // namespace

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

bool JsonDivert::atPath() const {
  if (containers_.size() != path_.size()) return false;
  for (size_t i = 0; i < path_.size(); ++i) {
    if (containers_[i] != '{' || names_[i] != path_[i]) return false;
  }
  return true;
}

bool JsonDivert::feed(const char *data, size_t n) {
  if (failed_) return false;
  try {
    size_t i = 0;
    while (i < n) {
      if (diverting_ && !escape_) {
        /* The value's run up to its end or an escape, in one piece. */
        size_t j = i;
        while (j < n && data[j] != '"' && data[j] != '\\') ++j;
        if (j > i) {
          if (j - i > maxValue_ - value_.size()) return !(failed_ = true);
          value_.append(data + i, j - i);
          i = j;
          continue;
        }
      }
      if (!step(data[i])) return !(failed_ = true);
      ++i;
    }
  } catch (const std::bad_alloc &) {
    failed_ = true;
  }
  return !failed_;
}

bool JsonDivert::step(char c) {
  if (diverting_) {
    if (escape_) {
      escape_ = false;
      if (c != '/' || value_.size() >= maxValue_) return false;
      value_ += '/';
      return true;
    }
    if (c == '\\') {
      escape_ = true;
      return true;
    }
    diverting_ = false;  /* c is the closing quote: the value's other bytes came in runs */
    kept_ += '"';
    return true;
  }

  kept_ += c;
  if (inString_) {
    if (escape_) {
      escape_ = false;
    } else if (c == '\\') {
      escape_ = true;
    } else if (c == '"') {
      inString_ = false;
      if (readingName_ && !containers_.empty()) names_.back() = textLong_ ? std::string() : text_;
      readingName_ = false;
      return true;
    }
    if (text_.size() < kNameMax) {
      text_ += c;
    } else {
      textLong_ = true;
    }
    return true;
  }

  switch (c) {
    case '"':
      if (afterColon_ && atPath()) {
        if (found_) return false;  /* the member twice */
        found_ = true;
        diverting_ = true;
        afterColon_ = false;
        return true;
      }
      inString_ = true;
      text_.clear();
      textLong_ = false;
      readingName_ = expectName_;
      expectName_ = false;
      afterColon_ = false;
      return true;
    case ':':
      afterColon_ = true;
      return true;
    case '{':
    case '[':
      containers_.push_back(c);
      names_.emplace_back();
      expectName_ = c == '{';
      afterColon_ = false;
      return true;
    case '}':
    case ']':
      if (!containers_.empty()) {
        containers_.pop_back();
        names_.pop_back();
      }
      expectName_ = false;
      afterColon_ = false;
      return true;
    case ',':
      expectName_ = !containers_.empty() && containers_.back() == '{';
      afterColon_ = false;
      return true;
    default:
      if (!isSpace(c)) afterColon_ = false;  /* a value that is no string */
      return true;
  }
}
