// The login and the key requests against bare libcurl POSTs in the same run
// (login_bench.cpp).
#pragma once

#include "ratio_reporter.h"

// Prints the ratio lines of the login and key-request benchmarks.
void printLoginRatios(const kelvo_bench::RatioReporter &reporter);
