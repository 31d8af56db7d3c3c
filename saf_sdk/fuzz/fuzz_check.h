/*
 * What the SDK's fuzz targets share: a failed check prints what broke and
 * aborts, so that libFuzzer keeps the input and a corpus replay fails; and
 * the pieces a text is fed in, drawn from a seed the input carries.
 */
#ifndef KELVO_SAF_FUZZ_FUZZ_CHECK_H
#define KELVO_SAF_FUZZ_FUZZ_CHECK_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition, what)                                                                 \
  do {                                                                                              \
    if (!(condition)) {                                                                             \
      std::fprintf(stderr, "%s:%d: check failed: %s (%s)\n", __FILE__, __LINE__, #condition, what); \
      std::abort();                                                                                 \
    }                                                                                               \
  } while (0)

/* Sizes of the pieces a text arrives in: one piece when the seed's low two
 * bits are 0, else pieces of 1 to 2^k bytes (k from the seed) in an order
 * a small generator draws. */
class FuzzPieces {
 public:
  explicit FuzzPieces(uint8_t seed)
      : whole_((seed & 3) == 0), span_(1u << (seed >> 2 & 7)), state_(seed | 0x9E3779B9u) {}
  size_t next(size_t left) {
    if (whole_) return left;
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    size_t n = 1 + state_ % span_;
    return n < left ? n : left;
  }

 private:
  bool whole_;
  uint32_t span_;
  uint32_t state_;
};

#endif
