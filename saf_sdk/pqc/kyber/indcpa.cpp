#include "indcpa.h"

namespace kyber {

// Decryption uses no symmetric primitive, so it is not part of the seam.
void indcpa_dec(uint8_t m[kSymBytes], const uint8_t c[kIndcpaBytes], const uint8_t sk[kIndcpaSecretKeyBytes]) {
  polyvec b, skpv;
  poly v, mp;

  polyvec_decompress(&b, c);
  poly_decompress(&v, c + kPolyVecCompressedBytes);
  polyvec_frombytes(&skpv, sk);

  polyvec_ntt(&b);
  polyvec_pointwise_acc_montgomery(&mp, &skpv, &b);
  poly_invntt_tomont(&mp);

  poly_sub(&mp, &v, &mp);
  poly_reduce(&mp);
  poly_tomsg(m, &mp);

  OPENSSL_cleanse(&skpv, sizeof skpv);
  OPENSSL_cleanse(&mp, sizeof mp);
}

}  // namespace kyber
