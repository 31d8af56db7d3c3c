// Operations on a key handle against OpenSSL in the same run (key_ops_bench.cpp).
#pragma once

#include "ratio_reporter.h"

// Prints the ratio lines of the key-handle benchmarks.
void printKeyOpRatios(const kelvo_bench::RatioReporter &reporter);
