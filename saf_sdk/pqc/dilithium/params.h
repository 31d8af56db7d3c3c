// Dilithium5 parameters and object sizes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dilithium {

inline constexpr int kN = 256;
inline constexpr int32_t kQ = 8380417;
inline constexpr int kD = 13;
inline constexpr int kK = 8;
inline constexpr int kL = 7;
inline constexpr int32_t kEta = 2;
inline constexpr int kTau = 60;
inline constexpr int32_t kBeta = 120;
inline constexpr int32_t kGamma1 = 1 << 19;
// (q - 1) / 32 = 261888.
inline constexpr int32_t kGamma2 = (kQ - 1) / 32;
// The most hint ones a signature may carry; also the size of the hint position field.
inline constexpr int kOmega = 75;

inline constexpr size_t kSeedBytes = 32;
inline constexpr size_t kCrhBytes = 64;

// Each size is 256 coefficients times the pack width in bits, over 8: t1 10 bits, t0 13, eta 3, z
// 20, w1 4.
inline constexpr size_t kPolyT1PackedBytes = 320;
inline constexpr size_t kPolyT0PackedBytes = 416;
inline constexpr size_t kPolyEtaPackedBytes = 96;
inline constexpr size_t kPolyZPackedBytes = 640;
inline constexpr size_t kPolyW1PackedBytes = 128;

inline constexpr size_t kPublicKeyBytes = kSeedBytes + kK * kPolyT1PackedBytes;  // 2592
// 96 for rho, key and tr, plus 7 * 96 + 8 * 96 + 8 * 416.
inline constexpr size_t kSecretKeyBytes = 3 * kSeedBytes + kL * kPolyEtaPackedBytes + kK * kPolyEtaPackedBytes +
                                          kK * kPolyT0PackedBytes;                 // 4864
// 32 + 7 * 640 + 75 hint positions + 8 running counts.
inline constexpr size_t kSignatureBytes = kSeedBytes + kL * kPolyZPackedBytes + kOmega + kK;  // 4595

// Stream block sizes: those of SHAKE128 and SHAKE256.
inline constexpr size_t kStream128BlockBytes = 168;
inline constexpr size_t kStream256BlockBytes = 136;
// Blocks of the first request of each sampler.
inline constexpr size_t kUniformBlocks = (768 + kStream128BlockBytes - 1) / kStream128BlockBytes;               // 5
inline constexpr size_t kUniformEtaBlocks = (136 + kStream256BlockBytes - 1) / kStream256BlockBytes;            // 1
// 5 blocks give 680 bytes; polyz_unpack reads the first 640.
inline constexpr size_t kUniformGamma1Blocks = (kPolyZPackedBytes + kStream256BlockBytes - 1) / kStream256BlockBytes;  // 5

static_assert(kPublicKeyBytes == 2592 && kSecretKeyBytes == 4864 && kSignatureBytes == 4595);

}  // namespace dilithium
