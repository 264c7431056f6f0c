// Calendar dates: counted against a plain day-by-day walk, in years far
// outside <chrono>'s, and the YYYY-MM-DD text the command lines take.
#include "xlib/xcalendar.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

bool IsLeap(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Months count from 1, so the table is read at month - 1 and a month outside 1 to 12 would read
// past it. February 2000 gives 28 + 1 = 29, February 1900 stays at 28.
int MonthLength(std::int64_t year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return kDays[month - 1] + (month == 2 && IsLeap(year) ? 1 : 0);
}

std::string Text(const CivilDate& d) {
  return std::to_string(d.year) + "-" + std::to_string(d.month) + "-" + std::to_string(d.day);
}

// The date, the day number and the weekday step forward together by plain carries, so the
// conversions are checked against arithmetic they do not share. The walk passes 1700, 1800 and
// 1900, which have no 29 February, and 1600, 2000 and 2400, which have one.
TEST(Calendar, CountsEveryDayOfEightCenturiesLikeAWalkThroughTheMonths) {
  // 1600-01-01 was a Saturday, 135140 days before 1970-01-01.
  CivilDate date{1600, 1, 1};
  std::int64_t days = -135140;
  int weekday = 6;
  while (date.year < 2401) {
    ASSERT_EQ(DaysFromCivil(date), days) << Text(date);
    ASSERT_EQ(CivilFromDays(days), date) << days;
    ASSERT_EQ(WeekdayFromDays(days), weekday) << Text(date);
    ASSERT_TRUE(IsValidDate(date)) << Text(date);
    ++days;
    // Weekdays run from 0 for Sunday to 6 for Saturday, so the day after 6 wraps to 0.
    weekday = (weekday + 1) % 7;
    if (++date.day > MonthLength(date.year, date.month)) {
      date.day = 1;
      if (++date.month > 12) {
        date.month = 1;
        ++date.year;
      }
    }
  }
}

TEST(Calendar, YearsBeyondTheStandardLibrarysRange) {
  // The standard calendar types stop at the years -32767 and 32767; the
  // date-time value's year field goes to 65535.
  const CivilDate cases[] = {{32767, 12, 31}, {32768, 1, 1},  {65535, 12, 31}, {65536, 2, 29},
                             {0, 1, 1},       {-1, 12, 31},   {-32768, 2, 29}, {100000, 3, 1},
                             {-400, 2, 29},   {1000000, 7, 4}};
  for (const CivilDate& c : cases) {
    SCOPED_TRACE(Text(c));
    EXPECT_TRUE(IsValidDate(c));
    // The calendar repeats every 400 years of 146097 days.
    const std::int64_t days = DaysFromCivil(c);
    EXPECT_EQ(days - DaysFromCivil({c.year - 400, c.month, c.day}), 146097);
    EXPECT_EQ(CivilFromDays(days), c);
    EXPECT_EQ(AddDays(c, -146097), (CivilDate{c.year - 400, c.month, c.day}));
  }
  EXPECT_EQ(DaysFromCivil({0, 1, 1}), -719528);
  EXPECT_EQ(DaysFromCivil({65535, 12, 31}), 23217003);
  EXPECT_EQ(WeekdayFromDays(-719528), 6);  // 0000-01-01, a Saturday
  // 65537 is not a multiple of 4, and -100 is a multiple of 100 but not of 400, so the leap rule
  // must hold for negative years too.
  EXPECT_FALSE(IsValidDate({65537, 2, 29}));
  EXPECT_FALSE(IsValidDate({-100, 2, 29}));
}

TEST(Calendar, ValidDates) {
  struct Case {
    CivilDate date;
    bool valid;
  } cases[] = {
      {{2020, 2, 29}, true},  {{2021, 2, 29}, false}, {{1900, 2, 29}, false},
      {{2000, 2, 29}, true},  {{2020, 4, 31}, false}, {{2020, 4, 30}, true},
      {{2020, 13, 1}, false}, {{2020, 0, 1}, false},  {{2020, 1, 0}, false},
      {{2020, 1, 32}, false}, {{2020, 12, 31}, true}, {{2020, -1, 5}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Text(c.date));
    EXPECT_EQ(IsValidDate(c.date), c.valid);
  }
}

// A day number past the month's end carries forward and day 0 is the last day of the month before.
// 2020 has 366 days, so day 400 of January 2020 is day 34 of 2021, which is 3 February.
TEST(Calendar, DaysPastTheMonthsEndCountOn) {
  EXPECT_EQ(DaysFromCivil({2020, 2, 30}), DaysFromCivil({2020, 3, 1}));
  EXPECT_EQ(DaysFromCivil({2020, 3, 0}), DaysFromCivil({2020, 2, 29}));
  EXPECT_EQ(DaysFromCivil({2020, 1, 400}), DaysFromCivil({2021, 2, 3}));
  EXPECT_EQ(AddDays({2020, 3, 1}, -1), (CivilDate{2020, 2, 29}));
  EXPECT_EQ(AddDays({2020, 1, 1}, 366), (CivilDate{2021, 1, 1}));
}

// Several bad texts keep the right length of ten and put a sign or a blank where a digit belongs,
// so a length check alone cannot refuse them. Year 0000 is refused here although IsValidDate
// accepts year 0.
TEST(Calendar, ParsesOnlyExistingDatesInTheIsoForm) {
  struct Case {
    const char* text;
    bool ok;
    CivilDate date;
  } cases[] = {
      {"2020-02-25", true, {2020, 2, 25}},
      {"2020-02-29", true, {2020, 2, 29}},
      {"0001-01-01", true, {1, 1, 1}},
      {"9999-12-31", true, {9999, 12, 31}},
      {"2019-02-29", false, {}},
      {"2020-02-30", false, {}},
      {"2020-13-01", false, {}},
      {"2020-00-10", false, {}},
      {"2020-01-00", false, {}},
      {"0000-01-01", false, {}},
      {"2020-2-25", false, {}},
      {"2020-02-025", false, {}},
      {"2020/02/25", false, {}},
      {"24.02.2020", false, {}},
      {"+020-02-25", false, {}},
      {"-020-02-25", false, {}},
      {"2020-+2-25", false, {}},
      {" 020-02-25", false, {}},
      {"2020-02-2 ", false, {}},
      {"2020-02-25x", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The 7-7-7 date is a marker: a refused text must leave the caller's date as it was.
    CivilDate got{7, 7, 7};
    EXPECT_EQ(ParseIsoDate(c.text, &got), c.ok);
    EXPECT_EQ(got, (c.ok ? c.date : CivilDate{7, 7, 7}));
  }
  // The view's own length counts, not a terminator.
  CivilDate got;
  // The view ends after "2020-02-2" while the array goes on with the last digit, so a parser that
  // read up to the terminator would accept it.
  EXPECT_FALSE(ParseIsoDate(std::string_view("2020-02-25", 9), &got));
}

}  // namespace
