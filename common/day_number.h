// Day numbers: the days since 1 January 1900 (day 0), 16-bit, as Wildcat!'s file and user
// databases store dates. Valid from 1 January 1900 to 31 December 2078; 65535 marks a date
// that is not valid. One definition shared by the BiModem log, the databases and DOOR.SYS.
#pragma once

#include <cstdint>

namespace quillon::node {

constexpr uint16_t kInvalidDayNumber = 65535;
constexpr int kFirstDayNumberYear = 1900;
constexpr int kLastDayNumberYear = 2078;

constexpr bool IsLeapYear(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

constexpr int DaysInMonth(int year, int month) {
  constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// The day number of a calendar date; kInvalidDayNumber for a date that does not exist or
// lies outside 1900-01-01 .. 2078-12-31.
constexpr uint16_t DayNumber(int year, int month, int day) {
  if (year < kFirstDayNumberYear || year > kLastDayNumberYear) return kInvalidDayNumber;
  if (day < 1 || day > DaysInMonth(year, month)) return kInvalidDayNumber;
  int32_t days = 0;
  for (int y = kFirstDayNumberYear; y < year; ++y) days += IsLeapYear(y) ? 366 : 365;
  for (int m = 1; m < month; ++m) days += DaysInMonth(year, m);
  return static_cast<uint16_t>(days + day - 1);
}

struct CalendarDate {
  int year = 0, month = 0, day = 0;
  bool operator==(const CalendarDate&) const = default;
};

// The calendar date of a day number; {0, 0, 0} for kInvalidDayNumber or a number past
// 31 December 2078.
constexpr CalendarDate DateOfDayNumber(uint16_t number) {
  if (number == kInvalidDayNumber) return {};
  int32_t rest = number;
  int year = kFirstDayNumberYear;
  while (year <= kLastDayNumberYear) {
    int length = IsLeapYear(year) ? 366 : 365;
    if (rest < length) break;
    rest -= length;
    ++year;
  }
  if (year > kLastDayNumberYear) return {};
  int month = 1;
  while (rest >= DaysInMonth(year, month)) rest -= DaysInMonth(year, month++);
  return {year, month, static_cast<int>(rest) + 1};
}

// DOS directory stamps: date = (year - 1980) << 9 | month << 5 | day,
// time = hour << 11 | minute << 5 | second / 2.
constexpr CalendarDate DosDateParts(uint16_t dos_date) {
  return {1980 + (dos_date >> 9), (dos_date >> 5) & 0x0F, dos_date & 0x1F};
}

// The day number of a DOS date stamp, taken with its full year (files of 2000 and later get
// their own dates, not those of a hundred years earlier).
constexpr uint16_t DayNumberOfDosDate(uint16_t dos_date) {
  CalendarDate d = DosDateParts(dos_date);
  return DayNumber(d.year, d.month, d.day);
}

// Seconds after midnight of a DOS time stamp (two-second resolution).
constexpr int32_t SecondsOfDosTime(uint16_t dos_time) {
  int32_t hour = dos_time >> 11;
  int32_t minute = (dos_time >> 5) & 0x3F;
  int32_t second = (dos_time & 0x1F) * 2;
  return hour * 3600 + minute * 60 + second;
}

}  // namespace quillon::node
