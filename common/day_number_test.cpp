// Tests of day numbers and the DOS date and time stamps.
#include "common/day_number.h"

#include <gtest/gtest.h>

namespace quillon::node {
namespace {

// Checked at compile time, so a wrong result stops the build, and DayNumber has to stay constexpr.
static_assert(DayNumber(1900, 1, 1) == 0);
static_assert(DayNumber(1992, 3, 14) == 33675);

struct DayCase {
  int year, month, day;
  // The invalid-date test puts 0 here and never reads it; it expects kInvalidDayNumber for each
  // row.
  uint16_t number;
};

TEST(DayNumber, CountsDaysSinceTheFirstOf1900) {
  // For 2000-02-29, the 100 years before give 36500 + 24 leap days, then 31 for January and 28 for
  // the days before the 29th: 36583.
  const DayCase cases[] = {
      {1900, 1, 1, 0},          {1900, 1, 31, 30},        {1900, 3, 1, 59},  // 1900: no leap day
      {1980, 1, 1, 29219},      {1992, 3, 14, 33675},     {1999, 12, 31, 36523},
      {2000, 2, 29, 36583},     {2000, 3, 1, 36584},      {2024, 2, 29, 45349},
      {2078, 12, 31, 65378},
  };
  for (const DayCase& c : cases) {
    EXPECT_EQ(DayNumber(c.year, c.month, c.day), c.number) << c.year << '-' << c.month << '-' << c.day;
    // The same row is converted back, so the two functions must stay exact inverses.
    EXPECT_EQ(DateOfDayNumber(c.number), (CalendarDate{c.year, c.month, c.day})) << c.number;
  }
}

TEST(DayNumber, DatesThatDoNotExistOrLieOutsideTheRangeAreInvalid) {
  // Months 0 and 13 fail because DaysInMonth returns 0 for them, which makes even day 1 too large.
  const DayCase cases[] = {
      {1899, 12, 31, 0}, {2079, 1, 1, 0}, {1900, 2, 29, 0}, {2001, 2, 29, 0}, {1995, 4, 31, 0},
      {1995, 0, 10, 0},  {1995, 13, 1, 0}, {1995, 5, 0, 0},  {1995, 5, 32, 0},
  };
  for (const DayCase& c : cases) {
    EXPECT_EQ(DayNumber(c.year, c.month, c.day), kInvalidDayNumber)
        << c.year << '-' << c.month << '-' << c.day;
  }
  EXPECT_EQ(DateOfDayNumber(kInvalidDayNumber), CalendarDate{});
  // One past 65378, the last valid number: the year loop runs out at 2079 and an empty date comes
  // back.
  EXPECT_EQ(DateOfDayNumber(65379), CalendarDate{});  // 1 January 2079
}

// Packs without checking, so the tests can build damaged stamps such as month 0. 1992-03-14 gives
// 12 << 9 | 3 << 5 | 14 = 6254.
constexpr uint16_t DosDate(int year, int month, int day) {
  return static_cast<uint16_t>((year - 1980) << 9 | month << 5 | day);
}
constexpr uint16_t DosTime(int hour, int minute, int second) {
  return static_cast<uint16_t>(hour << 11 | minute << 5 | second / 2);
}

TEST(DayNumber, DosStampsUseTheFullYear) {
  EXPECT_EQ(DayNumberOfDosDate(DosDate(1992, 3, 14)), 33675);
  EXPECT_EQ(DayNumberOfDosDate(DosDate(1980, 1, 1)), 29219);
  // 2000 and later are their own dates, not those of a hundred years before.
  EXPECT_EQ(DayNumberOfDosDate(DosDate(2000, 3, 1)), 36584);
  EXPECT_EQ(DayNumberOfDosDate(DosDate(2024, 2, 29)), 45349);
  EXPECT_EQ(DayNumberOfDosDate(DosDate(2078, 12, 31)), 65378);
  // Past 2078 (DOS stamps reach 2107) and damaged stamps.
  EXPECT_EQ(DayNumberOfDosDate(DosDate(2079, 1, 1)), kInvalidDayNumber);
  EXPECT_EQ(DayNumberOfDosDate(DosDate(1990, 0, 1)), kInvalidDayNumber);
  EXPECT_EQ(DayNumberOfDosDate(DosDate(1990, 2, 30)), kInvalidDayNumber);
  EXPECT_EQ(DayNumberOfDosDate(0), kInvalidDayNumber);  // day 0 of month 0
}

TEST(DayNumber, DosTimesAreSecondsAfterMidnightInTwoSecondSteps) {
  EXPECT_EQ(SecondsOfDosTime(DosTime(0, 0, 0)), 0);
  EXPECT_EQ(SecondsOfDosTime(DosTime(13, 45, 30)), 13 * 3600 + 45 * 60 + 30);
  // 59 / 2 is stored as 29 and read back as 58, hence 82800 + 3540 + 58.
  EXPECT_EQ(SecondsOfDosTime(DosTime(23, 59, 59)), 86398);  // odd seconds are not stored
}

}  // namespace
}  // namespace quillon::node
