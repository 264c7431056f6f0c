// The track checks: each check on the fixes that should and should not fire
// it, and a track checked in pieces giving what one pass gives.
#include "track/trackchecks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

std::uint32_t Packed(int year, int month, int day, int hour, int minute, int second) {
  auto field = [](int value, int width, int shift) {
    return (static_cast<std::uint32_t>(value) & ((1u << width) - 1u)) << shift;
  };
  return field(year - 2000, 6, 0) | field(month, 4, 6) | field(day, 5, 10) | field(hour, 5, 15) |
         field(minute, 6, 20) | field(second, 6, 26);
}

// A fix on 2020-02-25 at `second` seconds after 07:00, at lat/lng degrees.
GpsRecord Fix(int second, double lat = 22.5, double lng = 114.0, std::uint32_t mileage = 1000) {
  GpsRecord r;
  r.time = Packed(2020, 2, 25, 7 + second / 3600, second / 60 % 60, second % 60);
  r.lat = static_cast<std::int32_t>(std::lround(lat * 1e6));
  r.lng = static_cast<std::int32_t>(std::lround(lng * 1e6));
  r.mileage = mileage;
  return r;
}

TrackChecks Check(const std::vector<GpsRecord>& fixes, TrackCheckLimits limits = {}) {
  TrackChecker checker(limits);
  for (const GpsRecord& fix : fixes) checker.Add(fix);
  return checker.Checks();
}

TEST(PackedTimeSeconds, CalendarTimesOnlyAndTheirSeconds) {
  std::int64_t seconds = 0;
  ASSERT_TRUE(PackedTimeSeconds(Packed(2020, 1, 1, 0, 0, 0), &seconds));
  EXPECT_EQ(seconds, 1577836800);  // 2020-01-01T00:00:00Z
  ASSERT_TRUE(PackedTimeSeconds(Packed(2020, 2, 29, 23, 59, 59), &seconds));
  EXPECT_EQ(seconds, 1577836800 + (31 + 28) * 86400 + 86399);
  EXPECT_FALSE(PackedTimeSeconds(Packed(2021, 2, 29, 0, 0, 0), &seconds));
  EXPECT_FALSE(PackedTimeSeconds(Packed(2020, 13, 1, 0, 0, 0), &seconds));
  EXPECT_FALSE(PackedTimeSeconds(Packed(2020, 1, 0, 0, 0, 0), &seconds));
  EXPECT_FALSE(PackedTimeSeconds(Packed(2020, 1, 1, 24, 0, 0), &seconds));
  EXPECT_FALSE(PackedTimeSeconds(Packed(2020, 1, 1, 0, 60, 0), &seconds));
  EXPECT_FALSE(PackedTimeSeconds(Packed(2020, 1, 1, 0, 0, 60), &seconds));
}

TEST(GreatCircleKm, KnownDistances) {
  // One degree of latitude, and a quarter of the equator.
  EXPECT_NEAR(GreatCircleKm(0, 0, 1'000'000, 0), 111.195, 0.01);
  EXPECT_NEAR(GreatCircleKm(0, 0, 0, 90'000'000), 10007.5, 0.5);
  EXPECT_NEAR(GreatCircleKm(0, 179'500'000, 0, -179'500'000), 111.195, 0.01) << "across 180";
  EXPECT_EQ(GreatCircleKm(22'543'210, 114'057'912, 22'543'210, 114'057'912), 0);
}

