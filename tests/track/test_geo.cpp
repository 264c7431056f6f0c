// The shared rules of place and time: steps across the antimeridian, the
// quick distance bound against the great circle, and which fixes are clean.
#include "track/geo.h"

#include <gtest/gtest.h>

namespace {

// The cases hold both signs of a step, a crossing in each direction, and the two names of the 180°
// meridian, which must be a step of 0. The last case is exactly half a degree circle, 180'000'000
// microdegrees, and still has to come out exact.
TEST(Geo, LongitudeStepsTakeTheShortWayRound) {
  const struct {
    std::int32_t from, to;
    std::int64_t step;
  } cases[] = {
      {114'000'000, 114'000'100, 100},        {114'000'100, 114'000'000, -100},
      {179'999'900, -179'999'900, 200},                                        // east across 180°
      {-179'999'900, 179'999'900, -200},      {180'000'000, -180'000'000, 0},  // the same meridian
      {-90'000'000, 90'000'000, 180'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
    EXPECT_EQ(geo::LngStep(c.from, c.to), c.step);
    // Walking the step from the start must land on the end: 179'999'900 + 200 = 180'000'100, which
    // wraps to -179'999'900. The check is a step of 0 and not equal integers, because 180'000'000
    // and -180'000'000 are one place with two values.
    EXPECT_EQ(geo::LngStep(geo::WrapLng(static_cast<std::int64_t>(c.from) + c.step), c.to), 0);
  }
  EXPECT_EQ(geo::WrapLng(180'000'050), -179'999'950);
  EXPECT_EQ(geo::WrapLng(-180'000'050), 179'999'950);
}

TEST(Geo, TheQuickBoundIsNeverShorterAndWrapsTheAntimeridian) {
  const struct {
    const char* name;
    std::int32_t lat1, lng1, lat2, lng2;
    double greatCircleKm;  // worked out by hand: 1e-6 degree is 0.111195 m
  } cases[] = {
      {"21 m east across 180° at 16.8 S", -16'800'000, 179'999'900, -16'800'000, -179'999'900,
       0.0213},
      {"1 km north", 22'500'000, 114'000'000, 22'508'993, 114'000'000, 1.0},
      {"a degree east on the equator", 0, 10'000'000, 0, 11'000'000, 111.195},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const double km = geo::GreatCircleKm(c.lat1, c.lng1, c.lat2, c.lng2);
    EXPECT_NEAR(km, c.greatCircleKm, 0.001);
    // The slack of 1e-12 km absorbs rounding where bound and distance are all but equal, as on a
    // due north step.
    EXPECT_GE(geo::BoundKm(c.lat1, c.lng1, c.lat2, c.lng2), km - 1e-12);
    // The upper limit keeps the bound useful: one that went the long way round would pass the line
    // above with thousands of kilometres for 21 m.
    EXPECT_LE(geo::BoundKm(c.lat1, c.lng1, c.lat2, c.lng2), 1.5 * km);
  }
  // 21 m in 30 s is 2.6 km/h: slow, whichever way the raw degrees say.
  EXPECT_FALSE(geo::FasterThan(-16'800'000, 179'999'900, -16'800'000, -179'999'900, 30, 5));
  EXPECT_TRUE(geo::FasterThan(-16'800'000, 179'999'900, -16'800'000, -179'999'900, 30, 2));
  EXPECT_TRUE(geo::FasterThan(0, 0, 0, 1, 0, 300)) << "two places at one second";
  EXPECT_FALSE(geo::FasterThan(0, 0, 0, 0, 0, 300)) << "one place at one second";
}

// Packs a time into 32 bits from the lowest up: year since 2000 in 6 bits, month 4, day 5, hour 5,
// minute 6, second 6. Nothing is checked, so 29 February 2021 or second 60 can be packed for the
// cases below.
std::uint32_t Packed(int year, int month, int day, int hour, int minute, int second) {
  return static_cast<std::uint32_t>(year - 2000) | static_cast<std::uint32_t>(month) << 6 |
         static_cast<std::uint32_t>(day) << 10 | static_cast<std::uint32_t>(hour) << 15 |
         static_cast<std::uint32_t>(minute) << 20 | static_cast<std::uint32_t>(second) << 26;
}

TEST(Geo, FixClassesOneRuleForEveryAnalysis) {
  const struct {
    const char* name;
    std::uint32_t time;
    std::int32_t lat, lng;
    bool timeValid, zero, outOfRange;
    std::int64_t seconds;
  } cases[] = {
      {"clean", Packed(2020, 1, 1, 0, 0, 1), 22'500'000, 114'000'000, true, false, false,
       1577836801},
      {"on 180° exactly", Packed(2020, 1, 1, 0, 0, 0), 0, 180'000'000, true, false, false,
       1577836800},
      {"zero", Packed(2020, 1, 1, 0, 0, 0), 0, 0, true, true, false, 1577836800},
      {"past 90°", Packed(2020, 1, 1, 0, 0, 0), 90'000'001, 0, true, false, true, 1577836800},
      {"past 180°", Packed(2020, 1, 1, 0, 0, 0), 1, -180'000'001, true, false, true, 1577836800},
      {"no such day", Packed(2021, 2, 29, 0, 0, 0), 1, 1, false, false, false, 0},
      {"no such second", Packed(2020, 1, 1, 0, 0, 60), 1, 1, false, false, false, 0},
  };
  // One classifier serves all the rows, so an answer carried over from an earlier row would show
  // in a later one.
  geo::FixClassifier classifier;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GpsRecord record;
    record.time = c.time;
    record.lat = c.lat;
    record.lng = c.lng;
    const geo::FixClass kind = classifier.Classify(record);
    EXPECT_EQ(kind.timeValid, c.timeValid);
    EXPECT_EQ(kind.zero, c.zero);
    EXPECT_EQ(kind.outOfRange, c.outOfRange);
    EXPECT_EQ(kind.Clean(), c.timeValid && !c.zero && !c.outOfRange);
    // An invalid time has no seconds to compare; the 0 in those rows is a filler.
    if (c.timeValid) {
      EXPECT_EQ(kind.seconds, c.seconds);
    }
  }
}

}  // namespace
