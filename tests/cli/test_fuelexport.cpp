// tarnwick-cli with --fuel on a store written fix by fix: fuel.csv, the
// fuel columns of trips.csv and daily.csv, the report's totals and checks,
// the events in the map files, each threshold option changing the bytes,
// and the options' usage errors.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/run_process.h"
#include "tests/support/temp_dir.h"
#include "tools/storegen.h"

namespace {

// 2020-02-25 from 07:00:00, a fix every 30 s.
class Track {
 public:
  explicit Track(bool sensor) : sensor_(sensor) {}
  Track& Park(int readings, double level) {
    for (int i = 0; i < readings; ++i) Add(level, false);
    return *this;
  }
  Track& Levels(const std::vector<double>& levels) {
    for (double level : levels) Add(level, false);
    return *this;
  }
  // North at 60 km/h (0.004497 degrees a fix), the level falling evenly to
  // `to` at the last fix.
  Track& Drive(int readings, double from, double to) {
    for (int i = 1; i <= readings; ++i) Add(from + (to - from) * i / readings, true);
    return *this;
  }
  std::vector<GpsFix> fixes;

 private:
  void Add(double level, bool moving) {
    GpsFix f;
    f.year = 2020, f.month = 2, f.day = 25;
    f.hour = 7 + seconds_ / 3600, f.minute = seconds_ / 60 % 60, f.second = seconds_ % 60;
    if (moving) ++legs_;
    f.lat = (22'500'000 + 4'497 * legs_) / 1e6;
    f.lng = 114.0;
    f.speedKmh = moving ? 60 : 0;
    f.mileageKm = 1000 + 0.5 * legs_;
    f.fuelLitres = sensor_ ? level : 0;
    fixes.push_back(f);
    seconds_ += 30;
  }
  bool sensor_;
  int seconds_ = 0;
  int legs_ = 0;
};

// F1: parked at 30 (a spike of three readings at 07:05:00-07:06:00), four
// readings up to 80 from 07:20:00, parked until 07:37:00, 30 km burning 20
// to 08:07:00, parked at 60, four readings down to 56 from 08:22:30,
// parked at 56 until 08:34:00. F2 drives alike without a sensor.
Track Scripted(bool sensor) {
  Track t(sensor);
  t.Park(10, 30).Levels({95, 95, 95}).Park(27, 30);
  t.Levels({42.5, 55, 67.5, 80}).Park(31, 80);
  t.Drive(60, 80, 60).Park(30, 60).Levels({59, 58, 57, 56}).Park(20, 56);
  return t;
}

class FuelCliTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    auto file = DayFile::Create(store_.file("2020-02-25.dat"), {}, &error);
    ASSERT_NE(file, nullptr) << error;
    const Track f1 = Scripted(true), f2 = Scripted(false);
    for (std::size_t i = 0; i < f1.fixes.size(); ++i) {
      for (const auto& [name, track] : {std::pair{"F1", &f1}, std::pair{"F2", &f2}}) {
        const GpsFix& f = track->fixes[i];
        const std::string blob = EncodeGpsFix(f);
        ASSERT_TRUE(
            file->AddRow(name, FormatGpsTime({2020, 2, 25}, f.hour, f.minute, f.second), &blob));
      }
    }
    ASSERT_TRUE(file->Finish(&error)) << error;
  }

  ProcessResult Cli(const TempDir& out, std::vector<std::string> extra) {
    std::vector<std::string> args = {"--db-path",     store_.path(), "--start",       "2020-02-25",
                                     "--end",         "2020-02-25",  "--export-path", out.path(),
                                     "--all-devices", "--quiet"};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunProgram(cli_, args);
  }

  std::string cli_ = ProgramForAnyUser(BuiltProgram("cli/tarnwick-cli"));
  TempDir store_;
};

