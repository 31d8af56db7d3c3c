// The filling of the soft module against its peers (fill_bench.cpp).
#pragma once

#include <cstdint>

#include "ratio_reporter.h"
#include "saf_api.h"

// Prints the ratio lines of the filling benchmarks.
void printFillRatios(const kelvo_bench::RatioReporter &reporter);
// Finalises the library the filling benchmarks initialised and removes
// their temporary folder.
void stopFillBench();

// The library initialised for the soft module (once for every benchmark)
// with a device filled with `mib` MiB for the account of `info`, which is
// filled in; false when it could not be had.
bool fillBenchDevice(uint32_t mib, PullKeyInfo *info);
