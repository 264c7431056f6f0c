// The date-time value, with AddDays stepping whole calendar days.
#include "xlib/xdatetime.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>

#include "tests/support/run_process.h"

namespace {

namespace chr = std::chrono;

// The fields are narrowed to 16 bits with no range check, which lets tests build values such as
// month 13 or day 0. The day of week comes last and is 0 unless given, whatever the date really
// is, and the struct's own field order differs from the parameter order.
SYSTEMTIME St(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0, int dow = 0) {
  SYSTEMTIME st;
  st.wYear = static_cast<std::uint16_t>(y);
  st.wMonth = static_cast<std::uint16_t>(mo);
  st.wDayOfWeek = static_cast<std::uint16_t>(dow);
  st.wDay = static_cast<std::uint16_t>(d);
  st.wHour = static_cast<std::uint16_t>(h);
  st.wMinute = static_cast<std::uint16_t>(mi);
  st.wSecond = static_cast<std::uint16_t>(s);
  st.wMilliseconds = static_cast<std::uint16_t>(ms);
  return st;
}

// The day of week is left at 0, so it is right by chance when the date is a Sunday. Tests that
// check a weekday after AddDays therefore depend on AddDays working it out from the date, not
// copying it.
xDateTime Dt(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  return xDateTime(St(y, mo, d, h, mi, s, ms));
}

// A value with every field distinct: 2020-03-15 08:07:05.123.
xDateTime Example() { return Dt(2020, 3, 15, 8, 7, 5, 123); }

// Sets TZ for one test and puts the previous value back.
class ScopedTz {
 public:
  // The old value is copied into a string before the variable is changed, because the pointer from
  // getenv may not survive the change. tzset then makes the C library read the new zone.
  explicit ScopedTz(const std::string& tz) {
    const char* old = std::getenv("TZ");
    hadOld_ = old != nullptr;
    if (hadOld_) old_ = old;
    SetEnvVar("TZ", tz);
    tzset();
  }
  // An unset TZ and an empty TZ mean different things to the C library, so hadOld_ decides between
  // putting text back and removing the variable. The second tzset is needed, or later tests would
  // go on in this test's zone.
  ~ScopedTz() {
    if (hadOld_) {
      SetEnvVar("TZ", old_);
    } else {
      UnsetEnvVar("TZ");
    }
    tzset();
  }