// The cells after a row's first `skip` cells.
std::string Tail(const std::string& line, int skip) {
  std::size_t at = 0;
  for (int i = 0; i < skip; ++i) at = line.find(',', at) + 1;
  return line.substr(at);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

TEST_F(FuelCliTest, FilesReportAndMapFromTheBoxToTheBytes) {
  TempDir out, scratch;
  const ProcessResult r = Cli(out, {"--fuel", "--trips", "--daily", "--format", "geojson",
                                    "--report", scratch.file("report.json")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The refuel from the last reading at 30 to the first at 80; the spike
  // and the 4 l fall are no event.
  EXPECT_EQ(ReadFileBytes(out.file("fuel.csv")),
            "devIDNO,event,kind,start,end,levelBefore,levelAfter,amount,lat,lng\r\n"
            "F1,1,refuel,2020-02-25 07:19:30,2020-02-25 07:21:30,30.00,80.00,50.00,22.500000,"
            "114.000000\r\n");
  const std::vector<std::string> trips = Lines(ReadFileBytes(out.file("trips.csv")));
  ASSERT_EQ(trips.size(), 3u);
  EXPECT_EQ(Tail(trips[0], 16), "fuelUsed,fuelPer100Km");
  // 20 l over 60 legs of 0.500044 km: 66.66 l/100 km. F2 has no sensor.
  EXPECT_EQ(trips[1].substr(0, 3), "F1,");
  EXPECT_EQ(Tail(trips[1], 16), "20.00,66.66");
  EXPECT_EQ(Tail(trips[2], 16), ",");
  const std::vector<std::string> daily = Lines(ReadFileBytes(out.file("daily.csv")));
  ASSERT_EQ(daily.size(), 3u);
  EXPECT_EQ(Tail(daily[0], 13), "fuelUsed,fuelPer100Km,refuels,refuelled,drains,drained");
  // 30 at the start, 50 refuelled, 60 at the end: the last stop's fall of
  // 4 l is too small for a drain, and a stop is one level (60, the most of
  // its readings) when it has no event. 20 burnt.
  EXPECT_EQ(Tail(daily[1], 13), "20.00,66.66,1,50.00,0,0.00");
  EXPECT_EQ(Tail(daily[2], 13), ",,,,,");

  const nlohmann::json report = nlohmann::json::parse(ReadFileBytes(scratch.file("report.json")));
  const auto& f1 = report["devices"][0];
  const auto& f2 = report["devices"][1];
  ASSERT_EQ(f1["devIDNO"], "F1");
  EXPECT_EQ(f1["summary"]["fuelSensor"], true);
  EXPECT_EQ(f1["summary"]["fuelUsed"], 20.0);
  EXPECT_EQ(f1["summary"]["fuelPer100Km"], 66.66);
  EXPECT_EQ(f1["summary"]["refuels"], 1);
  EXPECT_EQ(f1["summary"]["refuelled"], 50.0);
  EXPECT_EQ(f1["summary"]["drains"], 0);
  EXPECT_EQ(f1["checks"]["fuelNegativeSpans"], 0);
  EXPECT_EQ(f2["summary"]["fuelSensor"], false);
  EXPECT_TRUE(f2["summary"]["fuelUsed"].is_null());

  const nlohmann::json map = nlohmann::json::parse(ReadFileBytes(out.file("gps_F1.geojson")));
  int refuels = 0;
  for (const auto& feature : map["features"]) {
    if (feature["properties"].value("kind", "") != "refuel") continue;
    ++refuels;
    EXPECT_EQ(feature["properties"]["name"], "Refuel 1");
    EXPECT_EQ(feature["properties"]["amount"], 50.0);
    EXPECT_EQ(feature["geometry"]["coordinates"][1], 22.5);
  }
  EXPECT_EQ(refuels, 1);
}

TEST_F(FuelCliTest, EachThresholdChangesTheFiles) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    const char* fuelRows;  // after the header
    const char* dayCells;  // F1's fuel cells in daily.csv
  } cases[] = {
      {"defaults",
       {},
       "F1,1,refuel,2020-02-25 07:19:30,2020-02-25 07:21:30,30.00,80.00,50.00,22.500000,"
       "114.000000\r\n",
       "20.00,66.66,1,50.00,0,0.00"},
      // The 4 l fall is a drain now: the day ends at 56, 4 of it drained.
      {"--drain-min 3",
       {"--drain-min", "3"},
       "F1,1,refuel,2020-02-25 07:19:30,2020-02-25 07:21:30,30.00,80.00,50.00,22.500000,"
       "114.000000\r\n"
       "F1,2,drain,2020-02-25 08:22:00,2020-02-25 08:24:00,60.00,56.00,4.00,22.769820,"
       "114.000000\r\n",
       "20.00,66.66,1,50.00,1,4.00"},
      // No refuel: the first stop is one level (30, the most of its
      // readings), so the trip and the day come out below zero: 0.
      {"--refuel-min 60", {"--refuel-min", "60"}, "", "0.00,0.00,0,0.00,0,0.00"},
      // A spike of a minute outlasts a settle time of one: up and down.
      {"--fuel-settle-minutes 1",
       {"--fuel-settle-minutes", "1"},
       "F1,1,refuel,2020-02-25 07:04:30,2020-02-25 07:05:00,30.00,95.00,65.00,22.500000,"
       "114.000000\r\n"
       "F1,2,drain,2020-02-25 07:06:00,2020-02-25 07:06:30,95.00,30.00,65.00,22.500000,"
       "114.000000\r\n"
       "F1,3,refuel,2020-02-25 07:19:30,2020-02-25 07:21:30,30.00,80.00,50.00,22.500000,"
       "114.000000\r\n",
       "20.00,66.66,2,115.00,1,65.00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir out;
    std::vector<std::string> options = {"--fuel", "--daily"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    const ProcessResult r = Cli(out, options);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(
        ReadFileBytes(out.file("fuel.csv")),
        std::string("devIDNO,event,kind,start,end,levelBefore,levelAfter,amount,lat,lng\r\n") +
            c.fuelRows);
    const std::vector<std::string> daily = Lines(ReadFileBytes(out.file("daily.csv")));
    ASSERT_EQ(daily.size(), 3u);
    EXPECT_EQ(Tail(daily[1], 13), c.dayCells);
  }
}

// Driving, F1 burns 66.7 l/100 km: above a drain rate of 10 the whole
// drive is a drain; with --drain-moving alone the rate is four times what
// the device's earlier trips burnt, and its one trip has none before it.
TEST_F(FuelCliTest, DrainsWhileDrivingWhenAsked) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::size_t fuelRows;
    const char* drains;  // daily.csv's drains cell of F1
  } cases[] = {
      {"--drain-moving", {"--drain-moving"}, 1, "0"},
      {"--drain-moving --drain-rate 10", {"--drain-moving", "--drain-rate", "10"}, 2, "1"},
      {"--drain-moving --drain-rate 100", {"--drain-moving", "--drain-rate", "100"}, 1, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir out;
    std::vector<std::string> options = {"--fuel", "--daily"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    const ProcessResult r = Cli(out, options);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::vector<std::string> fuel = Lines(ReadFileBytes(out.file("fuel.csv")));
    ASSERT_EQ(fuel.size(), 1 + c.fuelRows);
    if (c.fuelRows == 2) {
      EXPECT_EQ(fuel[2].substr(0, 11), "F1,2,drain,");
    }
    const std::vector<std::string> daily = Lines(ReadFileBytes(out.file("daily.csv")));
    ASSERT_EQ(daily.size(), 3u);
    EXPECT_EQ(Tail(daily[1], 17).substr(0, Tail(daily[1], 17).find(',')), c.drains);
  }
}

TEST_F(FuelCliTest, WithoutFuelNoFuelFileNorColumns) {
  TempDir out;
  const ProcessResult r = Cli(out, {"--trips", "--daily"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(std::filesystem::exists(out.file("fuel.csv")));
  const std::vector<std::string> trips = Lines(ReadFileBytes(out.file("trips.csv")));
  EXPECT_EQ(trips[0].find("fuel"), std::string::npos);
}

TEST_F(FuelCliTest, UsageErrors) {
  struct Case {
    std::vector<std::string> options;
    const char* message;
  } cases[] = {
      {{"--refuel-min", "5"}, "--refuel-min needs --fuel"},
      {{"--drain-moving"}, "--drain-moving needs --fuel"},
      {{"--fuel", "--drain-rate", "40"}, "--drain-rate needs --drain-moving"},
      {{"--fuel", "--drain-min", "0"}, "invalid --drain-min: 0"},
      {{"--fuel", "--refuel-min", "x"}, "invalid --refuel-min: x"},
      {{"--fuel", "--fuel-settle-minutes", "0"}, "invalid --fuel-settle-minutes: 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    TempDir out;
    const ProcessResult r = Cli(out, c.options);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

}  // namespace
