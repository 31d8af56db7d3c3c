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
 * Only the escape "\/" may occur in the value (it stands for "/"); a value
 * with any other escape, one longer than maxValue, or a second value at the
 * same path makes feed() fail. Everything else is copied unchanged, so the
 * kept text is valid JSON exactly when the input is.
 */
#ifndef KELVO_SAF_TOOL_JSON_DIVERT_H
#define KELVO_SAF_TOOL_JSON_DIVERT_H

#include <cstddef>
#include <string>
#include <vector>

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
  bool step(char c);
  bool atPath() const;

  std::vector<std::string> path_;
  size_t maxValue_;
  std::string kept_;
  std::string value_;
  bool failed_ = false;
  bool found_ = false;
  /* The lexer: inside a string (and after a backslash in it), the
   * containers open ('{' or '['), the member name of each open object, the
   * text of the string being read (names are short; longer ones are never
   * a step of the path), and what the next token is. */
  bool inString_ = false;
  bool escape_ = false;
  bool diverting_ = false;
  std::vector<char> containers_;
  std::vector<std::string> names_;
  std::string text_;
  bool textLong_ = false;
  bool expectName_ = false;
  bool readingName_ = false;
  bool afterColon_ = false;
};

#endif
