// Freed heap blocks that still hold a secret, for the sanitizer build.
//
// AddressSanitizer runs its free hook for every block it is about to free,
// whoever frees it: every form of delete, free and realloc, and so every
// release inside Jansson, libcurl and OpenSSL. The hook installed here
// (__sanitizer_install_malloc_and_free_hooks) looks into each block freed
// while a FreedSecrets watch is open and records those that still hold one
// of the watched secrets, with the stack of the free (backtrace(); the
// frames are named after the watch, with dladdr and the sanitizer's
// symbolizer). No allocator is replaced and Jansson's allocation functions
// are left alone, so the program frees exactly as it does in use.
//
// Each hit is classified by its stack. The free was ours when it was called
// from a function of this tree (the test program, a library of the build
// tree, or the C++ library working on our objects). Otherwise the block
// was freed inside a third-party library, which is accepted only when the
// library, the function of ours that called into it and the library's
// function it called are on the short list thirdPartyCopies(), each entry
// with its reason: copies such a library makes for itself and frees
// unwiped, out of our reach. The library's function is told by its address
// (the frame's function as dladdr finds it, against dlsym in that library),
// never by a name alone: a list of ours that the library frees for us
// (curl_slist_free_all) is ours to wipe. Any other hit is a secret of ours
// left in freed memory.
//
// Only the sanitizer build has the hooks: the programs that use this are
// built when KELVO_SANITIZE is on (target freed_secrets_testing).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kelvo_test {

// A copy that a third-party library makes and frees unwiped.
struct ThirdPartyCopy {
  const char *library;  // start of the object's file name ("libcurl.so")
  // Functions of ours that call into it, as "<end of the source path>:<name>"
  // ("network/net.cpp:request"; the debug information names a function
  // without its class or namespace); empty: any.
  std::vector<const char *> callers;
  // The library's functions that those call, under which it frees the
  // copies (the ones the reason names).
  std::vector<const char *> entries;
  const char *reason;
};

// The accepted third-party copies, with their reasons.
const std::vector<ThirdPartyCopy> &thirdPartyCopies();

// What to look for in freed blocks.
struct Secret {
  std::string label;  // how the hit is reported
  // The exact bytes, at least 12, so that nothing else matches by chance.
  // A text of 16 or more never fits a string's inline buffer, so every
  // string that copies it has a block of its own; a shorter one is found in
  // the block that holds the string (a map node, a record).
  std::string text;
};
// A token the test learns only afterwards: `prefix` followed by exactly
// `digits` lowercase hex digits. Every matching text is kept with its hit,
// so that the test can keep the hits of the tokens it was really given.
struct TokenShape {
  std::string label;
  char prefix;
  size_t digits;
};

// A function at one frame, where the debug information names it: its name
// without class or namespace (else the symbol's), its source file and line.
struct FreedCall {
  std::string function;
  std::string file;  // empty when unknown
  int line = 0;
};

struct FreedFrame {
  std::string object;            // file of the loaded object
  const void *symbol = nullptr;  // start of the exported function holding the address (dladdr); null: none
  std::vector<FreedCall> calls;  // innermost first: the inlined calls, then the function
  bool ours = false;
};

struct FreedHit {
  std::string label;
  std::string text;                // the matched text (a token's), or the secret itself
  size_t size = 0;                 // of the freed block
  std::vector<FreedFrame> frames;  // from the caller of the free outwards
  // Index of the first frame of ours (frames.size() when there is none).
  size_t caller = 0;
  // The list entry that accepts the hit, or null: a copy of ours.
  const ThirdPartyCopy *thirdParty = nullptr;

  bool ours() const { return thirdParty == nullptr; }
  // Whether a function of ours on the stack has a name containing `name`.
  bool calledFrom(const std::string &name) const;
  // The hit and its stack, one frame a line.
  std::string describe() const;
};

// One watch at a time: from construction to stop() every freed block is
// searched for the secrets and shapes.
class FreedSecrets {
 public:
  FreedSecrets(std::vector<Secret> secrets, std::vector<TokenShape> shapes = {});
  ~FreedSecrets();
  FreedSecrets(const FreedSecrets &) = delete;
  FreedSecrets &operator=(const FreedSecrets &) = delete;

  // Ends the watch (once) and returns the hits, classified.
  std::vector<FreedHit> stop();
  // Hits that the fixed-size record could not keep (a failure of its own).
  static size_t lost();

 private:
  bool open_ = true;
};

// Sets the hit's caller and its list entry from its frames, as stop() does.
void classify(FreedHit &hit);

// The hits that are copies of ours.
std::vector<FreedHit> oursOnly(const std::vector<FreedHit> &hits);
// Every hit described, for a failure message or the test's output.
std::string describeAll(const std::vector<FreedHit> &hits);

}  // namespace kelvo_test
