// Device monitors against plain threads in the same run (device_bench.cpp).
#pragma once

#include "ratio_reporter.h"

// Prints the ratio lines of the device-monitor benchmarks.
void printDeviceRatios(const kelvo_bench::RatioReporter &reporter);
