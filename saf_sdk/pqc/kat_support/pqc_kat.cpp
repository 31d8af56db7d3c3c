// pqc_kat kem|sign shake|sm3
// Prints the known-answer file (.rsp text, 100 entries) of Kyber-1024 or
// Dilithium5 with the SHA-3 suite (the published round-3 reference files)
// or the SM3 suite (the production scheme) to standard output.
#include <cstdio>
#include <cstring>

#include "kat.h"

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "kem") != 0 && std::strcmp(argv[1], "sign") != 0) ||
      (std::strcmp(argv[2], "shake") != 0 && std::strcmp(argv[2], "sm3") != 0)) {
    std::fprintf(stderr, "usage: pqc_kat kem|sign shake|sm3\n");
    return 2;
  }
  const auto suite = std::strcmp(argv[2], "shake") == 0 ? pqc_kat::Suite::shake : pqc_kat::Suite::sm3;
  const bool ok = std::strcmp(argv[1], "kem") == 0 ? pqc_kat::write_kem_kat(stdout, suite)
                                                   : pqc_kat::write_sign_kat(stdout, suite);
  if (std::fflush(stdout) != 0) {
    std::fprintf(stderr, "pqc_kat: cannot write the output\n");
    return 1;
  }
  if (!ok) {
    std::fprintf(stderr, "pqc_kat: a known-answer run did not check out\n");
    return 1;
  }
  return 0;
}
