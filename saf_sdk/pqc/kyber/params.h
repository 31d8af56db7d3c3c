// Kyber-1024 parameters and object sizes.
#pragma once

#include <cstddef>

namespace kyber {

inline constexpr int kN = 256;
inline constexpr int kK = 4;
inline constexpr int kQ = 3329;
inline constexpr int kEta = 2;  // eta1 = eta2 = 2 at this level

inline constexpr size_t kSymBytes = 32;
inline constexpr size_t kPolyBytes = 384;
inline constexpr size_t kPolyVecBytes = kK * kPolyBytes;
inline constexpr size_t kPolyCompressedBytes = 160;            // v at 5 bits
inline constexpr size_t kPolyVecCompressedBytes = kK * 352;   // u at 11 bits
inline constexpr size_t kNoiseBytes = kEta * kN / 4;           // 128

inline constexpr size_t kIndcpaPublicKeyBytes = kPolyVecBytes + kSymBytes;
inline constexpr size_t kIndcpaSecretKeyBytes = kPolyVecBytes;
inline constexpr size_t kIndcpaBytes = kPolyVecCompressedBytes + kPolyCompressedBytes;

inline constexpr size_t kPublicKeyBytes = kIndcpaPublicKeyBytes;                       // 1568
inline constexpr size_t kSecretKeyBytes = kIndcpaSecretKeyBytes + kIndcpaPublicKeyBytes
                                          + 2 * kSymBytes;                              // 3168
inline constexpr size_t kCiphertextBytes = kIndcpaBytes;                               // 1568
inline constexpr size_t kSharedSecretBytes = 32;

// Offsets inside the secret key: s, then the public key, H(pk), and z.
inline constexpr size_t kSkPublicKeyOffset = kIndcpaSecretKeyBytes;
inline constexpr size_t kSkHashOffset = kSecretKeyBytes - 2 * kSymBytes;
inline constexpr size_t kSkRejectOffset = kSecretKeyBytes - kSymBytes;

// The matrix XOF is squeezed in SHAKE128-sized blocks; the first request
// takes three of them (enough for 256 coefficients almost always).
inline constexpr size_t kXofBlockBytes = 168;
inline constexpr size_t kGenMatrixFirstBlocks = 3;

static_assert(kPublicKeyBytes == 1568 && kSecretKeyBytes == 3168 && kCiphertextBytes == 1568);

}  // namespace kyber
