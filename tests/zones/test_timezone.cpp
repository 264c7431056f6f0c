// Time zones given as UTC or a POSIX rule (what a build without the zone
// database takes), the Windows zone fields turned into such a rule, and the
// parts of the conversion that do not depend on where the rules come from.
#include "zones/timezone.h"

#include <gtest/gtest.h>

#include <string>

#include "zones/posixzone.h"

namespace {

std::string Iso(std::int64_t utcSeconds) {
  char text[kUtcIsoLength];
  return std::string(text, FormatUtcIso(utcSeconds, text));
}

// America/Nuuk from 2024 on, as its zone file closes.
constexpr const char* kNuukRule = "<-02>2<-01>,M3.5.0/-1,M10.5.0/0";

struct RuleCase {
  const char* rule;
  const char* local;
  const char* utc;
  LocalTimeKind kind;
};

// Expected instants worked out by hand from each rule: the offset before a
// skipped hour, the earlier instant of a doubled one.
const RuleCase kRuleCases[] = {
    // Central Europe, 2020: forward on 29 March at 02:00, back on 25
    // October at 03:00.
    {"CET-1CEST,M3.5.0,M10.5.0/3", "2020-03-29 01:59:59", "2020-03-29T00:59:59Z",
     LocalTimeKind::kUnique},
    {"CET-1CEST,M3.5.0,M10.5.0/3", "2020-03-29 02:30:00", "2020-03-29T01:30:00Z",
     LocalTimeKind::kNonexistent},
    {"CET-1CEST,M3.5.0,M10.5.0/3", "2020-03-29 03:00:00", "2020-03-29T01:00:00Z",
     LocalTimeKind::kUnique},
    {"CET-1CEST,M3.5.0,M10.5.0/3", "2020-10-25 02:30:00", "2020-10-25T00:30:00Z",
     LocalTimeKind::kAmbiguous},
    {"CET-1CEST,M3.5.0,M10.5.0/3", "2020-10-25 03:00:00", "2020-10-25T02:00:00Z",
     LocalTimeKind::kUnique},
    // One rule for every year: 2063's last Sundays too.
    {"CET-1CEST,M3.5.0,M10.5.0/3", "2063-03-25 02:30:00", "2063-03-25T01:30:00Z",
     LocalTimeKind::kNonexistent},
    // No daylight-saving time, in both forms of name.
    {"CST-8", "2020-02-25 07:15:32", "2020-02-24T23:15:32Z", LocalTimeKind::kUnique},
    {"<+08>-8", "2020-07-01 00:00:00", "2020-06-30T16:00:00Z", LocalTimeKind::kUnique},
    {"<+0530>-5:30", "2020-01-01 05:30:00", "2020-01-01T00:00:00Z", LocalTimeKind::kUnique},
    {"UTC", "2020-02-29 23:59:59", "2020-02-29T23:59:59Z", LocalTimeKind::kUnique},
    {"Etc/UTC", "2020-10-25 02:30:00", "2020-10-25T02:30:00Z", LocalTimeKind::kUnique},
    // Eastern US, west of UTC.
    {"EST5EDT,M3.2.0,M11.1.0", "2020-03-08 02:30:00", "2020-03-08T07:30:00Z",
     LocalTimeKind::kNonexistent},
    {"EST5EDT,M3.2.0,M11.1.0", "2020-11-01 01:30:00", "2020-11-01T05:30:00Z",
     LocalTimeKind::kAmbiguous},
    {"EST5EDT,M3.2.0,M11.1.0", "2020-07-04 12:00:00", "2020-07-04T16:00:00Z",
     LocalTimeKind::kUnique},
    {"EST5EDT,M3.2.0,M11.1.0", "2020-12-24 12:00:00", "2020-12-24T17:00:00Z",
     LocalTimeKind::kUnique},
    // Southern hemisphere: summer time across the new year.
    {"<+10>-10<+11>,M10.1.0,M4.1.0/3", "2020-01-15 12:00:00", "2020-01-15T01:00:00Z",
     LocalTimeKind::kUnique},
    {"<+10>-10<+11>,M10.1.0,M4.1.0/3", "2020-04-05 02:30:00", "2020-04-04T15:30:00Z",
     LocalTimeKind::kAmbiguous},
    {"<+10>-10<+11>,M10.1.0,M4.1.0/3", "2020-07-15 12:00:00", "2020-07-15T02:00:00Z",
     LocalTimeKind::kUnique},
    {"<+10>-10<+11>,M10.1.0,M4.1.0/3", "2020-10-04 02:30:00", "2020-10-03T16:30:00Z",
     LocalTimeKind::kNonexistent},
    // America/Nuuk's closing rule: change hours before midnight of the named
    // day. Forward on the last Sunday of March at -1:00, which is Saturday 27
    // March 2038 23:00 standard time (-02); back on the last Sunday of
    // October at 0:00 daylight time (-01), so 30 October 23:00-23:59 occurs
    // twice.
    {kNuukRule, "2038-07-01 12:00:00", "2038-07-01T13:00:00Z", LocalTimeKind::kUnique},
    {kNuukRule, "2038-01-15 12:00:00", "2038-01-15T14:00:00Z", LocalTimeKind::kUnique},
    {kNuukRule, "2038-03-27 22:59:59", "2038-03-28T00:59:59Z", LocalTimeKind::kUnique},
    {kNuukRule, "2038-03-27 23:00:00", "2038-03-28T01:00:00Z", LocalTimeKind::kNonexistent},
    {kNuukRule, "2038-03-27 23:59:59", "2038-03-28T01:59:59Z", LocalTimeKind::kNonexistent},
    {kNuukRule, "2038-03-28 00:00:00", "2038-03-28T01:00:00Z", LocalTimeKind::kUnique},
    {kNuukRule, "2038-10-30 22:59:59", "2038-10-30T23:59:59Z", LocalTimeKind::kUnique},
    {kNuukRule, "2038-10-30 23:00:00", "2038-10-31T00:00:00Z", LocalTimeKind::kAmbiguous},
    {kNuukRule, "2038-10-30 23:59:59", "2038-10-31T00:59:59Z", LocalTimeKind::kAmbiguous},
    {kNuukRule, "2038-10-31 00:00:00", "2038-10-31T02:00:00Z", LocalTimeKind::kUnique},
    // The rule holds in every year: the last Sundays of March 1899 and 2250
    // are the 26th and the 31st.
    {kNuukRule, "1899-03-25 23:30:00", "1899-03-26T01:30:00Z", LocalTimeKind::kNonexistent},
    {kNuukRule, "2250-03-30 22:30:00", "2250-03-31T00:30:00Z", LocalTimeKind::kUnique},
    {kNuukRule, "2250-03-30 23:30:00", "2250-03-31T01:30:00Z", LocalTimeKind::kNonexistent},
    // The widest hours: 28 March 00:00 + 167 h is Saturday 3 April 23:00;
    // - 167 h is Sunday 21 March 01:00. Minutes take the hour's sign: -1:30
    // is 22:30 the day before.
    {"<-02>2<-01>,M3.5.0/167,M10.5.0/0", "2038-04-03 22:59:59", "2038-04-04T00:59:59Z",
     LocalTimeKind::kUnique},
    {"<-02>2<-01>,M3.5.0/167,M10.5.0/0", "2038-04-03 23:30:00", "2038-04-04T01:30:00Z",
     LocalTimeKind::kNonexistent},
    {"<-02>2<-01>,M3.5.0/167,M10.5.0/0", "2038-04-04 00:00:00", "2038-04-04T01:00:00Z",
     LocalTimeKind::kUnique},
    {"<-02>2<-01>,M3.5.0/-167,M10.5.0/0", "2038-03-21 00:59:59", "2038-03-21T02:59:59Z",
     LocalTimeKind::kUnique},
    {"<-02>2<-01>,M3.5.0/-167,M10.5.0/0", "2038-03-21 01:30:00", "2038-03-21T03:30:00Z",
     LocalTimeKind::kNonexistent},
    {"<-02>2<-01>,M3.5.0/-167,M10.5.0/0", "2038-03-21 02:00:00", "2038-03-21T03:00:00Z",
     LocalTimeKind::kUnique},
    {"<-02>2<-01>,M3.5.0/-1:30,M10.5.0/0", "2038-03-27 22:29:59", "2038-03-28T00:29:59Z",
     LocalTimeKind::kUnique},
    {"<-02>2<-01>,M3.5.0/-1:30,M10.5.0/0", "2038-03-27 22:30:00", "2038-03-28T00:30:00Z",
     LocalTimeKind::kNonexistent},
    {"<-02>2<-01>,M3.5.0/-1:30,M10.5.0/0", "2038-03-27 23:59:59", "2038-03-28T00:59:59Z",
     LocalTimeKind::kUnique},
    // Southern hemisphere with negative hours: back on Saturday 3 April 2038
    // at 22:00 daylight time (21:00-21:59 twice), forward on Saturday 2
    // October at 23:00 standard time.
    {"<+10>-10<+11>,M10.1.0/-1,M4.1.0/-2", "2038-01-15 12:00:00", "2038-01-15T01:00:00Z",
     LocalTimeKind::kUnique},
    {"<+10>-10<+11>,M10.1.0/-1,M4.1.0/-2", "2038-04-03 21:30:00", "2038-04-03T10:30:00Z",
     LocalTimeKind::kAmbiguous},
    {"<+10>-10<+11>,M10.1.0/-1,M4.1.0/-2", "2038-04-03 22:30:00", "2038-04-03T12:30:00Z",
     LocalTimeKind::kUnique},
    {"<+10>-10<+11>,M10.1.0/-1,M4.1.0/-2", "2038-07-15 12:00:00", "2038-07-15T02:00:00Z",
     LocalTimeKind::kUnique},
    {"<+10>-10<+11>,M10.1.0/-1,M4.1.0/-2", "2038-10-02 23:30:00", "2038-10-02T13:30:00Z",
     LocalTimeKind::kNonexistent},
    {"<+10>-10<+11>,M10.1.0/-1,M4.1.0/-2", "2038-10-03 00:00:00", "2038-10-02T13:00:00Z",
     LocalTimeKind::kUnique},
    // A change pushed into the previous year: 1 January 2039 at -1:00 is
    // 31 December 2038 23:00 standard time, so that hour is skipped.
    {"<-02>2<-01>,J1/-1,J182/0", "2038-12-31 22:59:59", "2039-01-01T00:59:59Z",
     LocalTimeKind::kUnique},
    {"<-02>2<-01>,J1/-1,J182/0", "2038-12-31 23:30:00", "2039-01-01T01:30:00Z",
     LocalTimeKind::kNonexistent},
    {"<-02>2<-01>,J1/-1,J182/0", "2039-01-01 00:30:00", "2039-01-01T01:30:00Z",
     LocalTimeKind::kUnique},
    // ... and into the next: 31 December 2038 + 25 h is 1 January 2039
    // 01:00 daylight time (+11), so 00:00-00:59 of the new year occurs twice.
    {"<+10>-10<+11>,J300,J365/25", "2038-12-31 23:30:00", "2038-12-31T12:30:00Z",
     LocalTimeKind::kUnique},
    {"<+10>-10<+11>,J300,J365/25", "2039-01-01 00:30:00", "2038-12-31T13:30:00Z",
     LocalTimeKind::kAmbiguous},
    {"<+10>-10<+11>,J300,J365/25", "2039-01-01 01:30:00", "2038-12-31T15:30:00Z",
     LocalTimeKind::kUnique},
    // Daylight-saving time all year: each year's end meets the next year's
    // start at 1 January 05:00 UTC, so no local time is skipped or doubled.
    {"EST5EDT,0/0,J365/25", "2038-01-01 00:30:00", "2038-01-01T04:30:00Z", LocalTimeKind::kUnique},
    {"EST5EDT,0/0,J365/25", "2038-07-01 12:00:00", "2038-07-01T16:00:00Z", LocalTimeKind::kUnique},
    {"EST5EDT,0/0,J365/25", "2038-12-31 23:30:00", "2039-01-01T03:30:00Z", LocalTimeKind::kUnique},
};

TEST(PosixRuleZoneTest, LocalTimesToUtc) {
  for (const RuleCase& c : kRuleCases) {
    SCOPED_TRACE(std::string(c.rule) + " " + c.local);
    TimeZone zone;
    std::string error;
    if (!zone.OpenRule(c.rule, error)) {
      ADD_FAILURE() << error;  // and on with the other rows
      continue;
    }
    EXPECT_EQ(zone.Name(), c.rule);
    const UtcResult r = zone.LocalTextToUtc(c.local);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(Iso(r.utcSeconds), c.utc);
    EXPECT_EQ(r.kind, c.kind);
  }
}

TEST(PosixRuleZoneTest, WhatIsNoRuleIsAnErrorNamingIt) {
  const struct {
    const char* text;
    const char* reason;  // part of the error; empty: only the name is promised
  } cases[] = {
      {"Asia/Shanghai", ""},
      {"Mars/Olympus_Mons", ""},
      {"", ""},
      {"CET", ""},
      {"utc", ""},
      {"CST-8 ", "ASCII"},
      {"CST-8\xc3\xa9", "ASCII"},
      {"CET-1CEST,M3.5.0", "ending rule"},
      {"CET-1CEST", "days it begins and ends"},
      {"EST5EDT", "days it begins and ends"},
      {"CET-1CEST,M13.5.0,M10.5.0/3", "M13.5.0"},
      {"CET-1CEST,M3.0.0,M10.5.0/3", "M3.0.0"},
      {"CET-1CEST,M3.5.7,M10.5.0/3", "M3.5.7"},
      {"CET-1CEST,J0,J300", "J0"},
      {"CET-1CEST,M3.5.0,400", "400"},
      {"XYZ-30", "24 hours"},
      {"CST-8,M3.5.0,M10.5.0", ""},
      // Change hours reach from -167 to 167.
      {"<-02>2<-01>,M3.5.0/168,M10.5.0/0", "167"},
      {"<-02>2<-01>,M3.5.0/-1,M10.5.0/-168", "167"},
      {"<-02>2<-01>,M3.5.0/-1:60,M10.5.0/0", "-1:60"},
      {"<-02>2<-01>,M3.5.0/-,M10.5.0/0", "-,M10.5.0/0"},
      {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0x", "\"x\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TimeZone zone;
    std::string error;
    EXPECT_FALSE(zone.OpenRule(c.text, error));
    EXPECT_FALSE(zone.IsOpen());
    EXPECT_NE(error.find(std::string("\"") + c.text + "\""), std::string::npos) << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
}

TEST(PosixRuleZoneTest, FailedOpenKeepsTheZoneItHad) {
  TimeZone zone;
  std::string error;
  ASSERT_TRUE(zone.OpenRule("CST-8", error));
  EXPECT_FALSE(zone.OpenRule("CST-8,", error));
  EXPECT_EQ(zone.Name(), "CST-8");
  EXPECT_EQ(Iso(zone.LocalTextToUtc("2020-02-25 08:00:00").utcSeconds), "2020-02-25T00:00:00Z");
}

TEST(TimeZoneTest, TextsThatAreNoLocalTimeAreInvalid) {
  TimeZone zone;
  std::string error;
  ASSERT_TRUE(zone.OpenRule("CET-1CEST,M3.5.0,M10.5.0/3", error)) << error;
  const char* bad[] = {
      "",
      "2020-02-25",
      "2020-02-25 07:15",
      "2020-02-25 07:15:32.5",
      "2020-02-25T07:15:32",
      "2020/02/25 07:15:32",
      "2020-02-25 7:15:32 ",
      "2020-13-01 00:00:00",
      "2020-00-01 00:00:00",
      "2020-02-30 00:00:00",
      "2019-02-29 00:00:00",
      "2020-02-25 24:00:00",
      "2020-02-25 23:60:00",
      "2020-02-25 23:59:60",
      "2020-02-2x 07:15:32",
      "-020-02-25 07:15:32",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    const UtcResult r = zone.LocalTextToUtc(text);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.kind, LocalTimeKind::kInvalid);
  }
  // A closed zone converts nothing.
  EXPECT_FALSE(TimeZone().LocalTextToUtc("2020-02-25 07:15:32").ok);
}

TEST(TimeZoneTest, CountsTellTheKindsApart) {
  TimeZone zone;
  std::string error;
  ASSERT_TRUE(zone.OpenRule("CET-1CEST,M3.5.0,M10.5.0/3", error)) << error;
  LocalTimeCounts counts;
  for (const char* text : {"2020-03-29 02:10:00", "2020-03-29 02:20:00", "2020-10-25 02:10:00",
                           "2020-06-01 12:00:00", "not a time"}) {
    counts.Add(zone.LocalTextToUtc(text).kind);
  }
  EXPECT_EQ(counts.nonexistent, 2);
  EXPECT_EQ(counts.ambiguous, 1);
  EXPECT_EQ(counts.invalid, 1);
}

// SYSTEMTIME's fields in order: year, month, day of week, day (the week
// 1-5 of a yearly change), hour, minute, second, milliseconds.
SYSTEMTIME Change(std::uint16_t month, std::uint16_t dayOfWeek, std::uint16_t week,
                  std::uint16_t hour, std::uint16_t minute = 0, std::uint16_t second = 0,
                  std::uint16_t ms = 0, std::uint16_t year = 0) {
  return SYSTEMTIME{year, month, dayOfWeek, week, hour, minute, second, ms};
}

TEST(WindowsZoneRuleTest, FieldsBecomeTheRuleOfTheYear) {
  const struct {
    const char* what;
    xplat::SystemTimeZone zone;
    const char* rule;
  } cases[] = {
      {"W. Europe Standard Time (Berlin)",
       {"W. Europe Standard Time", -60, 0, -60, Change(10, 0, 5, 3), Change(3, 0, 5, 2)},
       "<+01>-1<+02>,M3.5.0,M10.5.0/3"},
      {"Eastern Standard Time (New York)",
       {"Eastern Standard Time", 300, 0, -60, Change(11, 0, 1, 2), Change(3, 0, 2, 2)},
       "<-05>5<-04>,M3.2.0,M11.1.0"},
      {"China Standard Time (Shanghai): no change dates",
       {"China Standard Time", -480, 0, 0, {}, {}},
       "<+08>-8"},
      {"AUS Eastern Standard Time (Sydney): summer across the new year",
       {"AUS Eastern Standard Time", -600, 0, -60, Change(4, 0, 1, 3), Change(10, 0, 1, 2)},
       "<+10>-10<+11>,M10.1.0,M4.1.0/3"},
      {"India Standard Time: half an hour",
       {"India Standard Time", -330, 0, 0, {}, {}},
       "<+0530>-5:30"},
      {"Lord Howe Standard Time: half an hour of daylight saving",
       {"Lord Howe Standard Time", -630, 0, -30, Change(4, 0, 1, 2), Change(10, 0, 1, 2)},
       "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0"},
      {"a change at the end of the day (23:59:59.999) and one at 22:30:15",
       {"Some Standard Time", 180, 0, -60, Change(10, 6, 5, 23, 59, 59, 999),
        Change(3, 6, 4, 22, 30, 15)},
       "<-03>3<-02>,M3.4.6/22:30:15,M10.5.6/24"},
      {"daylight saving turned off by the user",
       {"W. Europe Standard Time", -60, 0, -60, Change(10, 0, 5, 3), Change(3, 0, 5, 2), true},
       "<+01>-1"},
      {"dates of one year only: the standard offset",
       {"Some Standard Time", -120, 0, -60, Change(10, 0, 25, 3, 0, 0, 0, 2024),
        Change(3, 0, 29, 2, 0, 0, 0, 2024)},
       "<+02>-2"},
      {"a standard bias on top of the bias",
       {"", 0, 60, 0, Change(10, 0, 5, 3), Change(3, 0, 5, 2)},
       "<-01>1<+00>,M3.5.0,M10.5.0/3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string rule = WindowsZoneRule(c.zone);
    EXPECT_EQ(rule, c.rule);
    // Every rule made must be one the parser takes.
    std::string error;
    EXPECT_NE(PosixRuleZone::Parse(rule, error), nullptr) << error;
  }
}

TEST(FormatUtcIsoTest, Table) {
  const struct {
    std::int64_t seconds;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1582614932, "2020-02-25T07:15:32Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {2966371199, "2063-12-31T23:59:59Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
      {253402300800, "9999-12-31T23:59:59Z"},  // clamped
      {-62167219200, "0000-01-01T00:00:00Z"},
      {-99999999999, "0000-01-01T00:00:00Z"},  // clamped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Iso(c.seconds), c.text);
  }
}

}  // namespace
