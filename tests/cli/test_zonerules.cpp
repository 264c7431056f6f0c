// tarnwick-cli's --time-zone with change hours outside 0-24, from the option
// to the times in the GPX file: America/Nuuk's closing rule, typed as a
// POSIX rule (every build) and by name (builds with the zone database).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/run_process.h"
#include "tests/support/temp_dir.h"
#include "tools/storegen.h"

namespace {

struct LocalFix {
  CivilDate date;
  int hour, minute, second;
};

// Local times of the store, with their UTC worked out by hand from the rule
// "<-02>2<-01>,M3.5.0/-1,M10.5.0/0": -02 until Saturday 27 March 2038 23:00
// (23:00-23:59 is skipped: the offset before, -02), -01 until Sunday 31
// October 00:00 (30 October 23:00-23:59 occurs twice: the earlier, -01),
// then -02.
const struct {
  LocalFix local;
  const char* utc;
} kFixes[] = {
    {{{2038, 3, 27}, 22, 30, 0}, "2038-03-28T00:30:00Z"},
    {{{2038, 3, 27}, 23, 30, 0}, "2038-03-28T01:30:00Z"},
    {{{2038, 7, 1}, 12, 0, 0}, "2038-07-01T13:00:00Z"},
    {{{2038, 10, 30}, 23, 30, 0}, "2038-10-31T00:30:00Z"},
    {{{2038, 10, 31}, 0, 30, 0}, "2038-10-31T02:30:00Z"},
};

std::vector<std::string> GpxTimes(const std::string& gpx) {
  std::vector<std::string> times;
  for (std::size_t at = gpx.find("<time>"); at != std::string::npos;
       at = gpx.find("<time>", at + 1)) {
    times.push_back(gpx.substr(at + 6, gpx.find("</time>", at) - at - 6));
  }
  std::sort(times.begin(), times.end());
  return times;
}

class ZoneRulesCliTest : public testing::Test {
 protected:
  void SetUp() override {
    // One day file per date, each fix of device A1 in it.
    std::vector<CivilDate> dates;
    for (const auto& f : kFixes) {
      if (std::find(dates.begin(), dates.end(), f.local.date) == dates.end()) {
        dates.push_back(f.local.date);
      }
    }
    for (const CivilDate& date : dates) {
      std::string error;
      auto file = DayFile::Create(store_.file(DayFileName(date)), DayFileOptions{}, &error);
      ASSERT_TRUE(file) << error;
      for (const auto& f : kFixes) {
        if (!(f.local.date == date)) continue;
        GpsFix fix;
        fix.year = date.year, fix.month = date.month, fix.day = date.day;
        fix.hour = f.local.hour, fix.minute = f.local.minute, fix.second = f.local.second;
        fix.lat = 64.18, fix.lng = -51.72;
        const std::string blob = EncodeGpsFix(fix);
        ASSERT_TRUE(
            file->AddRow("A1", FormatGpsTime(date, fix.hour, fix.minute, fix.second), &blob));
      }
      ASSERT_TRUE(file->Finish(&error)) << error;
    }
  }

  ProcessResult Cli(const std::string& zone, const TempDir& out) {
    return RunProgram(cli_, {"--db-path", store_.path(), "--start", "2038-03-27", "--end",
                             "2038-10-31", "--devidno", "A1", "--export-path", out.path(),
                             "--quiet", "--format", "gpx", "--time-zone", zone});
  }

  std::string cli_ = BuiltProgram("cli/tarnwick-cli");
  TempDir store_;
};

TEST_F(ZoneRulesCliTest, ChangeHoursBeforeMidnightGiveTheGpxTimes) {
  std::vector<std::string> expected;
  for (const auto& f : kFixes) expected.push_back(f.utc);
  const char* zones[] = {
      "<-02>2<-01>,M3.5.0/-1,M10.5.0/0",
#ifndef _WIN32  // the zone database
      "America/Nuuk",
#endif
  };
  for (const char* zone : zones) {
    SCOPED_TRACE(zone);
    const TempDir out;
    const ProcessResult r = Cli(zone, out);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(GpxTimes(ReadFileBytes(out.file("gps_A1.gpx"))), expected);
    EXPECT_NE(r.err.find("1 nonexistent local time"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("1 ambiguous local time"), std::string::npos) << r.err;
  }
}

TEST_F(ZoneRulesCliTest, ChangeHoursBeyond167AreUsageErrorsSayingSo) {
  for (const char* zone :
       {"<-02>2<-01>,M3.5.0/168,M10.5.0/0", "<-02>2<-01>,M3.5.0/-168,M10.5.0/0"}) {
    SCOPED_TRACE(zone);
    const TempDir out;
    const ProcessResult r = Cli(zone, out);
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_NE(r.err.find(std::string("\"") + zone + "\""), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("167"), std::string::npos) << r.err;
    EXPECT_TRUE(FilesIn(out.path()).empty());
  }
}

}  // namespace
