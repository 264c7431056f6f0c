// The names of a store's day files: one SQLite database a day, named
// "yyyy-mm-dd.dat" in the store's folder. The one place that spells them.
#pragma once

#include <string>
#include <string_view>

#include "xlib/xcalendar.h"

// "2020-02-25.dat".
std::string DayFileName(int year, int month, int day);
inline std::string DayFileName(const CivilDate& date) {
  return DayFileName(date.year, date.month, date.day);
}

// The date a day file's name gives, exactly as DayFileName writes it and
// naming a date that exists; false for any other name.
bool ParseDayFileName(std::string_view name, CivilDate* date);
