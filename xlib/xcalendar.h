// Calendar dates of the proleptic Gregorian calendar: validation, counting
// days and weekdays, and the YYYY-MM-DD text the command lines take. The one
// place the tree does calendar arithmetic (the date-time value, the store
// generator and the benchmarks use it), done with <chrono>'s calendar types.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct CivilDate {
  int year = 1970;
  int month = 1;
  int day = 1;
  friend bool operator==(const CivilDate&, const CivilDate&) = default;
};

// Whether the date exists: month 1 to 12, a day the month has. Any year.
bool IsValidDate(const CivilDate& date);

// Days since 1970-01-01, negative before it. The month must be 1 to 12; a
// day past the month's end (or below 1) counts on from (or back before) the
// month's first day.
std::int64_t DaysFromCivil(const CivilDate& date);

// The date a number of days after 1970-01-01, for results whose year fits
// an int.
CivilDate CivilFromDays(std::int64_t days);

// 0 Sunday, 1 Monday, ..., 6 Saturday.
int WeekdayFromDays(std::int64_t days);

CivilDate AddDays(const CivilDate& date, std::int64_t days);

// Exactly "YYYY-MM-DD" with digits, naming a date that exists in the years
// 0001 to 9999. False (and *out unchanged) otherwise.
bool ParseIsoDate(std::string_view text, CivilDate* out);

// Writes value in decimal with at least width digits, zeros in front, as
// "%0*u" does, at out; returns the end. The one zero-padding writer: dates,
// clock times, time stamps and zone names all go through it. Two and four
// digits come straight from a table, for the fields of every track line.
template <class Ch>
Ch* PutZeroPadded(Ch* out, std::uint32_t value, int width) {
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  if (width == 2 && value < 100) {
    out[0] = static_cast<Ch>(kPairs[value * 2]);
    out[1] = static_cast<Ch>(kPairs[value * 2 + 1]);
    return out + 2;
  }
  if (width == 4 && value < 10000) {
    const std::uint32_t high = value / 100, low = value % 100;
    out[0] = static_cast<Ch>(kPairs[high * 2]);
    out[1] = static_cast<Ch>(kPairs[high * 2 + 1]);
    out[2] = static_cast<Ch>(kPairs[low * 2]);
    out[3] = static_cast<Ch>(kPairs[low * 2 + 1]);
    return out + 4;
  }
  Ch digits[10];
  int count = 0;
  do {
    digits[count++] = static_cast<Ch>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (int i = count; i < width; ++i) *out++ = static_cast<Ch>('0');
  while (count > 0) *out++ = digits[--count];
  return out;
}

// Appends value in decimal with at least width digits, zeros in front ("-"
// before them for a negative value), as "%0*d" writes it.
void AppendZeroPadded(std::string& out, int value, int width);

// Appends "yyyy-mm-dd", as "%04d-%02d-%02d" writes it.
void AppendDate(std::string& out, int year, int month, int day);
