// The filling of the soft module against its peers (fill_bench.cpp).
#pragma once

#include "ratio_reporter.h"

// Prints the ratio lines of the filling benchmarks.
void printFillRatios(const kelvo_bench::RatioReporter &reporter);
