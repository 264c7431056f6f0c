// tarnwick-cli's map files on Windows, which has no zone database: a POSIX
// rule as --time-zone (its skipped hour in the points' times and the
// summary), TZ as the default zone, and a zone name refused as a usage
// error that says what to give instead.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/run_process.h"
#include "tests/support/temp_dir.h"
#include "tools/storegen.h"

namespace {

// "yyyy-mm-dd hh:mm:ss" shifted by hours, as "yyyy-mm-ddThh:mm:ssZ";
// worked out here rather than by the code under test.
std::string ShiftToUtc(const std::string& local, int offsetHours) {
  using namespace std::chrono;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  std::sscanf(local.c_str(), "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s);
  const sys_seconds t =
      sys_days{year{y} / mo / d} + hours{h - offsetHours} + minutes{mi} + seconds{s};
  const sys_days day = floor<days>(t);
  const year_month_day ymd{day};
  const long long inDay = (t - day).count();
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02lld:%02lld:%02lldZ",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), inDay / 3600, inDay / 60 % 60, inDay % 60);
  return text;
}

// The datetime column of a track file.
std::vector<std::string> CsvTimes(const std::string& path) {
  std::vector<std::string> times;
  std::istringstream lines(ReadFileBytes(path));
  std::string line;
  std::getline(lines, line);  // header
  while (std::getline(lines, line)) {
    std::vector<std::string> cells;
    std::istringstream fields(line);
    for (std::string cell; std::getline(fields, cell, ',');) cells.push_back(cell);
    if (cells.size() > 2) times.push_back(cells[2]);
  }
  return times;
}

std::vector<std::string> GpxTimes(const std::string& path) {
  std::vector<std::string> times;
  const std::string gpx = ReadFileBytes(path);
  for (std::size_t at = gpx.find("<time>"); at != std::string::npos;
       at = gpx.find("<time>", at + 1)) {
    times.push_back(gpx.substr(at + 6, gpx.find("</time>", at) - at - 6));
  }
  std::sort(times.begin(), times.end());
  return times;
}

class MapExportWin32Test : public testing::Test {
 protected:
  void SetUp() override {
    // 2020-03-28 and 29 (Central European clocks go forward at 02:00 on
    // the 29th), a fix every half hour for A1.
    StoreOptions options;
    options.folder = store_.path();
    options.year = 2020, options.month = 3, options.day = 28;
    options.days = 2, options.devices = 1, options.intervalSeconds = 1800;
    std::string error;
    ASSERT_TRUE(GenerateStore(options, &error, nullptr)) << error;
  }

  ProcessResult Cli(std::vector<std::string> extra, const std::vector<std::string>& env = {}) {
    std::vector<std::string> args = {"--db-path",     store_.path(), "--start",   "2020-03-28",
                                     "--end",         "2020-03-29",  "--devidno", "A1",
                                     "--export-path", out_.path(),   "--quiet"};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunProgram(cli_, args, nullptr, env);
  }

  std::string cli_ = BuiltProgram("cli/tarnwick-cli");
  TempDir store_;
  TempDir out_;
};

TEST_F(MapExportWin32Test, PosixRuleGivesTheUtcTimesWithItsSkippedHour) {
  const ProcessResult r = Cli({"--format", "gpx", "--time-zone", "CET-1CEST,M3.5.0,M10.5.0/3"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::vector<std::string> local = CsvTimes(out_.file("gps_A1.csv"));
  ASSERT_EQ(local.size(), 96u);
  std::vector<std::string> expected;
  for (const std::string& t : local) {
    // +1 up to the change at 03:00 local, including the skipped hour (moved
    // forward by the gap), +2 from then on.
    expected.push_back(ShiftToUtc(t, t >= "2020-03-29 03:00:00" ? 2 : 1));
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(GpxTimes(out_.file("gps_A1.gpx")), expected);
  EXPECT_NE(r.err.find("2 nonexistent local times"), std::string::npos) << r.err;
}

TEST_F(MapExportWin32Test, TzIsTheDefaultZone) {
  const ProcessResult r = Cli({"--format", "gpx"}, {"TZ=<+08>-8"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::vector<std::string> gpx = GpxTimes(out_.file("gps_A1.gpx"));
  ASSERT_FALSE(gpx.empty());
  EXPECT_EQ(gpx.front(), ShiftToUtc(CsvTimes(out_.file("gps_A1.csv")).front(), 8));
}

TEST_F(MapExportWin32Test, ZoneNamesAreUsageErrorsThatSayWhatToGive) {
  for (const char* name : {"Europe/Berlin", "CET-1CEST,M3.5.0"}) {
    SCOPED_TRACE(name);
    const ProcessResult r = Cli({"--format", "gpx", "--time-zone", name});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find(std::string("\"") + name + "\""), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("no zone database"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("CET-1CEST,M3.5.0,M10.5.0/3"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(out_.file("gps_A1.gpx")));
  }
}

}  // namespace
