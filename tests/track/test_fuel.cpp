// Fuel analysis over scripted tracks: parked and driving spans with the
// levels a sensor reports (noise, slosh, power cuts, spikes, gaps), fed
// through the per-device analyser as the run feeds it.
#include "track/fuel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fuel_truth.h"
#include "tests/support/temp_dir.h"
#include "track/analysis.h"
#include "xlib/xcalendar.h"

namespace {

constexpr std::int64_t kStart = 7 * 3600;     // 2020-02-25 07:00:00
constexpr std::int32_t kLegMicroDeg = 4'497;  // 0.5 km north: 60 km/h over 30 s

std::uint32_t Pack(std::int64_t seconds) {
  const CivilDate date = AddDays({2020, 2, 25}, seconds / 86400);
  const std::int64_t s = seconds % 86400;
  return static_cast<std::uint32_t>(date.year - 2000) |
         static_cast<std::uint32_t>(date.month) << 6 | static_cast<std::uint32_t>(date.day) << 10 |
         static_cast<std::uint32_t>(s / 3600) << 15 |
         static_cast<std::uint32_t>(s / 60 % 60) << 20 | static_cast<std::uint32_t>(s % 60) << 26;
}

// Seconds since 2020-02-25 00:00:00 of a clock time that day (or the next
// when hour >= 24).
constexpr std::int64_t At(int hour, int minute, int second = 0) {
  return hour * 3600 + minute * 60 + second;
}

// A track written a fix every 30 s. Levels in litres; the sensor's noise is
// the pattern 0, +1, -1 (so a plateau's median is its level exactly).
class Script {
 public:
  // Parked for the given time, the level from `from` to `to` evenly.
  Script& Park(int minutes, double from, double to, bool noise = true) {
    return Span(minutes, from, to, false, noise ? 1.0 : 0.0);
  }
  // Driving north at 60 km/h, the level falling evenly, with slosh of
  // `slosh` litres (a wave over 90 s) on top.
  Script& Drive(double minutes, double from, double to, double slosh = 0) {
    return Span(minutes, from, to, true, 0, slosh);
  }
  // Readings of a ramp at 30 s, from the reading after `from` to `to`.
  Script& Ramp(double from, double to, int readings) {
    for (int i = 1; i <= readings; ++i) Add(from + (to - from) * i / readings, false);
    return *this;
  }
  // No report for this long; the vehicle stays where it is.
  Script& Gap(int minutes) {
    t_ += minutes * 60;
    return *this;
  }
  // The next reading reads this instead of the level.
  Script& Reading(double level) {
    Add(level, false, true);
    return *this;
  }
  std::vector<GpsRecord> fixes;

  explicit Script(std::int64_t start = kStart) : t_(start) {}

