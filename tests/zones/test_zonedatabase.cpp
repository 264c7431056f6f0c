// Zones by IANA name from the system's zone database, with their history.
#include "zones/timezone.h"

#include <gtest/gtest.h>

#include <chrono>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/temp_dir.h"
#include "zones/posixzone.h"

namespace {

std::string Iso(std::int64_t utcSeconds) {
  char text[kUtcIsoLength];
  return std::string(text, FormatUtcIso(utcSeconds, text));
}

// Sets TZ for one test and puts the old value back.
class ScopedTz {
 public:
  explicit ScopedTz(const char* value) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    if (value != nullptr) {
      setenv("TZ", value, 1);
    } else {
      unsetenv("TZ");
    }
  }
  ~ScopedTz() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
  }

 private:
  std::optional<std::string> old_;
};

struct ZoneCase {
  const char* zone;
  const char* local;
  const char* utc;
  LocalTimeKind kind;
};

// Expected instants were taken from an independent implementation of the
// zone rules (Python's zoneinfo: fold 0, which is the earlier instant of a
// doubled hour and the offset before a skipped one).
const ZoneCase kZoneCases[] = {
    // No daylight-saving time in the store's years.
    {"Asia/Shanghai", "2020-02-25 07:15:32", "2020-02-24T23:15:32Z", LocalTimeKind::kUnique},
    {"Asia/Shanghai", "2000-01-01 00:00:00", "1999-12-31T16:00:00Z", LocalTimeKind::kUnique},
    // Europe/Berlin, 2020: clocks forward on 29 March (02:00-02:59 missing)...
    {"Europe/Berlin", "2020-03-29 01:59:59", "2020-03-29T00:59:59Z", LocalTimeKind::kUnique},
    {"Europe/Berlin", "2020-03-29 02:00:00", "2020-03-29T01:00:00Z", LocalTimeKind::kNonexistent},
    {"Europe/Berlin", "2020-03-29 02:30:00", "2020-03-29T01:30:00Z", LocalTimeKind::kNonexistent},
    {"Europe/Berlin", "2020-03-29 02:59:59", "2020-03-29T01:59:59Z", LocalTimeKind::kNonexistent},
    {"Europe/Berlin", "2020-03-29 03:00:00", "2020-03-29T01:00:00Z", LocalTimeKind::kUnique},
    // ...and back on 25 October (02:00-02:59 twice: the earlier is taken).
    {"Europe/Berlin", "2020-10-25 01:59:59", "2020-10-24T23:59:59Z", LocalTimeKind::kUnique},
    {"Europe/Berlin", "2020-10-25 02:00:00", "2020-10-25T00:00:00Z", LocalTimeKind::kAmbiguous},
    {"Europe/Berlin", "2020-10-25 02:30:00", "2020-10-25T00:30:00Z", LocalTimeKind::kAmbiguous},
    {"Europe/Berlin", "2020-10-25 02:59:59", "2020-10-25T00:59:59Z", LocalTimeKind::kAmbiguous},
    {"Europe/Berlin", "2020-10-25 03:00:00", "2020-10-25T02:00:00Z", LocalTimeKind::kUnique},
    // Past the last change the zone file lists (2037): its closing rule.
    {"Europe/Berlin", "2040-01-01 12:00:00", "2040-01-01T11:00:00Z", LocalTimeKind::kUnique},
    {"Europe/Berlin", "2040-07-01 12:00:00", "2040-07-01T10:00:00Z", LocalTimeKind::kUnique},
    {"Europe/Berlin", "2063-03-25 02:30:00", "2063-03-25T01:30:00Z", LocalTimeKind::kNonexistent},
    {"Europe/Berlin", "2063-10-28 02:30:00", "2063-10-28T00:30:00Z", LocalTimeKind::kAmbiguous},
    {"Europe/Berlin", "2063-10-21 02:30:00", "2063-10-21T00:30:00Z", LocalTimeKind::kUnique},
    // America/New_York, 2020, and the 2007 rule change (DST from the second
    // Sunday of March instead of the first of April).
    {"America/New_York", "2020-03-08 02:30:00", "2020-03-08T07:30:00Z",
     LocalTimeKind::kNonexistent},
    {"America/New_York", "2020-11-01 01:30:00", "2020-11-01T05:30:00Z", LocalTimeKind::kAmbiguous},
    {"America/New_York", "2020-07-04 12:00:00", "2020-07-04T16:00:00Z", LocalTimeKind::kUnique},
    {"America/New_York", "2006-03-20 12:00:00", "2006-03-20T17:00:00Z", LocalTimeKind::kUnique},
    {"America/New_York", "2007-03-20 12:00:00", "2007-03-20T16:00:00Z", LocalTimeKind::kUnique},
    // Europe/Moscow changed its rules twice in the store's years: DST until
    // 2010, permanent +4 from March 2011, permanent +3 from October 2014.
    {"Europe/Moscow", "2010-07-01 12:00:00", "2010-07-01T08:00:00Z", LocalTimeKind::kUnique},
    {"Europe/Moscow", "2010-12-01 12:00:00", "2010-12-01T09:00:00Z", LocalTimeKind::kUnique},
    {"Europe/Moscow", "2011-03-27 02:30:00", "2011-03-26T23:30:00Z", LocalTimeKind::kNonexistent},
    {"Europe/Moscow", "2012-12-01 12:00:00", "2012-12-01T08:00:00Z", LocalTimeKind::kUnique},
    {"Europe/Moscow", "2014-10-26 01:30:00", "2014-10-25T21:30:00Z", LocalTimeKind::kAmbiguous},
    {"Europe/Moscow", "2015-01-01 12:00:00", "2015-01-01T09:00:00Z", LocalTimeKind::kUnique},
    {"UTC", "2020-02-29 23:59:59", "2020-02-29T23:59:59Z", LocalTimeKind::kUnique},
    // America/Nuuk past its file's last listed change, where its closing
    // rule "<-02>2<-01>,M3.5.0/-1,M10.5.0/0" holds: forward on Saturday 27
    // March 2038 at 23:00 (-02), back on Sunday 31 October at 00:00 (-01).
    {"America/Nuuk", "2038-07-01 12:00:00", "2038-07-01T13:00:00Z", LocalTimeKind::kUnique},
    {"America/Nuuk", "2038-01-15 12:00:00", "2038-01-15T14:00:00Z", LocalTimeKind::kUnique},
    {"America/Nuuk", "2038-03-27 22:59:59", "2038-03-28T00:59:59Z", LocalTimeKind::kUnique},
    {"America/Nuuk", "2038-03-27 23:30:00", "2038-03-28T01:30:00Z", LocalTimeKind::kNonexistent},
    {"America/Nuuk", "2038-03-28 00:00:00", "2038-03-28T01:00:00Z", LocalTimeKind::kUnique},
    {"America/Nuuk", "2038-10-30 22:59:59", "2038-10-30T23:59:59Z", LocalTimeKind::kUnique},
    {"America/Nuuk", "2038-10-30 23:30:00", "2038-10-31T00:30:00Z", LocalTimeKind::kAmbiguous},
    {"America/Nuuk", "2038-10-31 00:00:00", "2038-10-31T02:00:00Z", LocalTimeKind::kUnique},
    {"America/Nuuk", "2063-07-01 12:00:00", "2063-07-01T13:00:00Z", LocalTimeKind::kUnique},
};

