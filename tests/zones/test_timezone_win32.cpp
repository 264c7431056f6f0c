// The Windows build's time zones: it has no zone database, so a zone is
// UTC or a POSIX rule, and the machine's zone is the rule Windows keeps.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "xlib/platform.h"
#include "zones/posixzone.h"
#include "zones/timezone.h"

namespace {

std::string Iso(std::int64_t utcSeconds) {
  char text[kUtcIsoLength];
  return std::string(text, FormatUtcIso(utcSeconds, text));
}

// Sets TZ for one test (nullptr: removes it) and puts the old value back.
class ScopedTz {
 public:
  explicit ScopedTz(const char* value) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    _putenv_s("TZ", value != nullptr ? value : "");  // an empty value removes it
  }
  ~ScopedTz() { _putenv_s("TZ", old_ ? old_->c_str() : ""); }

 private:
  std::optional<std::string> old_;
};

TEST(WindowsTimeZoneTest, OpenTakesUtcAndPosixRules) {
  const struct {
    const char* name;
    const char* local;
    const char* utc;
  } cases[] = {
      {"UTC", "2020-10-25 02:30:00", "2020-10-25T02:30:00Z"},
      {"Etc/UTC", "2020-10-25 02:30:00", "2020-10-25T02:30:00Z"},
      {"CST-8", "2020-02-25 07:15:32", "2020-02-24T23:15:32Z"},
      {"<+08>-8", "2020-02-25 07:15:32", "2020-02-24T23:15:32Z"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", "2020-10-25 02:30:00", "2020-10-25T00:30:00Z"},
      {"EST5EDT,M3.2.0,M11.1.0", "2020-07-04 12:00:00", "2020-07-04T16:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TimeZone zone;
    std::string error;
    ASSERT_TRUE(zone.Open(c.name, error)) << error;
    EXPECT_EQ(zone.Name(), c.name);
    EXPECT_EQ(Iso(zone.LocalTextToUtc(c.local).utcSeconds), c.utc);
  }
}

TEST(WindowsTimeZoneTest, ZoneNamesAreRefusedWithWhatToGiveInstead) {
  for (const char* name : {"Asia/Shanghai", "Europe/Berlin", "EST5EDT", "CET-1CEST,M3.5.0"}) {
    SCOPED_TRACE(name);
    TimeZone zone;
    std::string error;
    EXPECT_FALSE(zone.Open(name, error));
    EXPECT_FALSE(zone.IsOpen());
    EXPECT_NE(error.find(std::string("\"") + name + "\""), std::string::npos) << error;
    EXPECT_NE(error.find("no zone database"), std::string::npos) << error;
    EXPECT_NE(error.find("\"CST-8\""), std::string::npos) << error;
    EXPECT_NE(error.find("\"CET-1CEST,M3.5.0,M10.5.0/3\""), std::string::npos) << error;
  }
}

TEST(WindowsTimeZoneTest, LocalZoneFollowsTzThenTheMachine) {
  const struct {
    const char* tz;
    const char* name;  // nullptr: refused
  } cases[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", "CET-1CEST,M3.5.0,M10.5.0/3"},
      {":CST-8", "CST-8"},
      {"UTC", "UTC"},
      // A zone name the build cannot know is refused, never taken as UTC.
      {"Asia/Shanghai", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    ScopedTz tz(c.tz);
    TimeZone zone;
    std::string error;
    if (c.name == nullptr) {
      EXPECT_FALSE(zone.OpenLocal(error));
      EXPECT_NE(error.find("TZ"), std::string::npos) << error;
      EXPECT_NE(error.find(c.tz), std::string::npos) << error;
    } else {
      ASSERT_TRUE(zone.OpenLocal(error)) << error;
      EXPECT_EQ(zone.Name(), c.name);
    }
  }

  // Without TZ: the machine's zone, named by its key, converting as its
  // rule does.
  ScopedTz tz(nullptr);
  xplat::SystemTimeZone system;
  ASSERT_TRUE(xplat::GetSystemTimeZone(&system));
  TimeZone zone;
  std::string error;
  ASSERT_TRUE(zone.OpenLocal(error)) << error;
  const std::string rule = WindowsZoneRule(system);
  EXPECT_EQ(zone.Name(), system.keyName.empty() ? rule : system.keyName);
  TimeZone byRule;
  ASSERT_TRUE(byRule.OpenRule(rule, error)) << rule << ": " << error;
  for (const char* local : {"2020-01-15 12:00:00", "2020-07-15 12:00:00"}) {
    SCOPED_TRACE(local);
    const UtcResult a = zone.LocalTextToUtc(local);
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.utcSeconds, byRule.LocalTextToUtc(local).utcSeconds);
  }
}

}  // namespace
