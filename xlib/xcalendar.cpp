/*
 * Turns dates into day counts from 1970-01-01 and back, and parses and prints their text. The
 * conversions split off whole 400-year cycles, let <chrono> work on the small remainder, then add
 * the cycles back. AddDays and the weekday lookup build on day counts, while parsing relies on the
 * validity check. The functions share no state, so they can be called in any order.
 */
#include "xlib/xcalendar.h"

#include <chrono>

namespace {

namespace chr = std::chrono;

// <chrono>'s years end at -32767 and 32767, the dates here do not. The
// calendar repeats every 400 years (146097 days), so a year is moved by whole
// cycles into 0 to 399 and the cycles' days are counted separately.
constexpr std::int64_t kDaysPerCycle = 146097;
constexpr std::int64_t kYearsPerCycle = 400;

// Division in C++ truncates toward zero, which would leave negative years a negative remainder.
// Rounding down keeps it in 0 to b - 1 for positive b: year -1 gives cycle -1 and year 399.
constexpr std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

struct CycleYear {
  std::int64_t cycles;  // whole cycles before the year
  chr::year year;       // 0 to 399
};

CycleYear SplitYear(std::int64_t year) {
  const std::int64_t cycles = FloorDiv(year, kYearsPerCycle);
  return {cycles, chr::year{static_cast<int>(year - cycles * kYearsPerCycle)}};
}

}  // namespace

bool IsValidDate(const CivilDate& date) {
  if (date.month < 1 || date.month > 12 || date.day < 1 || date.day > 31) return false;
  const chr::year_month_day ymd{SplitYear(date.year).year,
                                chr::month{static_cast<unsigned>(date.month)},
                                chr::day{static_cast<unsigned>(date.day)}};
  return ymd.ok();
}

std::int64_t DaysFromCivil(const CivilDate& date) {
  const CycleYear split = SplitYear(date.year);
  // Only the month's first day goes through <chrono>; the day is added as a plain count, so March
  // 0 gives the last day of February.
  const chr::sys_days first{split.year / chr::month{static_cast<unsigned>(date.month)} / 1};
  return first.time_since_epoch().count() + (static_cast<std::int64_t>(date.day) - 1) +
         split.cycles * kDaysPerCycle;
}

CivilDate CivilFromDays(std::int64_t days) {
  const std::int64_t cycles = FloorDiv(days, kDaysPerCycle);
  // A day of 1970-01-01 to 2369-12-31.
  const chr::year_month_day ymd{chr::sys_days{chr::days{days - cycles * kDaysPerCycle}}};
  // Day -1 is cycle -1, day 146096, or 2369-12-31; taking 400 years off gives 1969-12-31.
  return {static_cast<int>(static_cast<int>(ymd.year()) + cycles * kYearsPerCycle),
          static_cast<int>(static_cast<unsigned>(ymd.month())),
          static_cast<int>(static_cast<unsigned>(ymd.day()))};
}

int WeekdayFromDays(std::int64_t days) {
  // Weekdays repeat every 7 days: moved by whole weeks into 1970-01-01 to
  // 1970-01-07.
  const std::int64_t inWeek = days - FloorDiv(days, 7) * 7;
  return static_cast<int>(chr::weekday{chr::sys_days{chr::days{inWeek}}}.c_encoding());
}

CivilDate AddDays(const CivilDate& date, std::int64_t days) {
  return CivilFromDays(DaysFromCivil(date) + days);
}

bool ParseIsoDate(std::string_view text, CivilDate* out) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  int fields[3] = {0, 0, 0};
  const std::size_t starts[3] = {0, 5, 8};
  const std::size_t lengths[3] = {4, 2, 2};
  for (int f = 0; f < 3; ++f) {
    for (std::size_t i = starts[f]; i < starts[f] + lengths[f]; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      fields[f] = fields[f] * 10 + (text[i] - '0');
    }
  }
  const CivilDate date{fields[0], fields[1], fields[2]};
  // Year 0000 passes IsValidDate, so it is refused here.
  if (date.year < 1 || !IsValidDate(date)) return false;
  *out = date;
  return true;
}

void AppendZeroPadded(std::string& out, int value, int width) {
  if (value < 0) {
    out.push_back('-');
    // The sign uses up one place of the width: -5 at width 4 gives "-005".
    --width;
  }
  // Negating as unsigned keeps the lowest int from overflowing.
  const std::uint32_t magnitude =
      value < 0 ? 0u - static_cast<std::uint32_t>(value) : static_cast<std::uint32_t>(value);
  // PutZeroPadded doesn't check for space, so width must not exceed 16.
  char digits[16];
  out.append(digits, PutZeroPadded(digits, magnitude, width));
}

void AppendDate(std::string& out, int year, int month, int day) {
  AppendZeroPadded(out, year, 4);
  out.push_back('-');
  AppendZeroPadded(out, month, 2);
  out.push_back('-');
  AppendZeroPadded(out, day, 2);
}