 private:
  Script& Span(double minutes, double from, double to, bool moving, double noise,
               double slosh = 0) {
    const int n = static_cast<int>(minutes * 2);
    for (int i = 0; i < n; ++i) {
      const double level = from + (to - from) * i / std::max(1, n - 1);
      const double wave = slosh * std::sin(2 * 3.14159265358979 * static_cast<double>(t_) / 90);
      Add(level + noise * kPattern[count_ % 3] + wave, moving);
    }
    return *this;
  }
  void Add(double level, bool moving, bool exact = false) {
    GpsRecord r;
    r.time = Pack(t_);
    if (moving) lat_ += kLegMicroDeg;
    r.lat = lat_;
    r.lng = 114'000'000;
    r.speed = moving ? 600 : 0;
    r.fuel = static_cast<std::uint32_t>(std::lround(std::max(0.0, level) * 100));
    if (exact) r.fuel = static_cast<std::uint32_t>(std::lround(level * 100));
    fixes.push_back(r);
    t_ += 30;
    ++count_;
  }
  static constexpr double kPattern[3] = {0, 1, -1};
  std::int64_t t_;
  std::int32_t lat_ = 22'500'000;
  int count_ = 0;
};

struct Outcome {
  std::vector<FuelEvent> events;
  std::vector<Trip> trips;
  std::vector<SpanFuel> tripFuel;
  std::vector<DayRow> days;
  std::vector<SpanFuel> dayFuel;
  DeviceSummary summary;
};

// Fed a quarter of an hour at a time, the rows taken after each piece.
Outcome Analyse(const std::vector<GpsRecord>& fixes, FuelLimits limits = {}) {
  AnalysisSettings settings;
  settings.motion = true;
  settings.fuel = true;
  settings.fuelLimits = limits;
  DeviceAnalyser analyser(settings);
  Outcome out;
  const auto take = [&] {
    DeviceResults& r = analyser.Settled();
    EXPECT_EQ(r.tripFuel.size(), r.motion.trips.size());
    EXPECT_EQ(r.dayFuel.size(), r.motion.days.size());
    out.events.insert(out.events.end(), r.fuel.begin(), r.fuel.end());
    out.trips.insert(out.trips.end(), r.motion.trips.begin(), r.motion.trips.end());
    out.tripFuel.insert(out.tripFuel.end(), r.tripFuel.begin(), r.tripFuel.end());
    out.days.insert(out.days.end(), r.motion.days.begin(), r.motion.days.end());
    out.dayFuel.insert(out.dayFuel.end(), r.dayFuel.begin(), r.dayFuel.end());
    r.Clear();
  };
  for (std::size_t at = 0; at < fixes.size(); at += 30) {
    analyser.Add(std::span(fixes).subspan(at, std::min<std::size_t>(30, fixes.size() - at)));
    take();
  }
  analyser.Finish();
  take();
  out.summary = analyser.Summary();
  return out;
}

struct ExpectedEvent {
  FuelKind kind;
  std::int64_t start, end;  // seconds since 2020-02-25 00:00:00
  double before, after;
};

struct Case {
  const char* name;
  std::vector<GpsRecord> fixes;
  std::vector<ExpectedEvent> events;
  std::vector<std::optional<double>> tripUsed;  // per trip; none: empty
  std::vector<std::optional<double>> dayUsed;   // per day
  std::vector<std::int64_t> dayRefuels;
  bool sensor = true;
  std::int64_t negativeSpans = 0;
  FuelLimits limits = {};
};

// Four ramp readings of a quarter each: the event runs from the last
// reading at the old level to the first at the new one. Times are those
// of the readings, a fix every 30 s from 07:00:00 unless said otherwise.
std::vector<Case> Cases() {
  constexpr std::int64_t kNight = 24 * 3600;
  std::vector<Case> cases;
  // 07:00-07:19:30 at 30, ramp 07:20:00-07:21:30, at 80 until 07:36:30,
  // 30 km to 08:06:30 burning 20, parked.
  cases.push_back({"refuel at a stop with noise",
                   Script()
                       .Park(20, 30, 30)
                       .Ramp(30, 80, 4)
                       .Park(15, 80, 80)
                       .Drive(30, 80, 60)
                       .Park(15, 60, 60)
                       .fixes,
                   {{FuelKind::kRefuel, At(7, 19, 30), At(7, 21, 30), 30, 80}},
                   {20.0},
                   {20.0},
                   {1}});
  // Parked at 30 until 07:09:30, no report for 40 minutes, at 75 from
  // 07:50:00 at the same place.
  cases.push_back({"refuel split by a reporting gap",
                   Script().Park(10, 30, 30).Gap(40).Park(10, 75, 75).fixes,
                   {{FuelKind::kRefuel, At(7, 9, 30), At(7, 50, 0), 30, 75}},
                   {},
                   {0.0},
                   {1}});
  // An hour's drive with waves of 5 l either way: burns 6, no event.
  cases.push_back({"slosh on a hilly drive",
                   Script().Park(10, 60, 60).Drive(60, 60, 54, 5).Park(10, 54, 54).fixes,
                   {},
                   {6.0},
                   {6.0},
                   {0}});
  // From 22:00, at 60 until 01:59:30, four readings down to 40 by
  // 02:01:30, at 40 until 06:00.
  cases.push_back({"stationary drain at night",
                   Script(At(22, 0)).Park(240, 60, 60).Ramp(60, 40, 4).Park(240, 40, 40).fixes,
                   {{FuelKind::kDrain, kNight + At(1, 59, 30), kNight + At(2, 1, 30), 60, 40}},
                   {},
                   {0.0, 0.0},
                   {0, 0}});
  cases.push_back(
      {"sensor power cut",
       Script().Park(10, 50, 50).Reading(0).Reading(0).Reading(0).Park(10, 50, 50).fixes,
       {},
       {},
       {0.0},
       {0}});
  cases.push_back({"spike and back",
                   Script()
                       .Park(10, 50, 50)
                       .Reading(80)
                       .Park(5, 50, 50)
                       .Reading(20)
                       .Reading(20)
                       .Park(10, 50, 50)
                       .fixes,
                   {},
                   {},
                   {0.0},
                   {0}});
  cases.push_back({"device without sensor",
                   Script().Park(10, 0, 0, false).Drive(10, 0, 0).Park(10, 0, 0, false).fixes,
                   {},
                   {std::nullopt},
                   {std::nullopt},
                   {0},
                   false});
  cases.push_back({"a level that never changes",
                   Script().Park(10, 42, 42, false).Drive(10, 42, 42).Park(10, 42, 42, false).fixes,
                   {},
                   {std::nullopt},
                   {std::nullopt},
                   {0},
                   false});
  // From 23:40, at 30 until 23:59:30, up to 70 by 00:01:30.
  cases.push_back({"refuel across midnight",
                   Script(At(23, 40)).Park(20, 30, 30).Ramp(30, 70, 4).Park(20, 70, 70).fixes,
                   {{FuelKind::kRefuel, At(23, 59, 30), kNight + At(0, 1, 30), 30, 70}},
                   {},
                   {0.0, 0.0},
                   {0, 1}});
  // 70 -> 50 over 30 km, refuel to 100 at 07:49:30-07:51:30, 100 -> 90
  // over 15 km: the day burnt 30.
  cases.push_back({"consumption across a refuel",
                   Script()
                       .Park(10, 70, 70)
                       .Drive(30, 70, 50)
                       .Park(10, 50, 50)
                       .Ramp(50, 100, 4)
                       .Park(10, 100, 100)
                       .Drive(15, 100, 90)
                       .Park(10, 90, 90)
                       .fixes,
                   {{FuelKind::kRefuel, At(7, 49, 30), At(7, 51, 30), 50, 100}},
                   {20.0, 10.0},
                   {30.0},
                   {1}});
  // A rise of 3 while driving is no event: the trip and the day come out
  // at -3, reported 0 and counted.
  cases.push_back({"a rise too small for an event",
                   Script().Park(10, 50, 50).Drive(10, 50, 53).Park(10, 53, 53).fixes,
                   {},
                   {0.0},
                   {0.0},
                   {0},
                   true,
                   2});
  // 4 l at the stop, without noise: an event once the least refuel is 3;
  // by default the stop is one plateau and burns nothing.
  Case small{"a small refuel with --refuel-min 3",
             Script().Park(10, 50, 50, false).Ramp(50, 54, 4).Park(10, 54, 54, false).fixes,
             {{FuelKind::kRefuel, At(7, 9, 30), At(7, 11, 30), 50, 54}},
             {},
             {0.0},
             {1}};
  small.limits.refuelMin = 3;
  cases.push_back(small);
  cases.push_back({"a small refuel by default",
                   Script().Park(10, 50, 50, false).Ramp(50, 54, 4).Park(10, 54, 54, false).fixes,
                   {},
                   {},
                   {0.0},
                   {0}});
  // A fall of 4 while parked, found once the least drain is 3.
  Case drain{"a small drain with --drain-min 3",
             Script().Park(10, 50, 50, false).Ramp(50, 46, 4).Park(10, 46, 46, false).fixes,
             {{FuelKind::kDrain, At(7, 9, 30), At(7, 11, 30), 50, 46}},
             {},
             {0.0},
             {0}};
  drain.limits.drainMin = 3;
  cases.push_back(drain);
  return cases;
}

TEST(FuelAnalysisTest, ScriptedLevels) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const Outcome out = Analyse(c.fixes, c.limits);
    ASSERT_EQ(out.events.size(), c.events.size());
    for (std::size_t i = 0; i < c.events.size(); ++i) {
      SCOPED_TRACE(i);
      const FuelEvent& e = out.events[i];
      const ExpectedEvent& x = c.events[i];
      EXPECT_EQ(e.kind, x.kind);
      EXPECT_EQ(e.number, static_cast<std::int64_t>(i) + 1);
      EXPECT_EQ(e.startTime, Pack(x.start));
      EXPECT_EQ(e.endTime, Pack(x.end));
      EXPECT_NEAR(e.levelBefore, x.before, 0.01);
      EXPECT_NEAR(e.levelAfter, x.after, 0.01);
    }
    ASSERT_EQ(out.trips.size(), c.tripUsed.size());
    for (std::size_t i = 0; i < c.tripUsed.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "trip " << i);
      ASSERT_EQ(out.tripFuel[i].used.has_value(), c.tripUsed[i].has_value());
      if (c.tripUsed[i]) {
        EXPECT_NEAR(*out.tripFuel[i].used, *c.tripUsed[i], 0.01);
      }
    }
    ASSERT_EQ(out.days.size(), c.dayUsed.size());
    for (std::size_t i = 0; i < c.dayUsed.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "day " << i);
      ASSERT_EQ(out.dayFuel[i].used.has_value(), c.dayUsed[i].has_value());
      if (c.dayUsed[i]) {
        EXPECT_NEAR(*out.dayFuel[i].used, *c.dayUsed[i], 0.01);
      }
      EXPECT_EQ(out.dayFuel[i].refuels, c.dayRefuels[i]);
    }
    ASSERT_TRUE(out.summary.fuel.has_value());
    EXPECT_EQ(out.summary.fuel->sensor, c.sensor);
    EXPECT_EQ(out.summary.fuel->negativeSpans, c.negativeSpans);
  }
}

