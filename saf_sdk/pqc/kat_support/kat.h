// Known-answer files of the NIST post-quantum procedure (.rsp text) for
// Kyber-1024 and Dilithium5, with either symmetric suite.
#pragma once

#include <cstdio>

namespace pqc_kat {

enum class Suite { shake, sm3 };

// Writes the 100 entries; false when a run does not check out (the shared
// secrets disagree, or a signed message does not open to its message).
bool write_kem_kat(std::FILE* out, Suite suite);
bool write_sign_kat(std::FILE* out, Suite suite);

}  // namespace pqc_kat
