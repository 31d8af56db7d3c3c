// The seam between Kyber and its symmetric primitives.
//
// The scheme is written once (indcpa.h, kem.h) over a type Sym that supplies
// the hash, extendable-output, pseudo-random and key-derivation functions,
// and a type Rng that supplies randomness:
//
//   Sym::hash_h(out[32], in, len)          H
//   Sym::hash_g(out[64], in, len)          G; out may equal in
//   Sym::prf(out, outlen, key[32], nonce)  noise
//   Sym::kdf(out[32], in[64])              shared-secret derivation
//   Sym::Xof(seed[32], x, y)               matrix stream for entry (x, y);
//     .squeezeblocks(out, nblocks)         the next nblocks * 168 bytes
//   Rng::randombytes(out, len)
//
// Production uses the SM3 suite (symmetric_sm3.h) and the system's random
// device; the known-answer tests and tool use a SHAKE suite and a
// deterministic generator.
#pragma once