// The rates per 100 km and the range's totals of one case worked through.
TEST(FuelAnalysisTest, RatesAndTotals) {
  const Outcome out = Analyse(Script()
                                  .Park(10, 70, 70)
                                  .Drive(30, 70, 50)
                                  .Park(10, 50, 50)
                                  .Ramp(50, 100, 4)
                                  .Park(10, 100, 100)
                                  .Drive(15, 100, 90)
                                  .Park(10, 90, 90)
                                  .fixes);
  ASSERT_EQ(out.trips.size(), 2u);
  // 60 and 30 legs of 0.5 km: 20 l over 30 km and 10 over 15.
  EXPECT_NEAR(out.trips[0].distanceGpsKm, 30.0, 0.01);
  EXPECT_NEAR(*out.tripFuel[0].per100Km, 66.67, 0.05);
  EXPECT_NEAR(*out.tripFuel[1].per100Km, 66.67, 0.05);
  ASSERT_EQ(out.dayFuel.size(), 1u);
  EXPECT_NEAR(*out.dayFuel[0].per100Km, 66.67, 0.05);
  EXPECT_NEAR(out.dayFuel[0].refuelled, 50, 0.01);
  const SpanFuel& range = out.summary.fuel->range;
  EXPECT_NEAR(*range.used, 30, 0.01);
  EXPECT_NEAR(*range.per100Km, 66.67, 0.05);
  EXPECT_EQ(range.refuels, 1);
  EXPECT_NEAR(range.refuelled, 50, 0.01);
  EXPECT_EQ(range.drains, 0);

  // A short drive: no rate under 1 km.
  const Outcome shortDrive =
      Analyse(Script().Park(10, 70, 70).Drive(0.5, 70, 69).Park(10, 69, 69).fixes);
  ASSERT_EQ(shortDrive.trips.size(), 1u);
  EXPECT_NEAR(*shortDrive.tripFuel[0].used, 1, 0.01);
  EXPECT_FALSE(shortDrive.tripFuel[0].per100Km.has_value());
}