 private:
  bool hadOld_ = false;
  std::string old_;
};

// A zone by name when the zone database has it, else the same rules as a
// POSIX TZ text, so the daylight-saving case is real on any machine.
std::string Zone(const std::string& name, const std::string& posixRules) {
  // The existence of the zone file is all that is checked. Where it is missing, the rules text
  // carries the same changes of clock without needing the database.
  struct stat st {};
  if (::stat(("/usr/share/zoneinfo/" + name).c_str(), &st) == 0) return name;
  return posixRules;
}

// In a POSIX rule the sign counts westward: CET-1 is one hour east of UTC and EST5 is five hours
// west. M3.5.0 is the last Sunday in March and M10.5.0/3 the last Sunday in October at 03:00. A
// rule without a time changes at 02:00.
const std::string kBerlin = Zone("Europe/Berlin", "CET-1CEST,M3.5.0,M10.5.0/3");
const std::string kNewYork = Zone("America/New_York", "EST5EDT,M3.2.0,M11.1.0");

// True when the zone in force keeps daylight-saving time in July 2020.
bool SummerTimeInForce() {
  // tm counts years from 1900 and months from 0, so 120 and 6 are July 2020. With tm_isdst at -1
  // mktime works out for itself whether summer time holds, and localtime_r then reports the
  // answer. Tests assert this first, since a zone without summer time would let them pass without
  // crossing a change of clock.
  tm july{};
  july.tm_year = 120;
  july.tm_mon = 6;
  july.tm_mday = 1;
  july.tm_hour = 12;
  july.tm_isdst = -1;
  time_t t = mktime(&july);
  tm back{};
  localtime_r(&t, &back);
  return back.tm_isdst > 0;
}

// The independent expectation: the standard library's calendar.
chr::year_month_day Ymd(const xDateTime& v) {
  // The chrono year stops at 32767, so this suits values below that. Tests near year 65535 compare
  // text instead.
  return chr::year_month_day{chr::year{v.GetYear()},
                             chr::month{static_cast<unsigned>(v.GetMonth())},
                             chr::day{static_cast<unsigned>(v.GetDay())}};
}

::testing::AssertionResult IsDaysAfter(const xDateTime& start, long long n, const xDateTime& got) {
  // The expected date and weekday come from chrono's day count, and the clock fields are expected
  // to equal those of start. Chrono knows no time zone here, so an hour gained or lost at a change
  // of clock shows as a failure. The start must be an existing date for the comparison to mean
  // anything.
  const chr::sys_days want = chr::sys_days{Ymd(start)} + chr::days{n};
  const chr::year_month_day wantYmd{want};
  const unsigned wantDow = chr::weekday{want}.c_encoding();
  if (Ymd(got) != wantYmd || got.GetDayOfWeek() != static_cast<int>(wantDow) ||
      got.GetHour() != start.GetHour() || got.GetMinute() != start.GetMinute() ||
      got.GetSecond() != start.GetSecond() || got.GetMilliseconds() != start.GetMilliseconds()) {
    return ::testing::AssertionFailure()
           << start.ToString() << " + " << n << " days gave "
           << xDateTime::Format("yyyy-mm-dd hh:mi:ss ms", got) << " dow " << got.GetDayOfWeek()
           << ", want " << static_cast<int>(wantYmd.year()) << "-"
           << static_cast<unsigned>(wantYmd.month()) << "-" << static_cast<unsigned>(wantYmd.day())
           << " dow " << wantDow << " and the same clock time";
  }
  return ::testing::AssertionSuccess();
}

// ------------------------------------------------------------- construction

TEST(DateTime, DefaultIsTheEarliestValue) {
  xDateTime v;
  EXPECT_EQ(xDateTime::Format("yyyy-mm-dd hh:mi:ss ms", v), "1899-12-30 00:00:00 000");
  EXPECT_EQ(v.GetDayOfWeek(), 6);
}

// A year below 1899 has its whole date replaced by 1899-12-30 and its weekday set to 6, while the
// clock time, milliseconds included, is kept. The weekday 2 passed in for 1898 is therefore lost,
// and a date of all zeros goes the same way.
TEST(DateTime, YearRule) {
  const xDateTime early(St(1898, 5, 1, 10, 20, 30, 40, 2));
  EXPECT_EQ(xDateTime::Format("yyyy-mm-dd hh:mi:ss ms", early), "1899-12-30 10:20:30 040");
  EXPECT_EQ(early.GetDayOfWeek(), 6);  // Zeller: 1899-12-30 is a Saturday

  const xDateTime zero(St(0, 0, 0, 1, 2, 3, 4, 0));
  EXPECT_EQ(xDateTime::Format("yyyy-mm-dd hh:mi:ss ms", zero), "1899-12-30 01:02:03 004");
  EXPECT_EQ(zero.GetDayOfWeek(), 6);

  // From 1899 on, nothing changes, not even a wrong day of week.
  const xDateTime kept(St(1899, 1, 1, 0, 0, 0, 0, 3));
  EXPECT_EQ(kept.ToString(), "1899-01-01 00:00:00");
  EXPECT_EQ(kept.GetDayOfWeek(), 3);
}

// The value is held between two clock readings, so the test passes even if a second or a day turns
// over in between. time() drops the fraction of a second, so the upper bound gets 999
// milliseconds: otherwise a value half a second into the last second would lie above it.
TEST(DateTime, NowIsTheLocalTime) {
  const time_t before = time(nullptr);
  const xDateTime now = xDateTime::Now();
  const time_t after = time(nullptr);
  tm a{}, b{};
  localtime_r(&before, &a);
  localtime_r(&after, &b);
  const xDateTime lo = Dt(a.tm_year + 1900, a.tm_mon + 1, a.tm_mday, a.tm_hour, a.tm_min, a.tm_sec);
  const xDateTime hi =
      Dt(b.tm_year + 1900, b.tm_mon + 1, b.tm_mday, b.tm_hour, b.tm_min, b.tm_sec, 999);
  EXPECT_FALSE(now < lo);
  EXPECT_FALSE(hi < now);
  EXPECT_LT(now.GetMilliseconds(), 1000);
}

// ------------------------------------------------------------------ ordering

TEST(DateTime, SortKey) {
  // The key is the fields written side by side in decimal: 2020 03 15 08 07 05 123. The largest
  // year still fits in 64 bits, as 655351231235959999 is below 9.2 * 10^18.
  EXPECT_EQ(Example().SortKey(), 20200315080705123LL);
  EXPECT_EQ(Dt(65535, 12, 31, 23, 59, 59, 999).SortKey(), 655351231235959999LL);
}

TEST(DateTime, OrderedByMillisecondsNotByDayOfWeek) {
  EXPECT_TRUE(Dt(2020, 3, 15, 8, 7, 5, 122) < Dt(2020, 3, 15, 8, 7, 5, 123));
  EXPECT_FALSE(Dt(2020, 3, 15, 8, 7, 5, 123) < Dt(2020, 3, 15, 8, 7, 5, 122));

  // These two differ in the day of week alone. Neither may be less than the other, or sorting
  // would separate equal moments.
  const xDateTime sunday(St(2020, 3, 15, 8, 7, 5, 123, 0));
  const xDateTime monday(St(2020, 3, 15, 8, 7, 5, 123, 1));
  EXPECT_FALSE(sunday < monday);
  EXPECT_FALSE(monday < sunday);

  EXPECT_TRUE(Dt(2019, 12, 31, 23, 59, 59, 999) < Dt(2020, 1, 1));
  EXPECT_TRUE(Dt(2020, 3, 14, 23) < Dt(2020, 3, 15, 0));
}

// ---------------------------------------------------------------- formatting

TEST(DateTime, FormatWPatterns) {
  // The table pins how overlapping tokens are settled. The first mm after hh is the minute and
  // other mm are the month, so "mm hh" gives 03 08 and "hh:mm mm" gives 08:07 03. In "mss" the ss
  // is taken first, leaving a plain m; taking ms first would give 123s. Letters that form no full
  // token, as in "yy-m-d h", pass through unchanged.
  struct Case {
    const wchar_t* pattern;
    const wchar_t* want;
  };
  const Case cases[] = {
      {L"yyyy-mm-dd hh:mm:ss", L"2020-03-15 08:07:05"},
      {L"yyyy-mm-dd hh:mi:ss ms", L"2020-03-15 08:07:05 123"},
      {L"yyyy-mm-dd_hh_mi_ss", L"2020-03-15_08_07_05"},
      {L"mm/dd", L"03/15"},        // no hh: mm is the month
      {L"mm hh", L"03 08"},        // the only mm is before hh
      {L"hh:mm mm", L"08:07 03"},  // first mm after hh is the minute only
      {L"dd.mm.yyyy hh:mm", L"15.03.2020 08:07"},
      {L"yyyyy", L"2020y"},
      {L"mss", L"m05"},  // ss goes before ms
      {L"hhmm", L"0807"},
      {L"mmhh", L"0308"},
      {L"mmm", L"03m"},
      {L"hh mi mm", L"08 07 07"},  // the minute rule still turns that mm into mi
      {L"ms", L"123"},
      {L"", L""},
      {L"no tokens here", L"no tokens here"},
      {L"yy-m-d h", L"yy-m-d h"},
  };
  for (const Case& c : cases) {
    // The patterns are plain ASCII, so narrowing them character by character keeps the text
    // readable in the failure message.
    SCOPED_TRACE(testing::Message()
                 << "pattern \"" << std::string(c.pattern, c.pattern + wcslen(c.pattern)) << "\"");
    EXPECT_EQ(xDateTime::FormatW(c.pattern, Example()), c.want);
  }
}

TEST(DateTime, FormatWidths) {
  // The widths are minimums: 7 milliseconds are padded to 007, while a five-digit year keeps its
  // five digits.
  EXPECT_EQ(xDateTime::FormatW(L"ms", Dt(2020, 3, 15, 8, 7, 5, 7)), L"007");
  EXPECT_EQ(xDateTime::FormatW(L"yyyy", Dt(12345, 1, 1)), L"12345");
  EXPECT_EQ(xDateTime::FormatW(L"yyyy-mm-dd", Dt(1899, 1, 2)), L"1899-01-02");
}

TEST(DateTime, FormatNarrow) {
  EXPECT_EQ(xDateTime::Format("yyyy-mm-dd_hh_mi_ss", Example()), "2020-03-15_08_07_05");
  // Through NarrowToWide, whose empty input gives one blank.
  EXPECT_EQ(xDateTime::Format("", Example()), " ");
}

TEST(DateTime, ToStringHasNoMilliseconds) {
  EXPECT_EQ(Example().ToString(), "2020-03-15 08:07:05");
  EXPECT_EQ(Example().ToWideString(), L"2020-03-15 08:07:05");
}

// The text functions must agree with the general formatter, first on ordinary fields and then on
// fields of any 16-bit value. The seed is fixed, so a failure comes back on the next run of the
// same program. C++ leaves the order in which arguments are evaluated open, so another compiler
// may hand the same random numbers to different fields.
TEST(DateTime, ToStringIsFormatWOfTheIsoPattern) {
  std::mt19937 rng(20200315);
  for (int i = 0; i < 2000; ++i) {
    const xDateTime v = Dt(1899 + static_cast<int>(rng() % 64000), 1 + rng() % 12, 1 + rng() % 31,
                           rng() % 24, rng() % 60, rng() % 60, rng() % 1000);
    // The text holds digits and ASCII separators, so copying the wide characters into a narrow
    // string loses nothing.
    const std::wstring want = xDateTime::FormatW(L"yyyy-mm-dd hh:mm:ss", v);
    ASSERT_EQ(v.ToWideString(), want);
    ASSERT_EQ(v.ToString(), std::string(want.begin(), want.end()));
  }
  // Fields nothing checks keep all their digits, as the printf formats do.
  for (int i = 0; i < 2000; ++i) {
    // 1899 + 63636 = 65535, so the years span the range from the year rule's limit to the top of
    // the 16-bit field.
    const xDateTime v = Dt(1899 + static_cast<int>(rng() % 63637), rng() % 65536, rng() % 65536,
                           rng() % 65536, rng() % 65536, rng() % 65536, rng() % 65536);
    const std::wstring want = xDateTime::FormatW(L"yyyy-mm-dd hh:mm:ss", v);
    ASSERT_EQ(v.ToWideString(), want);
    ASSERT_EQ(v.ToString(), std::string(want.begin(), want.end()));
  }
  EXPECT_EQ(Dt(65535, 65535, 0, 100, 7, 99).ToString(), "65535-65535-00 100:07:99");
}

// ------------------------------------------------------------ calendar time

TEST(DateTime, CalendarTimeInUtc) {
  // Under UTC the fields need no shift: 2020-03-15 is day 18336 from 1970, and 18336 * 86400 +
  // 29225 seconds for 08:07:05 is 1584259625. A calendar time counts whole seconds, so the 123
  // milliseconds do not come back.
  ScopedTz utc("UTC0");
  EXPECT_EQ(Example().ToCalendarTime(), 1584259625);
  const xDateTime back = xDateTime::FromCalendarTime(1584259625);
  EXPECT_EQ(back.ToString(), "2020-03-15 08:07:05");
  EXPECT_EQ(back.GetDayOfWeek(), 0);  // a Sunday
  EXPECT_EQ(back.GetMilliseconds(), 0);
#ifdef _WIN32
  // The Windows run-time library converts no time before 1970: no field is
  // set.
  EXPECT_EQ(xDateTime::FromCalendarTime(-86400).ToString(), "1899-12-30 00:00:00");
#else
  EXPECT_EQ(xDateTime::FromCalendarTime(-86400).ToString(), "1969-12-31 00:00:00");
#endif
}

#ifndef _WIN32  // zone rules in TZ: Windows takes its zone from the system
// In July Berlin's clocks stand at UTC+2, so reading the fields as summer time would give 10:00
// UTC, a result 3600 lower. The assertion on summer time makes sure the two readings really
// differ.
TEST(DateTime, ToCalendarTimeTakesFieldsAsStandardTime) {
  ScopedTz berlin(kBerlin);
  ASSERT_TRUE(SummerTimeInForce());
  // 2020-07-01 12:00 as standard time (UTC+1) is 11:00 UTC.
  EXPECT_EQ(Dt(2020, 7, 1, 12).ToCalendarTime(), 1593601200);
}
#endif  // _WIN32

// ------------------------------------------------------------------ AddDays

TEST(AddDays, WorkedExamples) {
  ScopedTz utc("UTC0");
  EXPECT_EQ(xDateTime::AddDays(Dt(2020, 2, 28, 12), 1).ToString(), "2020-02-29 12:00:00");
  EXPECT_EQ(xDateTime::AddDays(Dt(2020, 12, 31), 1).ToString(), "2021-01-01 00:00:00");
}

// The steps cross the changes of 29 March 2020, 25 October 2020 and 28 March 2021. Adding 86400
// seconds to midnight on 29 March, a day of 23 hours, would land on 01:00. Every step is checked
// against the one before and against the start, so a drift cannot build up unseen.
TEST(AddDays, FourHundredMidnightsInBerlin) {
  ScopedTz berlin(kBerlin);
  ASSERT_TRUE(SummerTimeInForce());
  const xDateTime start = Dt(2020, 3, 1);
  xDateTime day = start;
  for (int i = 1; i <= 400; ++i) {
    const xDateTime next = xDateTime::AddDays(day, 1);
    ASSERT_TRUE(IsDaysAfter(day, 1, next)) << "step " << i;
    ASSERT_TRUE(IsDaysAfter(start, i, next)) << "step " << i;
    ASSERT_TRUE(day < next);
    day = next;
  }
  // 2020-03-01 + 400 days, counted by hand: 306 days to 2021-01-01, then 94.
  EXPECT_EQ(day.ToString(), "2021-04-05 00:00:00");
}

// Clock times that are skipped or occur twice on the target day must still come out unchanged, so
// AddDays has to work on the calendar and not pass through local time.
TEST(AddDays, KeepsClockTimeInNewYork) {
  ScopedTz newYork(kNewYork);
  ASSERT_TRUE(SummerTimeInForce());
  struct Case {
    const char* name;
    xDateTime start;
    int n;
  };
  const Case cases[] = {
      {"into summer time", Dt(2021, 3, 13, 2, 30, 0, 500), 1},     // 02:30 does not exist on 03-14
      {"out of summer time", Dt(2021, 11, 6, 1, 30, 15, 999), 1},  // 01:30 twice on 11-07
      {"across both", Dt(2021, 1, 1, 23, 59, 59, 999), 365},
      {"backwards", Dt(2021, 7, 4, 0, 0, 0, 1), -200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(IsDaysAfter(c.start, c.n, xDateTime::AddDays(c.start, c.n)));
  }
  // 2021 has 365 days, so 366 single steps end on 2 January 2022. The 250 milliseconds show that
  // nothing is rounded away along the way.
  xDateTime day = Dt(2021, 1, 1, 0, 0, 0, 250);
  for (int i = 0; i < 366; ++i) day = xDateTime::AddDays(day, 1);
  EXPECT_EQ(xDateTime::Format("yyyy-mm-dd hh:mi:ss ms", day), "2022-01-02 00:00:00 250");
}

// Each result is checked twice, against a fixed text and against chrono, which adds the weekday.
// The two long cases undo one another. A million days is 86,400,000,000 seconds, more than 32 bits
// hold, so the count has to stay in days or in a wider type.
TEST(AddDays, CalendarCases) {
  ScopedTz berlin(kBerlin);
  struct Case {
    const char* name;
    xDateTime start;
    int n;
    const char* want;
  };
  const Case cases[] = {
      {"2000 is a leap year", Dt(2000, 2, 28, 6), 1, "2000-02-29 06:00:00"},
      {"1900 is not", Dt(1900, 2, 28, 6), 1, "1900-03-01 06:00:00"},
      {"2100 is not", Dt(2100, 2, 28, 6), 1, "2100-03-01 06:00:00"},
      {"2024 is", Dt(2024, 2, 28), 1, "2024-02-29 00:00:00"},
      {"2021 is not", Dt(2021, 2, 28), 1, "2021-03-01 00:00:00"},
      {"year end", Dt(1999, 12, 31, 23, 59, 59), 1, "2000-01-01 23:59:59"},
      {"year start backwards", Dt(2000, 1, 1), -1, "1999-12-31 00:00:00"},
      {"before 1970", Dt(1960, 2, 28, 13, 14, 15), 1, "1960-02-29 13:14:15"},
      {"into 1970", Dt(1969, 12, 31, 0, 0, 1), 1, "1970-01-01 00:00:01"},
      {"out of 1970 backwards", Dt(1970, 1, 1), -1, "1969-12-31 00:00:00"},
      {"1899", Dt(1899, 12, 30), 2, "1900-01-01 00:00:00"},
      {"past 2038", Dt(2038, 1, 19, 3, 14, 8), 1, "2038-01-20 03:14:08"},
      {"zero days", Dt(2020, 3, 15, 8, 7, 5), 0, "2020-03-15 08:07:05"},
      {"a long way", Dt(2020, 3, 15), 100000, "2293-12-29 00:00:00"},
      {"a long way back", Dt(2293, 12, 29), -100000, "2020-03-15 00:00:00"},
      {"beyond the old 24855 limit", Dt(1900, 1, 1), 1000000, "4637-11-28 00:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const xDateTime got = xDateTime::AddDays(c.start, c.n);
    EXPECT_EQ(got.ToString(), c.want);
    EXPECT_TRUE(IsDaysAfter(c.start, c.n, got));
  }
}

// The date is a Sunday but carries weekday 5. Adding 0 days must give 0, so even an addition that
// moves nothing recomputes the weekday.
TEST(AddDays, KeepsMillisecondsAndRecomputesDayOfWeek) {
  const xDateTime v(St(2020, 3, 15, 8, 7, 5, 123, 5));  // a wrong day of week
  const xDateTime next = xDateTime::AddDays(v, 1);
  EXPECT_EQ(next.GetMilliseconds(), 123);
  EXPECT_EQ(next.GetDayOfWeek(), 1);  // 2020-03-16 was a Monday
  EXPECT_EQ(xDateTime::AddDays(v, 0).GetDayOfWeek(), 0);
}

TEST(AddDays, AgreesWithTheStandardCalendarEverywhere) {
  std::mt19937 rng(4242);
  for (int i = 0; i < 20000; ++i) {
    const int year = 1899 + static_cast<int>(rng() % 8000);  // the year rule allows no less
    const int month = 1 + static_cast<int>(rng() % 12);
    // Chrono supplies the month's last day, so the random day always exists and the expected date
    // is well defined.
    const chr::year_month_day last{chr::year{year} / chr::month{static_cast<unsigned>(month)} /
                                   chr::last};
    const int day = 1 + static_cast<int>(rng() % static_cast<unsigned>(last.day()));
    const int n = static_cast<int>(rng() % 2000001) - 1000000;
    const xDateTime start = Dt(year, month, day, rng() % 24, rng() % 60, rng() % 60, rng() % 1000);
    const chr::year_month_day want{chr::sys_days{Ymd(start)} + chr::days{n}};
    // A million days is about 2738 years, so a start near 1899 can fall before year 0. AddDays
    // stops at the end of its range there and would not match chrono, so such draws are skipped.
    if (static_cast<int>(want.year()) < 0 || static_cast<int>(want.year()) > 65535) continue;
    ASSERT_TRUE(IsDaysAfter(start, n, xDateTime::AddDays(start, n)));
  }
}

// A result past either end becomes the first or last date the year field can hold, with the clock
// time kept. Year 0 comes back as 0000-01-01, so the result is not put through the year rule that
// would make it 1899-12-30.
TEST(AddDays, StopsAtTheEndsOfTheYearField) {
  EXPECT_EQ(xDateTime::AddDays(Dt(65535, 12, 31, 1), 1).ToString(), "65535-12-31 01:00:00");
  EXPECT_EQ(xDateTime::AddDays(Dt(65535, 12, 30), 5).ToString(), "65535-12-31 00:00:00");
  const xDateTime early = xDateTime::AddDays(Dt(1900, 1, 1), -800000);
  EXPECT_EQ(early.ToString(), "0000-01-01 00:00:00");
  EXPECT_EQ(xDateTime::AddDays(Dt(1900, 1, 1), 2147483647).ToString(), "65535-12-31 00:00:00");
  // The lowest int is written as a subtraction because 2147483648 does not fit in an int before
  // the minus sign is applied. Added to the negative day number of 1900-01-01 it would overflow 32
  // bits, so the sum needs a wider type.
  EXPECT_EQ(xDateTime::AddDays(Dt(1900, 1, 1), -2147483647 - 1).ToString(), "0000-01-01 00:00:00");
}

// Adding 0 days still brings the fields into range: month 13 is January of the next year, 31
// February 2020 is two days past the 29th, and day 0 is the last day of the month before.
TEST(AddDays, CarriesFieldsOutsideTheirRange) {
  // Nothing checks the fields; AddDays reads them as mktime would.
  EXPECT_EQ(xDateTime::AddDays(Dt(2020, 13, 1), 0).ToString(), "2021-01-01 00:00:00");
  EXPECT_EQ(xDateTime::AddDays(Dt(2020, 2, 31), 0).ToString(), "2020-03-02 00:00:00");
  EXPECT_EQ(xDateTime::AddDays(Dt(2020, 3, 0), 0).ToString(), "2020-02-29 00:00:00");
}

}  // namespace
