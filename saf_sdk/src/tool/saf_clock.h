/*
 * The library's clock: seconds since the epoch, read for the login time and
 * for a token's remaining life. One source for both, so that white-box
 * tests can move time by replacing it.
 */
#ifndef KELVO_SAF_TOOL_SAF_CLOCK_H
#define KELVO_SAF_TOOL_SAF_CLOCK_H

#include <cstdint>

using SafClock = int64_t (*)();

/* The current time from the clock in use. */
int64_t Saf_now();

/* Replaces the clock; null puts the system clock back. Not for use while
 * another thread reads the time. */
void Saf_setClock(SafClock clock);

#endif