// A first trip teaches the usual consumption (10 l over 30 km); on the
// second, 20 l go in 5 km between two normal stretches.
std::vector<GpsRecord> DrainWhileDriving() {
  return Script()
      .Park(10, 80, 80)
      .Drive(30, 80, 70)
      .Park(10, 70, 70)
      .Drive(10, 70, 66.67)
      .Drive(5, 66.67, 46.67)
      .Drive(10, 46.67, 43.33)
      .Park(10, 43.33, 43.33)
      .fixes;
}

TEST(FuelAnalysisTest, DrainsWhileDrivingOnlyWhenAsked) {
  struct Case {
    const char* name;
    bool drainMoving;
    std::optional<double> drainRate;
    int drains;
  } cases[] = {
      {"not asked", false, std::nullopt, 0},
      {"--drain-moving, the rate 4 x the usual", true, std::nullopt, 1},
      {"--drain-moving --drain-rate 500", true, 500.0, 0},
      {"--drain-moving --drain-rate 100", true, 100.0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FuelLimits limits;
    limits.drainMoving = c.drainMoving;
    limits.drainRate = c.drainRate;
    const Outcome out = Analyse(DrainWhileDriving(), limits);
    ASSERT_EQ(out.events.size(), static_cast<std::size_t>(c.drains));
    ASSERT_EQ(out.tripFuel.size(), 2u);
    EXPECT_NEAR(*out.tripFuel[0].used, 10, 0.01);
    if (c.drains == 0) {
      EXPECT_NEAR(*out.tripFuel[1].used, 26.67, 0.01) << "the drain counts as burnt";
      continue;
    }
    const FuelEvent& e = out.events[0];
    EXPECT_EQ(e.kind, FuelKind::kDrain);
    // The 20 l fall, less what 5 km burn at 33.3 l/100 km, give or take
    // the window's edges.
    EXPECT_NEAR(e.Amount(), 18.3, 2.0);
    const std::int64_t day = DaysFromCivil({2020, 2, 25}) * 86400;
    EXPECT_GE(e.startSeconds - day, At(7, 58));
    EXPECT_LE(e.endSeconds - day, At(8, 8));
    EXPECT_EQ(out.tripFuel[1].drains, 1);
    EXPECT_NEAR(*out.tripFuel[1].used, 26.67 - e.Amount(), 0.01);
  }
}

// Ten hours of driving without a stop: the analysis holds the track's first
// settle time of readings and the last, not the whole drive (unless it
// looks for drains while driving), and the level still falls from the one
// to the other.
TEST(FuelAnalysisTest, ALongDriveHoldsAFewReadings) {
  for (const bool drainMoving : {false, true}) {
    SCOPED_TRACE(drainMoving ? "drain moving" : "by default");
    FuelLimits limits;
    limits.drainMoving = drainMoving;
    FuelAnalyser fuel(limits);
    MotionFix fix;
    fix.speed = 600;
    for (int i = 0; i < 1200; ++i) {
      fix.seconds = 1'582'614'000 + 30 * i;
      fix.lat = 22'500'000 + 4'497 * i;
      fix.fuel = static_cast<std::uint32_t>(30000 - 10 * i);  // 300 l down to 180.1 l
      fuel.OnFix(fix);
    }
    // Seven readings in each settle time of 180 s, at either end.
    EXPECT_EQ(fuel.Held(), drainMoving ? 1200u : 14u);
    fuel.Finish();
    // The medians of the first and last seven readings: 299.7 and 180.4.
    EXPECT_NEAR(*fuel.Range(600).used, 299.7 - 180.4, 1e-9);
  }
}

// Without fuel asked the analyser settles no fuel rows and no summary.
TEST(FuelAnalysisTest, NothingWhenNotAsked) {
  AnalysisSettings settings;
  settings.motion = true;
  DeviceAnalyser analyser(settings);
  const std::vector<GpsRecord> fixes =
      Script().Park(10, 30, 30).Ramp(30, 80, 4).Park(10, 80, 80).fixes;
  analyser.Add(fixes);
  analyser.Finish();
  EXPECT_TRUE(analyser.Settled().fuel.empty());
  EXPECT_TRUE(analyser.Settled().dayFuel.empty());
  EXPECT_FALSE(analyser.Summary().fuel.has_value());
}

// Generated stores: whatever the analysis found, its figures agree with
// the level change it saw, its days add up to the range, and the level
// change agrees with what truly happened, within the sensor's noise.
TEST(FuelAnalysisTest, GeneratedStoresAddUp) {
  TempDir dir;
  StoreOptions options;
  options.folder = dir.file("store");
  options.days = 4;
  options.devices = 8;
  options.seed = 11;
  options.fuel = true;
  std::string error;
  ASSERT_TRUE(GenerateStore(options, &error, nullptr)) << error;
  const auto truth = fueltruth::ReadTruth(options.folder);
  ASSERT_EQ(truth.size(), 8u);
  int sensors = 0;
  for (int device = 0; device < options.devices; ++device) {
    SCOPED_TRACE(DeviceName(device));
    const fueltruth::TrueDevice& real = truth.at(DeviceName(device));
    const fueltruth::Analysed got = fueltruth::Analyse(options, device);
    ASSERT_TRUE(got.summary.fuel.has_value());
    const FuelSummary& fuel = *got.summary.fuel;
    ASSERT_EQ(fuel.sensor, real.sensor);
    ASSERT_EQ(got.days.size(), 4u);
    if (!real.sensor) {
      EXPECT_TRUE(got.events.empty());
      EXPECT_FALSE(fuel.range.used.has_value());
      EXPECT_FALSE(got.dayFuel[0].used.has_value());
      continue;
    }
    ++sensors;
    double days = 0, dayRefuelled = 0, dayDrained = 0;
    for (const SpanFuel& day : got.dayFuel) {
      ASSERT_TRUE(day.used.has_value());
      EXPECT_GE(*day.used, 0);
      days += *day.used;
      dayRefuelled += day.refuelled;
      dayDrained += day.drained;
    }
    EXPECT_NEAR(dayRefuelled, fuel.range.refuelled, 1e-6);
    EXPECT_NEAR(dayDrained, fuel.range.drained, 1e-6);
    // Days reported 0 for noise hide at most the noise of their ends.
    EXPECT_NEAR(days, *fuel.range.used,
                1e-6 + 0.02 * real.tank * static_cast<double>(fuel.negativeSpans));
    double trueUsed = 0, trueChange = 0;
    for (const auto& [day, used] : real.usedByDay) trueUsed += used;
    for (const fueltruth::TrueEvent& e : real.events) trueChange += e.refuel ? e.amount : -e.amount;
    // Either way: consumption + refuels - drains is the fall of the level.
    EXPECT_NEAR(*fuel.range.used - fuel.range.refuelled + fuel.range.drained, trueUsed - trueChange,
                0.02 * real.tank);
  }
  EXPECT_GT(sensors, 4);
}

}  // namespace
