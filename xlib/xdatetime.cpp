// The date-time value.
#include "xlib/xdatetime.h"

#include <ctime>

#include "xlib/xcalendar.h"
#include "xlib/xstring.h"

namespace {

constexpr std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

xDateTime::xDateTime() {
  st_.wYear = 1899;
  st_.wMonth = 12;
  st_.wDay = 30;
  st_.wDayOfWeek = 6;  // a Saturday
}

xDateTime::xDateTime(const SYSTEMTIME& st) : st_(st) {
  if (st_.wYear < 1899) {
    st_.wYear = 1899;
    st_.wMonth = 12;
    st_.wDay = 30;
    st_.wDayOfWeek = 6;  // a Saturday
  }
}

xDateTime xDateTime::FromCalendarTime(std::int64_t t) {
  xDateTime value;
  const time_t secs = static_cast<time_t>(t);
  tm parts{};
  if (localtime_r(&secs, &parts) == nullptr) return value;  // no field set
  value.st_.wYear = static_cast<std::uint16_t>(parts.tm_year + 1900);
  value.st_.wMonth = static_cast<std::uint16_t>(parts.tm_mon + 1);
  value.st_.wDay = static_cast<std::uint16_t>(parts.tm_mday);
  value.st_.wHour = static_cast<std::uint16_t>(parts.tm_hour);
  value.st_.wMinute = static_cast<std::uint16_t>(parts.tm_min);
  value.st_.wSecond = static_cast<std::uint16_t>(parts.tm_sec);
  value.st_.wDayOfWeek = static_cast<std::uint16_t>(parts.tm_wday);
  value.st_.wMilliseconds = 0;  // the conversion has none
  return value;
}

xDateTime xDateTime::Now() {
  SYSTEMTIME st;
  xplat::GetLocalTime(&st);
  return xDateTime(st);
}

std::int64_t xDateTime::SortKey() const {
  std::int64_t key = st_.wYear;
  key = key * 100 + st_.wMonth;
  key = key * 100 + st_.wDay;
  key = key * 100 + st_.wHour;
  key = key * 100 + st_.wMinute;
  key = key * 100 + st_.wSecond;
  key = key * 1000 + st_.wMilliseconds;
  return key;
}

std::int64_t xDateTime::ToCalendarTime() const {
  tm parts{};
  parts.tm_year = st_.wYear - 1900;
  parts.tm_mon = st_.wMonth - 1;
  parts.tm_mday = st_.wDay;
  parts.tm_hour = st_.wHour;
  parts.tm_min = st_.wMinute;
  parts.tm_sec = st_.wSecond;
  parts.tm_isdst = 0;  // taken as standard time
  return static_cast<std::int64_t>(std::mktime(&parts));
}

xDateTime xDateTime::AddDays(xDateTime value, int days) {
  // Stepping through mktime/localtime would move the clock an hour in
  // daylight-saving time and fails before 1970; whole calendar days are
  // counted here instead, keeping clock time and milliseconds.
  // Month fields out of 1..12 are carried into the year, day fields beyond
  // the month into the following days, as mktime would.
  const std::int64_t month0 = static_cast<std::int64_t>(value.st_.wMonth) - 1;
  const std::int64_t carried = FloorDiv(month0, 12);
  const CivilDate first{static_cast<int>(value.st_.wYear + carried),
                        static_cast<int>(month0 - carried * 12 + 1), 1};
  std::int64_t day = DaysFromCivil(first) + (static_cast<std::int64_t>(value.st_.wDay) - 1) + days;
  // Saturate at the ends of what the 16-bit year can hold.
  static const std::int64_t kFirstDay = DaysFromCivil({0, 1, 1});
  static const std::int64_t kLastDay = DaysFromCivil({65535, 12, 31});
  if (day < kFirstDay) day = kFirstDay;
  if (day > kLastDay) day = kLastDay;
  const CivilDate date = CivilFromDays(day);
  value.st_.wYear = static_cast<std::uint16_t>(date.year);
  value.st_.wMonth = static_cast<std::uint16_t>(date.month);
  value.st_.wDay = static_cast<std::uint16_t>(date.day);
  value.st_.wDayOfWeek = static_cast<std::uint16_t>(WeekdayFromDays(day));
  return value;
}

std::wstring xDateTime::FormatW(const std::wstring& pattern, xDateTime value) {
  std::wstring text = pattern;
  // Minute rule: the first "mm" at or after the first "hh" is the minute.
  const std::size_t hh = text.find(L"hh");
  if (hh != std::wstring::npos) {
    const std::size_t mm = text.find(L"mm", hh);
    if (mm != std::wstring::npos) text.replace(mm, 2, L"mi");
  }
  const SYSTEMTIME& st = value.st_;
  // The order matters: "ss" goes before "ms", so "mss" gives m05.
  const auto padded = [](unsigned value, int width) {
    wchar_t digits[12];
    return std::wstring(digits, PutZeroPadded(digits, value, width));
  };
  text = ReplaceAllW(std::move(text), L"yyyy", padded(st.wYear, 4));
  text = ReplaceAllW(std::move(text), L"mm", padded(st.wMonth, 2));
  text = ReplaceAllW(std::move(text), L"dd", padded(st.wDay, 2));
  text = ReplaceAllW(std::move(text), L"hh", padded(st.wHour, 2));
  text = ReplaceAllW(std::move(text), L"mi", padded(st.wMinute, 2));
  text = ReplaceAllW(std::move(text), L"ss", padded(st.wSecond, 2));
  text = ReplaceAllW(std::move(text), L"ms", padded(st.wMilliseconds, 3));
  return text;
}

std::string xDateTime::Format(const std::string& pattern, xDateTime value) {
  return WideToNarrow(FormatW(NarrowToWide(pattern), value));
}

namespace {

// "yyyy-mm-dd hh:mm:ss" of st into out (at least 32 characters); returns the
// length.
template <class Ch>
std::size_t PutDateTimeText(const SYSTEMTIME& st, Ch* out) {
  Ch* p = out;
  p = PutZeroPadded(p, st.wYear, 4);
  *p++ = static_cast<Ch>('-');
  p = PutZeroPadded(p, st.wMonth, 2);
  *p++ = static_cast<Ch>('-');
  p = PutZeroPadded(p, st.wDay, 2);
  *p++ = static_cast<Ch>(' ');
  p = PutZeroPadded(p, st.wHour, 2);
  *p++ = static_cast<Ch>(':');
  p = PutZeroPadded(p, st.wMinute, 2);
  *p++ = static_cast<Ch>(':');
  p = PutZeroPadded(p, st.wSecond, 2);
  return static_cast<std::size_t>(p - out);
}

}  // namespace

// ToWideString and ToString give FormatW with "yyyy-mm-dd hh:mm:ss" (the tests
// compare them with it over random values). Every token there is replaced by
// digits only, which no later token can match, so writing the digits directly
// gives the same text: about 20 ns instead of 3 us for seven printf and
// replacement passes. ToString runs once per exported day and per query.
std::wstring xDateTime::ToWideString() const {
  wchar_t buf[40];
  return std::wstring(buf, PutDateTimeText(st_, buf));
}

std::string xDateTime::ToString() const {
  char buf[40];
  return std::string(buf, PutDateTimeText(st_, buf));
}
