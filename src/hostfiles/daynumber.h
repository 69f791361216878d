// Dates as day numbers: days since 30 December 1899 (1 January 1995 = 34700).
#pragma once

#include <cstdint>
#include <string>

namespace kvarn {

constexpr int32_t kInstallDayNumber = 34700;  // 1 January 1995

// A year below 1753 has 1900 added first.
int32_t DayNumber(int year, int month, int day);
// From a date text mm-dd-yyyy.
int32_t DayNumberOfDateText(const std::string& dateText);
// The local calendar date's day number.
int32_t TodayNumber();
// The local date as mm-dd-yyyy.
std::string DateText();

}  // namespace kvarn
