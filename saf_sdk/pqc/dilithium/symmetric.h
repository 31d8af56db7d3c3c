// The seam between Dilithium5 and its symmetric primitives.
//
// The scheme is written once (sampling.h, sign.h) over a type Sym and a
// randomness source Rng:
//
//   Sym::hash(out, outlen, a, alen, b, blen)  SHAKE256 role over a ‖ b (b may
//                                             be empty); out may overlap a
//   Sym::Stream128(seed[32], nonce)           matrix stream, 168-byte blocks
//   Sym::Stream256(seed[64], nonce)           secret and mask stream, 136-byte blocks
//     .squeezeblocks(out, nblocks)            the next nblocks blocks
//   Sym::Challenge(c[32])
//     .squeezeblock(out[136])                 the next block of the challenge stream
//   Sym::kZeroOutputOnFailedOpen              true: a failed opening writes
//                                             zeros over the signed length and
//                                             sets the length to -1 (the
//                                             reference); false: it writes
//                                             nothing and sets the length to 0
//   Rng::randombytes(out, len)
//
// Production uses the SM3 suite (symmetric_sm3.h); the known-answer tests
// and tool use the SHAKE suite that reproduces the reference.
#pragma once
