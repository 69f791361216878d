// Day numbers: whole days since 30 December 1899, the form in which KVARN.DTE keeps the day
// a player last played.
#include "hostfiles/daynumber.h"

#include <cstdio>

#include "door/state.h"
#include "hostfiles/nodefile.h"
#include "platform/platform.h"
#include "platform/rounding.h"

namespace kvarn {

namespace {

// Days from 1 March of year 0 of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day) {
  year -= month <= 2 ? 1 : 0;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yearOfEra = year - era * 400;
  const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra;
}

int16_t NumberIn(const std::string& text, size_t start, size_t length) {
  if (start > text.size()) return 0;
  return static_cast<int16_t>(RoundHalfToEven(NumericValue(TrimBlank(text.substr(start, length)))));
}

}  // namespace

int32_t DayNumber(int year, int month, int day) {
  if (year < 1753) year += 1900;
  // A month outside 1-12 runs on into the next years (or back), and a day outside the month
  // runs on into the next months, as the date arithmetic of the host's language does.
  int64_t y = year + static_cast<int64_t>(RoundDown((month - 1) / 12.0));
  int64_t m = month - 12 * static_cast<int64_t>(RoundDown((month - 1) / 12.0));
  static const int64_t kEpoch = DaysFromCivil(1899, 12, 30);
  return static_cast<int32_t>(DaysFromCivil(y, m, 1) + (day - 1) - kEpoch);
}

int32_t DayNumberOfDateText(const std::string& dateText) {
  const size_t size = dateText.size();
  const int16_t year = NumberIn(dateText, size >= 4 ? size - 4 : 0, 4);
  const int16_t month = NumberIn(dateText, 0, 2);
  const int16_t day = NumberIn(dateText, 3, 2);
  return DayNumber(year, month, day);
}

int32_t TodayNumber() { return DayNumberOfDateText(DateText()); }

std::string DateText() {
  const CivilTime now = Sys().LocalNow();
  char text[16];
  std::snprintf(text, sizeof text, "%02d-%02d-%04d", now.Month % 100, now.Day % 100, now.Year % 10000);
  return text;
}

}  // namespace kvarn
