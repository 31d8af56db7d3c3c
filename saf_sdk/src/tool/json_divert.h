/*
 * A JSON text passed through in pieces, as it arrives, with one string
 * value taken out: the value of the member at `path` (member names from the
 * root, every step an object) goes to value() instead, and the kept text
 * holds "" in its place. So a reply whose one member is megabytes of base64
 * is parsed without that member ever being copied by the parser, and the
 * large text is held once.
 *
 *   JsonDivert divert({"data", "fillKeyDataEnc"}, maxValue);
 *   divert.feed(piece, n);  ...
 *   json_t *tree = Json_parse(divert.kept().data(), divert.kept().size());
 *
 * The member taken is the one Json_find would read on the parsed tree: at
 * each step the first member, in text order, whose decoded name equals the
 * step in any letter case (strcasecmp), whatever its value. A step whose
 * first match is no object (or, at the last step, no string) takes nothing;
 * later matches are kept as they are.
 *
 * Member names and the value are decoded as Jansson decodes strings: the
 * escapes \" \\ \/ \b \f \n \r \t and \uXXXX (a pair for a character past
 * U+FFFF), strict UTF-8. A value that Jansson would refuse (an unknown or
 * cut escape, a lone surrogate, \u0000, a control byte, invalid UTF-8), or
 * whose decoded bytes pass maxValue, makes feed() fail. Everything else is
 * copied unchanged, so the kept text is valid JSON exactly when the input
 * is, and value() holds the bytes Jansson would have decoded.
 */
#ifndef KELVO_SAF_TOOL_JSON_DIVERT_H
#define KELVO_SAF_TOOL_JSON_DIVERT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

/* The body of one JSON string (the bytes between its quotes), decoded byte
 * by byte as Jansson decodes it. */
class JsonStringDecoder {
 public:
  enum Result { kMore, kEnd, kInvalid };

  /* allowNul: \u0000 decodes to a 0 byte instead of being refused (as
   * Jansson does with JSON_ALLOW_NUL). */
  explicit JsonStringDecoder(bool allowNul = false) : allowNul_(allowNul) {}

  /* One more byte; kEnd when it is the closing quote. Decoded bytes are
   * appended to `out` unless it is null. After kInvalid the body is not a
   * JSON string and the decoder must be reset before it is used again. */
  Result take(unsigned char c, std::string *out);
  /* Whether the next byte is read as plain text (no escape, surrogate pair
   * or UTF-8 sequence under way). */
  bool plain() const { return state_ == kText; }
  void reset() { *this = JsonStringDecoder(allowNul_); }

 private:
  enum State : uint8_t { kText, kEscape, kHex, kPairBackslash, kPairU, kUtf8 };
  Result codePoint(uint32_t cp, std::string *out);

  bool allowNul_;
  State state_ = kText;
  uint8_t hexLeft_ = 0;
  uint8_t utf8Left_ = 0;
  unsigned char utf8Low_ = 0; /* range of the next continuation byte */
  unsigned char utf8High_ = 0;
  uint32_t hex_ = 0;
  uint32_t highSurrogate_ = 0; /* waiting for its low half; 0 when none */
};

class JsonDivert {
 public:
  JsonDivert(std::vector<std::string> path, size_t maxValue);
  ~JsonDivert();
  JsonDivert(const JsonDivert &) = delete;
  JsonDivert &operator=(const JsonDivert &) = delete;

  /* Passes `n` more bytes through; false (and every later call false) when
   * the value cannot be taken or memory runs out. */
  bool feed(const char *data, size_t n);
  /* Room for a value of about `n` bytes, taken once before it arrives. */
  void reserve(size_t n);

  std::string &kept() { return kept_; }
  std::string &value() { return value_; }
  /* Whether the value was found and ended. */
  bool complete() const { return found_ && !diverting_; }
  /* Wipes and frees both texts (they may hold key material). */
  void wipe();

 private:
  /* An open object or array. onPath: it is the value the look-up reaches
   * after levels().size() steps; matched: its member for that step was seen
   * (only the first counts); current: the member being read is that one. */
  struct Level {
    char kind;
    bool onPath;
    bool matched;
    bool current;
  };

  bool step(unsigned char c);
  void endName();
  bool divertsHere() const;

  std::vector<std::string> path_;
  size_t maxValue_;
  std::string kept_;
  std::string value_;
  bool failed_ = false;
  bool found_ = false;
  bool diverting_ = false;
  JsonStringDecoder valueDecoder_;
  /* The lexer of the kept text: inside a string (and after a backslash in
   * it), the open containers, what the next token is. A member name is
   * decoded as it passes, up to a length no step reaches. */
  bool inString_ = false;
  bool escape_ = false;
  bool rootSeen_ = false;
  bool expectName_ = false;
  bool readingName_ = false;
  bool afterColon_ = false;
  std::vector<Level> levels_;
  JsonStringDecoder nameDecoder_;
  std::string name_;
  bool nameUsable_ = false;
};

#endif
