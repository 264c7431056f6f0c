// A local date and time with milliseconds, held as the eight fields of a
// SYSTEMTIME.
#pragma once

#include <cstdint>
#include <string>

#include "xlib/platform.h"
#include "xlib/xobject.h"

class xDateTime : public xObject {
 public:
  // The years an export can name: from the first the year rule keeps, to the
  // last whose day files and time texts have four digits.
  static constexpr int kFirstYear = 1899;
  static constexpr int kLastYear = 9999;

  xDateTime();  // 1899-12-30 00:00:00.000, the earliest value the year rule allows
  // Copies the fields; a year below 1899 becomes 1899-12-30, same clock time.
  explicit xDateTime(const SYSTEMTIME& st);
  static xDateTime FromCalendarTime(std::int64_t t);
  xDateTime(const xDateTime&) = default;
  xDateTime& operator=(const xDateTime&) = default;
  ~xDateTime() override = default;

  static xDateTime Now();

  int GetYear() const { return st_.wYear; }
  int GetMonth() const { return st_.wMonth; }
  int GetDay() const { return st_.wDay; }
  int GetHour() const { return st_.wHour; }
  int GetMinute() const { return st_.wMinute; }
  int GetSecond() const { return st_.wSecond; }
  int GetMilliseconds() const { return st_.wMilliseconds; }
  int GetDayOfWeek() const { return st_.wDayOfWeek; }
  const SYSTEMTIME& GetSystemTime() const { return st_; }

  std::int64_t SortKey() const;
  bool operator<(const xDateTime& other) const { return SortKey() < other.SortKey(); }

  // Through the C library's mktime, fields taken as standard time; -1 on
  // failure.
  std::int64_t ToCalendarTime() const;

  // Whole calendar days later (or earlier), same clock time and milliseconds,
  // in every time zone; works for every date the fields can hold (civil-date
  // arithmetic, no mktime). Results stop at 0000-01-01 and 65535-12-31; the
  // day of week is recomputed.
  static xDateTime AddDays(xDateTime value, int days);

  // Tokens yyyy mm dd hh mi ss ms; the first "mm" after the first "hh" is the
  // minute.
  static std::wstring FormatW(const std::wstring& pattern, xDateTime value);
  static std::string Format(const std::string& pattern, xDateTime value);

  std::wstring ToWideString() const;  // "yyyy-mm-dd hh:mm:ss"
  std::string ToString() const;

 private:
  SYSTEMTIME st_;
};