TEST(TimeZoneTest, LocalTimesToUtc) {
  for (const ZoneCase& c : kZoneCases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.local);
    TimeZone zone;
    std::string error;
    ASSERT_TRUE(zone.Open(c.zone, error)) << error;
    EXPECT_EQ(zone.Name(), c.zone);
    const UtcResult r = zone.LocalTextToUtc(c.local);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(Iso(r.utcSeconds), c.utc);
    EXPECT_EQ(r.kind, c.kind);
  }
}

TEST(TimeZoneTest, UnknownZoneIsAnErrorNamingIt) {
  for (const char* name : {"Mars/Olympus_Mons", "", "europe/berlin", "Europe/Berlin "}) {
    SCOPED_TRACE(name);
    TimeZone zone;
    std::string error;
    EXPECT_FALSE(zone.Open(name, error));
    EXPECT_FALSE(zone.IsOpen());
    EXPECT_NE(error.find(std::string("\"") + name + "\""), std::string::npos) << error;
  }
}

TEST(TimeZoneTest, FailedOpenKeepsTheZoneItHad) {
  TimeZone zone;
  std::string error;
  ASSERT_TRUE(zone.Open("Asia/Shanghai", error));
  EXPECT_FALSE(zone.Open("Nowhere/Else", error));
  EXPECT_EQ(zone.Name(), "Asia/Shanghai");
  EXPECT_EQ(Iso(zone.LocalTextToUtc("2020-02-25 08:00:00").utcSeconds), "2020-02-25T00:00:00Z");
}

