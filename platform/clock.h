// Time and chance. The wall clock comes from the host; QUILLON_CLOCK="YYYY-MM-DD HH:MM:SS"
// starts it at a fixed moment from which it runs on. QUILLON_DELAY=virtual makes delays
// advance the clock without sleeping (tests). QUILLON_RANDOM_SEED fixes the generator.
#pragma once

#include <cstdint>

namespace quillon::platform::clock {

struct DateTime {
  int year, month, day, day_of_week;  // day_of_week 0 = Sunday
  int hour, minute, second, hundredths;
};
DateTime Now();
// Seconds since midnight of Now().
int32_t SecondsAfterMidnight();

// Milliseconds on a monotonic clock (virtual delays included).
uint64_t Milliseconds();

// Whether delays sleep (real) or only advance the clock (virtual).
bool VirtualDelays();
void SetVirtualDelays(bool on);
// Moves the clock on by `ms` without sleeping (virtual delays).
void Advance(uint64_t ms);
// Tests: re-reads the settings.
void ResetClockForTests();

// Random(n): 0 <= r < n (n > 0); 0 when n is 0.
uint32_t Random(uint32_t n);
void Randomize(uint32_t seed);

}  // namespace quillon::platform::clock
