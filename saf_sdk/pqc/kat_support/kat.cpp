/*
 * Writes the known-answer text for Kyber-1024 and Dilithium5 as "name = value" lines in hex. A
 * master generator seeded with the bytes 0..47 yields every entry's seed, plus the message for
 * signatures. Before each key pair the per-thread kat_drbg is reseeded with that entry's seed, so
 * all randomness the scheme draws through KatRng comes from it. Each entry is checked by
 * decapsulating or opening; a mismatch only makes the result false, and all 100 entries are still
 * written.
 */
#include "kat.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "ctr_drbg.h"
#include "dilithium/sign.h"
#include "dilithium/symmetric_sm3.h"
#include "dilithium_shake.h"
#include "kyber/kem.h"
#include "kyber/symmetric_sm3.h"
#include "kyber_shake.h"

namespace pqc_kat {
namespace {

constexpr int kEntries = 100;
constexpr size_t kSeedBytes = 48;

void print_hex(std::FILE* out, const char* label, const uint8_t* data, size_t len) {
  std::fputs(label, out);
  for (size_t i = 0; i < len; ++i) std::fprintf(out, "%02X", data[i]);
  // An empty field is written as "00" rather than as nothing.
  if (len == 0) std::fputs("00", out);
  std::fputc('\n', out);
}

// The master generator, seeded with the bytes 0..47.
CtrDrbg master_drbg() {
  uint8_t entropy[kSeedBytes];
  for (size_t i = 0; i < kSeedBytes; ++i) entropy[i] = static_cast<uint8_t>(i);
  CtrDrbg drbg;
  drbg.init(entropy);
  return drbg;
}

template <class Kem>
bool kem_kat(std::FILE* out) {
  CtrDrbg master = master_drbg();
  std::vector<uint8_t> seeds(kEntries * kSeedBytes);
  // Every 48-byte generate call ends with its own update, so the seeds depend on this call size
  // and order; one call for all 4800 bytes would give other seeds.
  for (int i = 0; i < kEntries; ++i) master.generate(&seeds[i * kSeedBytes], kSeedBytes);

  std::vector<uint8_t> pk(kyber::kPublicKeyBytes), sk(kyber::kSecretKeyBytes), ct(kyber::kCiphertextBytes);
  uint8_t ss[kyber::kSharedSecretBytes], ss2[kyber::kSharedSecretBytes];
  bool ok = true;

  std::fprintf(out, "# Kyber1024\n\n");
  for (int i = 0; i < kEntries; ++i) {
    const uint8_t* seed = &seeds[i * kSeedBytes];
    std::fprintf(out, "count = %d\n", i);
    print_hex(out, "seed = ", seed, kSeedBytes);
    // Key generation and encapsulation share this stream, so encapsulation draws the bytes that
    // follow those used by the key pair.
    kat_drbg().init(seed);
    Kem::keypair(pk.data(), sk.data());
    print_hex(out, "pk = ", pk.data(), pk.size());
    print_hex(out, "sk = ", sk.data(), sk.size());
    Kem::enc(ct.data(), ss, pk.data());
    print_hex(out, "ct = ", ct.data(), ct.size());
    print_hex(out, "ss = ", ss, sizeof ss);
    Kem::dec(ss2, ct.data(), sk.data());
    // The decapsulated secret is only compared, never printed.
    if (std::memcmp(ss, ss2, sizeof ss) != 0) ok = false;
    std::fputc('\n', out);
  }
  return ok;
}

// For every entry the master generator yields the seed and then the
// message of 33 (i + 1) bytes.
template <class Signer>
bool sign_kat(std::FILE* out) {
  CtrDrbg master = master_drbg();
  std::vector<std::vector<uint8_t>> seeds(kEntries), msgs(kEntries);
  for (int i = 0; i < kEntries; ++i) {
    seeds[i].resize(kSeedBytes);
    master.generate(seeds[i].data(), kSeedBytes);
    // Seed and message draws alternate on the master generator; entry 0 gets 33 message bytes and
    // entry 99 gets 3300.
    msgs[i].resize(33 * static_cast<size_t>(i + 1));
    master.generate(msgs[i].data(), msgs[i].size());
  }

  std::vector<uint8_t> pk(dilithium::kPublicKeyBytes), sk(dilithium::kSecretKeyBytes);
  bool ok = true;

  std::fprintf(out, "# Dilithium5\n\n");
  for (int i = 0; i < kEntries; ++i) {
    const std::vector<uint8_t>& msg = msgs[i];
    std::fprintf(out, "count = %d\n", i);
    print_hex(out, "seed = ", seeds[i].data(), kSeedBytes);
    std::fprintf(out, "mlen = %zu\n", msg.size());
    print_hex(out, "msg = ", msg.data(), msg.size());
    kat_drbg().init(seeds[i].data());
    Signer::keypair(pk.data(), sk.data());
    print_hex(out, "pk = ", pk.data(), pk.size());
    print_hex(out, "sk = ", sk.data(), sk.size());

    // Room for the message plus one signature; the signer reports the real length in smlen.
    std::vector<uint8_t> sm(msg.size() + dilithium::kSignatureBytes);
    size_t smlen = 0;
    Signer::sign(sm.data(), &smlen, msg.data(), msg.size(), sk.data());
    std::fprintf(out, "smlen = %zu\n", smlen);
    print_hex(out, "sm = ", sm.data(), smlen);

    std::vector<uint8_t> opened(sm.size());
    size_t mlen = 0;
    // An entry fails when opening returns nonzero, yields another length, or yields different
    // bytes.
    if (Signer::open(opened.data(), &mlen, sm.data(), smlen, pk.data()) != 0 || mlen != msg.size() ||
        std::memcmp(opened.data(), msg.data(), mlen) != 0)
      ok = false;
    std::fputc('\n', out);
  }
  return ok;
}

}  // namespace

bool write_sign_kat(std::FILE* out, Suite suite) {
  // Only the symmetric suite varies between the two instances; both take randomness from KatRng.
  if (suite == Suite::shake) return sign_kat<dilithium::Signer<DilithiumShake, KatRng>>(out);
  return sign_kat<dilithium::Signer<dilithium::Sm3Symmetric, KatRng>>(out);
}

bool write_kem_kat(std::FILE* out, Suite suite) {
  if (suite == Suite::shake) return kem_kat<kyber::Kem<KyberShake, KatRng>>(out);
  return kem_kat<kyber::Kem<kyber::Sm3Symmetric, KatRng>>(out);
}

}  // namespace pqc_kat