// What the Windows build takes (a POSIX rule, or the rule made from the
// fields Windows keeps) against the database, every quarter hour of years
// with no rule change: the same instants and the same kinds, the two
// changes included.
TEST(TimeZoneTest, RulesAgreeWithTheDatabaseWhereTheZoneKeptItsRule) {
  const struct {
    const char* zone;
    const char* rule;
    int years[2] = {2019, 2021};
  } cases[] = {
      {"Europe/Berlin", "CET-1CEST,M3.5.0,M10.5.0/3"},
      {"America/New_York", "EST5EDT,M3.2.0,M11.1.0"},
      {"Australia/Sydney", "AEST-10AEDT,M10.1.0,M4.1.0/3"},
      {"Asia/Shanghai", "CST-8"},
      {"Asia/Kolkata", "IST-5:30"},
      // The rules as the Windows fields of these zones give them.
      {"Europe/Berlin", "<+01>-1<+02>,M3.5.0,M10.5.0/3"},
      {"Australia/Sydney", "<+10>-10<+11>,M10.1.0,M4.1.0/3"},
      // Change hours outside 0-24, in years the zone files list change by
      // change: Nuuk's before midnight of the day named, Jerusalem's after
      // it (Thursday + 26 h is Friday 02:00).
      {"America/Nuuk", "<-02>2<-01>,M3.5.0/-1,M10.5.0/0", {2025, 2036}},
      {"Asia/Jerusalem", "IST-2IDT,M3.4.4/26,M10.5.0", {2019, 2036}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.rule);
    TimeZone database, rule;
    std::string error;
    ASSERT_TRUE(database.Open(c.zone, error)) << error;
    // Open takes a rule as well as a name.
    ASSERT_TRUE(rule.Open(c.rule, error)) << error;
    int mismatches = 0;
    for (int year : c.years) {
      using namespace std::chrono;
      for (sys_days day = sys_days{std::chrono::year{year} / 1 / 1};
           day < sys_days{std::chrono::year{year + 1} / 1 / 1}; day += days{1}) {
        const year_month_day ymd{day};
        for (int minute = 0; minute < 24 * 60; minute += 15) {
          const int y = static_cast<int>(ymd.year());
          const int m = static_cast<int>(static_cast<unsigned>(ymd.month()));
          const int d = static_cast<int>(static_cast<unsigned>(ymd.day()));
          const UtcResult a = database.LocalToUtc(y, m, d, minute / 60, minute % 60, 0);
          const UtcResult b = rule.LocalToUtc(y, m, d, minute / 60, minute % 60, 0);
          if (a.utcSeconds != b.utcSeconds || a.kind != b.kind) {
            if (++mismatches <= 3) {
              ADD_FAILURE() << y << "-" << m << "-" << d << " minute " << minute << ": "
                            << Iso(a.utcSeconds) << " kind " << static_cast<int>(a.kind) << " vs "
                            << Iso(b.utcSeconds) << " kind " << static_cast<int>(b.kind);
            }
          }
        }
      }
    }
    EXPECT_EQ(mismatches, 0);
  }
}

// Every zone file closes with the rule for the years after its last listed
// change; one the parser refused would leave its zone without daylight-saving
// time from then on, silently.
TEST(TimeZoneTest, EveryZoneFilesClosingRuleIsTaken) {
  namespace fs = std::filesystem;
  bool sawNuuk = false;
  std::error_code ec;
  for (fs::recursive_directory_iterator it("/usr/share/zoneinfo", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (it->is_directory() && (name == "posix" || name == "right")) {
      it.disable_recursion_pending();  // the same files again
      continue;
    }
    if (!it->is_regular_file()) continue;
    const std::string bytes = ReadFileBytes(it->path().string());
    // Version 2 and later end with "\n<rule>\n".
    if (bytes.compare(0, 4, "TZif") != 0 || bytes.size() < 6 || bytes[4] < '2' ||
        bytes.back() != '\n') {
      continue;
    }
    const std::size_t start = bytes.rfind('\n', bytes.size() - 2);
    const std::string rule = bytes.substr(start + 1, bytes.size() - start - 2);
    if (rule.empty()) continue;  // no rule: the last listed offset holds
    SCOPED_TRACE(it->path().string() + " " + rule);
    std::string error;
    EXPECT_NE(PosixRuleZone::Parse(rule, error), nullptr) << error;
    sawNuuk = sawNuuk || it->path().string().ends_with("America/Nuuk");
  }
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(sawNuuk);
}

TEST(TimeZoneTest, LocalZoneFollowsTzThenTheSystem) {
  {
    ScopedTz tz("Europe/Berlin");
    TimeZone zone;
    std::string error;
    ASSERT_TRUE(zone.OpenLocal(error)) << error;
    EXPECT_EQ(zone.Name(), "Europe/Berlin");
  }
  {
    // The forms the C library accepts too.
    ScopedTz tz(":America/New_York");
    TimeZone zone;
    std::string error;
    ASSERT_TRUE(zone.OpenLocal(error)) << error;
    EXPECT_EQ(zone.Name(), "America/New_York");
  }
  {
    ScopedTz tz("/usr/share/zoneinfo/Asia/Shanghai");
    TimeZone zone;
    std::string error;
    ASSERT_TRUE(zone.OpenLocal(error)) << error;
    EXPECT_EQ(zone.Name(), "Asia/Shanghai");
  }
  {
    ScopedTz tz("");
    TimeZone zone;
    std::string error;
    ASSERT_TRUE(zone.OpenLocal(error)) << error;
    EXPECT_EQ(zone.Name(), "UTC");
  }
  {
    // A TZ the database does not know is refused, never taken as UTC.
    ScopedTz tz("Mars/Olympus_Mons");
    TimeZone zone;
    std::string error;
    EXPECT_FALSE(zone.OpenLocal(error));
    EXPECT_NE(error.find("TZ"), std::string::npos) << error;
    EXPECT_NE(error.find("Mars/Olympus_Mons"), std::string::npos) << error;
  }
  {
    // Without TZ: the zone the system is set to, whatever it is here.
    ScopedTz tz(nullptr);
    TimeZone zone;
    std::string error;
    ASSERT_TRUE(zone.OpenLocal(error)) << error;
    EXPECT_FALSE(zone.Name().empty());
    TimeZone again;
    EXPECT_TRUE(again.Open(zone.Name(), error)) << error;
  }
}

}  // namespace