TEST(TrackChecker, EachCheckFiresOnItsFaultAndOnlyThere) {
  struct Case {
    const char* name;
    std::vector<GpsRecord> fixes;
    TrackChecks expected;
  };
  auto withGaps = [](std::int64_t count, std::int64_t longest) {
    TrackChecks c;
    c.gaps = count;
    c.longestGapSeconds = longest;
    return c;
  };
  auto only = [](std::int64_t TrackChecks::*field, std::int64_t value) {
    TrackChecks c;
    c.*field = value;
    return c;
  };
  // 1 km north is 1/111.195 degrees.
  const double kKmLat = 1 / 111.195;
  const Case cases[] = {
      {"a clean track", {Fix(0), Fix(30, 22.5 + kKmLat), Fix(60, 22.5 + 2 * kKmLat)}, {}},
      {"exactly the gap limit is no gap", {Fix(0), Fix(600)}, {}},
      {"two gaps, the longest told", {Fix(0), Fix(601), Fix(700), Fix(4300)}, withGaps(2, 3600)},
      {"a fix before the one before",
       {Fix(60), Fix(30), Fix(90)},
       only(&TrackChecks::outOfOrder, 1)},
      {"zero position", {Fix(0), Fix(30, 0, 0), Fix(60)}, only(&TrackChecks::zeroPosition, 1)},
      {"latitude zero alone is a place", {Fix(0, 0, 114.0), Fix(30, 0, 114.0)}, {}},
      {"out of range",
       {Fix(0, 90.000001, 0), Fix(30, -91, 10), Fix(60, 10, 180.5), Fix(90, 10, -181),
        Fix(120, 90, 180)},
       only(&TrackChecks::outOfRange, 4)},
      {"mileage going back",
       {Fix(0, 22.5, 114, 5000), Fix(30, 22.5, 114, 4999), Fix(60, 22.5, 114, 4999)},
       only(&TrackChecks::mileageDecrease, 1)},
      // 3 km in 30 s is 360 km/h; 2 km in 30 s is 240 km/h.
      {"a jump above the speed limit",
       {Fix(0), Fix(30, 22.5 + 3 * kKmLat), Fix(60, 22.5 + 5 * kKmLat)},
       only(&TrackChecks::speedJumps, 1)},
      {"two places at one second", {Fix(0), Fix(0, 22.6)}, only(&TrackChecks::speedJumps, 1)},
      {"one place at one second twice", {Fix(0), Fix(0)}, {}},
      {"no speed across a zero position",
       {Fix(0), Fix(30, 0, 0), Fix(60)},
       only(&TrackChecks::zeroPosition, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Check(c.fixes), c.expected);
  }
}

TEST(TrackChecker, LimitsAreTheCallersAndInvalidTimesAreNotCompared) {
  TrackCheckLimits limits;
  limits.gapSeconds = 60;
  limits.maxSpeedKmh = 100;
  // 1 km in 30 s is 120 km/h: a jump at 100, none at the default 300.
  const std::vector<GpsRecord> fixes = {Fix(0), Fix(30, 22.5 + 1 / 111.195), Fix(120)};
  const TrackChecks strict = Check(fixes, limits);
  EXPECT_EQ(strict.speedJumps, 1);
  EXPECT_EQ(strict.gaps, 1);
  EXPECT_EQ(strict.longestGapSeconds, 90);
  const TrackChecks lenient = Check(fixes);
  EXPECT_EQ(lenient.speedJumps, 0);
  EXPECT_EQ(lenient.gaps, 0);

  // A fix whose time is no calendar time takes part in no time comparison.
  GpsRecord broken = Fix(0);
  broken.time = Packed(2020, 15, 1, 0, 0, 0);
  EXPECT_EQ(Check({Fix(3000), broken, Fix(0)}), (TrackChecks{0, 0, 0, 0, 0, 0, 0}));
}

TEST(TrackChecker, PiecesJoinedInOrderGiveOnePassesResult) {
  // A track with every fault, cut at every place: faults at the cut (a gap,
  // a jump, a fix out of order between the last fix of one piece and the
  // first of the next) count once.
  const double kKmLat = 1 / 111.195;
  const std::vector<GpsRecord> track = {
      Fix(0),          Fix(30, 22.5 + kKmLat),     Fix(5000, 22.5 + kKmLat, 114, 900),
      Fix(4000, 0, 0), Fix(4030, 95, 114),         Fix(4060, 22.5 + 9 * kKmLat),
      Fix(4090),       Fix(9000, 22.5, 114, 2000), Fix(9030, 22.5, 114, 1999)};
  TrackChecker whole;
  for (const GpsRecord& fix : track) whole.Add(fix);
  ASSERT_TRUE(whole.Checks().AnyFound());

  for (std::size_t cut1 = 0; cut1 <= track.size(); ++cut1) {
    for (std::size_t cut2 = cut1; cut2 <= track.size(); ++cut2) {
      SCOPED_TRACE(testing::Message() << cut1 << "," << cut2);
      TrackChecker pieces[3];
      for (std::size_t i = 0; i < track.size(); ++i) {
        pieces[i < cut1 ? 0 : i < cut2 ? 1 : 2].Add(track[i]);
      }
      TrackChecker joined;
      for (const TrackChecker& piece : pieces) joined.Append(piece);
      EXPECT_EQ(joined.Checks(), whole.Checks());
      EXPECT_EQ(joined.Fixes(), whole.Fixes());
      EXPECT_EQ(joined.First().time, whole.First().time);
      EXPECT_EQ(joined.Last().time, whole.Last().time);
    }
  }
}

}  // namespace
