// The Kyber-1024 and Dilithium5 part of crypto_bench: the SM3 instance
// against the SHA-3 instance, with the hash work of each operation counted.
#pragma once

#include "ratio_reporter.h"

// Registers the benchmarks; call before benchmark::Initialize.
void registerKyberDilithiumBenchmarks();

// Prints the table that compares the two instances and splits each
// operation into time inside and outside the hash (nothing when filtered out).
void printKyberDilithiumSummary(const kelvo_bench::RatioReporter &reporter);
