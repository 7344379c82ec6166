// Today's day number from the platform clock.
#include "common/day_number.h"

#include "platform/clock.h"

namespace quillon::node {

uint16_t DayNumberToday() {
  platform::clock::DateTime now = platform::clock::Now();
  return DayNumber(now.year, now.month, now.day);
}

}  // namespace quillon::node
