/* The key service's code table. */
#include "network/kms_err.h"

#include "saf_api.h"

namespace {

/* The table in runs: codes first..last map to saf, saf + 1, ... (kStep) or
 * all to saf (kSame). */
enum RunKind { kStep, kSame };
// One run of consecutive service codes; expand turns it into last - first + 1 pairs.
struct KmsErrRun {
  int64_t first;
  int64_t last;
  uint32_t saf;
  RunKind kind;
};

// clang-format off
constexpr KmsErrRun kRuns[] = {
    {3000, 3001, 0x0A000048, kStep},
    {3002, 3006, 0x0A000065, kStep},
    {3011, 3011, 0x0A00004B, kSame},
    {3012, 3012, 0x0A00006A, kSame},
    {3013, 3013, 0x0A00006A, kSame},
    {3014, 3014, 0x0A00006B, kSame},
    {3019, 3021, 0x0A00006C, kStep},
    {3022, 3030, 0x0A00006E, kStep},
    {3031, 3031, 0x0A000076, kSame},
    {3032, 3032, 0x0A000077, kSame},
    {3040, 3040, 0x0A000078, kSame},
    {3041, 3041, 0x0A000078, kSame},
    {3042, 3042, 0x0A000079, kSame},
    {3043, 3043, 0x0A000078, kSame},
    {3044, 3044, 0x0A00006E, kSame},
    {3045, 3045, 0x0A00006E, kSame},
    {3046, 3046, 0x0A000049, kSame},
    {3047, 3047, 0x0A000079, kSame},
    {3048, 3053, 0x0A00007A, kSame},
    {3054, 3059, 0x0A00007A, kStep},
    {3100, 3101, 0x0A000080, kStep},
    {3110, 3110, 0x0A000042, kSame},
    {3111, 3111, 0x0A000042, kSame},
    {3120, 3120, 0x0A000082, kSame},
    {3121, 3121, 0x0A000043, kSame},
    {3130, 3130, 0x0A000044, kSame},
    {3140, 3140, 0x0A000083, kSame},
    {3400, 3400, 0x0A000084, kSame},
    {3401, 3401, 0x0A00004B, kSame},
    {3402, 3402, 0x0A000051, kSame},
    {3403, 3403, 0x0A000085, kSame},
    {3404, 3404, 0x0A00004D, kSame},
    {3405, 3405, 0x0A000086, kSame},
    {3406, 3406, 0x0A000086, kSame},
    {3407, 3407, 0x0A000078, kSame},
    {3408, 3409, 0x0A000087, kStep},
    {3410, 3410, 0x0A000085, kSame},
    {3411, 3411, 0x0A00004D, kSame},
    {3412, 3412, 0x0A00004D, kSame},
    {3413, 3414, 0x0A000089, kStep},
    {3415, 3416, 0x0A000089, kStep},
    {3417, 3417, 0x0A00008A, kSame},
    {3418, 3421, 0x0A00008A, kStep},
    {3422, 3424, 0x0A00008C, kSame},
    {3425, 3426, 0x0A00008E, kStep},
    {3427, 3427, 0x0A00008E, kSame},
    {3428, 3428, 0x0A000090, kSame},
    {3429, 3429, 0x0A00008E, kSame},
    {3430, 3430, 0x0A00008E, kSame},
    {3431, 3431, 0x0A000091, kSame},
    {3432, 3432, 0x0A000091, kSame},
    {3433, 3433, 0x0A00008C, kSame},
    {3434, 3434, 0x0A00004D, kSame},
    {3435, 3435, 0x0A000085, kSame},
    {3436, 3436, 0x0A00008A, kSame},
    {3437, 3439, 0x0A000092, kStep},
    {3440, 3465, 0x0A000092, kStep},
    {3600, 3602, 0x0A0000AC, kStep},
    {3603, 3605, 0x0A0000AE, kStep},
    {3606, 3606, 0x0A00004C, kSame},
    {3900, 3905, 0x0A0000B1, kStep},
    {1406, 1421, 0x0A0000B7, kStep},
    {2001, 2001, 0x0A0000C7, kSame},
    {2003, 2003, 0x0A0000C8, kSame},
    {2005, 2005, 0x0A0000C9, kSame},
    {1068, 1069, 0x0A0000CA, kStep},
    {2020, 2023, 0x0A0000CC, kStep},
    {500, 500, 0x0A0000D0, kSame},
    {3091, 3091, 0x0A0000D1, kSame},
    {2024, 2025, 0x0A0000D2, kStep},
};
// clang-format on

constexpr size_t pairsIn(const KmsErrRun (&runs)[std::size(kRuns)]) {
  // Counts the pairs the runs make, so the static_assert below catches a run edited without
  // updating kKmsErrPairs.
  size_t n = 0;
  for (const KmsErrRun &run : runs) n += static_cast<size_t>(run.last - run.first + 1);
  return n;
}
// A mismatch would either overflow the array in expand or leave pairs {0, 0} at its end; the build
// fails instead.
static_assert(pairsIn(kRuns) == kKmsErrPairs, "the runs make the 161 pairs");

constexpr std::array<KmsErrPair, kKmsErrPairs> expand() {
  std::array<KmsErrPair, kKmsErrPairs> pairs{};
  size_t i = 0;
  for (const KmsErrRun &run : kRuns) {
    for (int64_t code = run.first; code <= run.last; ++code) {
      // kStep adds the code's distance from the run's first code and kSame adds nothing: in {3002,
      // 3006, 0x0A000065, kStep} code 3004 gets 0x0A000065 + 2 = 0x0A000067, while every code of
      // {3048, 3053, 0x0A00007A, kSame} gets 0x0A00007A.
      uint32_t offset = run.kind == kStep ? static_cast<uint32_t>(code - run.first) : 0;
      // Pairs keep the order of the runs, which is not sorted by service code (1406 follows 3905),
      // so lookups scan linearly.
      pairs[i++] = {code, run.saf + offset};
    }
  }
  return pairs;
}

}  // namespace

// Built entirely at compile time from kRuns; the header's extern declaration makes it visible to
// other files.
constexpr std::array<KmsErrPair, kKmsErrPairs> kms_err_table = expand();

uint32_t KMS_convertErr(int64_t serviceCode) {
  // A linear scan over the 161 pairs; the first pair holding the code wins.
  for (const KmsErrPair &pair : kms_err_table) {
    if (pair.service == serviceCode) return pair.saf;
  }
  // Codes outside every run, such as 404 or a code between runs like 3007, fall back to
  // SAF_ERR_KEY_SERVICE.
  return SAF_ERR_KEY_SERVICE;
}
