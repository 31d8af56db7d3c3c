// SHA-3 and SHAKE from OpenSSL, for the reference instances of the schemes.
// OpenSSL 3.0 finalises an extendable-output function once, so a stream that
// is squeezed piece by piece keeps the absorbed state and, for every piece,
// finalises a copy of it with the total length so far and keeps the tail.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>

namespace pqc_kat {

class ShakeStream {
 public:
  explicit ShakeStream(const EVP_MD* md);  // EVP_shake128() or EVP_shake256()
  ~ShakeStream();
  ShakeStream(const ShakeStream&) = delete;
  ShakeStream& operator=(const ShakeStream&) = delete;

  void absorb(const uint8_t* in, size_t len);
  // The next len bytes of the output stream.
  void squeeze(uint8_t* out, size_t len);

 private:
  EVP_MD_CTX* ctx_;
  size_t produced_ = 0;
};

void sha3_256(uint8_t out[32], const uint8_t* in, size_t len);
void sha3_512(uint8_t out[64], const uint8_t* in, size_t len);
// SHAKE256 of a ‖ b; out may overlap the input.
void shake256(uint8_t* out, size_t outlen, const uint8_t* a, size_t alen, const uint8_t* b = nullptr, size_t blen = 0);

}  // namespace pqc_kat
