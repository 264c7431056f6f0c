// The per-device analyser the run feeds: it settles the same rows as the
// motion analysis alone, hands them out until they are cleared, and tells
// a listener the clean fixes with their fuel.
#include "track/analysis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "xlib/xcalendar.h"

namespace {

std::uint32_t Pack(int hour, int minute, int second) {
  // 2020-02-25
  return 20u | 2u << 6 | 25u << 10 | static_cast<std::uint32_t>(hour) << 15 |
         static_cast<std::uint32_t>(minute) << 20 | static_cast<std::uint32_t>(second) << 26;
}

GpsRecord Fix(int minute, int second, std::int32_t latMicro, std::uint32_t speedTenths,
              std::uint32_t fuel) {
  GpsRecord r;
  r.time = Pack(7, minute, second);
  r.lat = 22'500'000 + latMicro;
  r.lng = 114'000'000;
  r.speed = speedTenths;
  r.fuel = fuel;
  return r;
}

// Parked 10 minutes, 5 minutes north at 60 km/h, parked 10 minutes; a
// fix every 30 s, fuel falling by 1 a fix.
std::vector<GpsRecord> ParkDrivePark() {
  std::vector<GpsRecord> fixes;
  std::uint32_t fuel = 5000;
  for (int s = 0; s <= 600; s += 30) fixes.push_back(Fix(s / 60, s % 60, 0, 0, fuel--));
  for (int i = 1; i <= 10; ++i) {
    const int s = 600 + 30 * i;
    fixes.push_back(Fix(s / 60, s % 60, 4'497 * i, 600, fuel--));
  }
  for (int s = 930; s <= 1500; s += 30) fixes.push_back(Fix(s / 60, s % 60, 44'970, 0, fuel--));
  return fixes;
}

class Collect : public MotionFixListener {
 public:
  void OnFix(const MotionFix& fix) override { fixes.push_back(fix); }
  std::vector<MotionFix> fixes;
};

TEST(DeviceAnalyserTest, SettlesWhatTheMotionAnalysisSettlesAcrossDays) {
  const std::vector<GpsRecord> fixes = ParkDrivePark();
  MotionAnalyser alone;
  for (const GpsRecord& r : fixes) alone.Add(r);
  alone.Finish();

  AnalysisSettings settings;
  settings.motion = true;
  DeviceAnalyser analyser(settings);
  // Fed in pieces, the rows taken and cleared after each, as the run does
  // after each day: together they are the whole track's, none twice.
  std::vector<Trip> trips;
  std::vector<Stop> stops;
  const auto take = [&] {
    DeviceResults& settled = analyser.Settled();
    trips.insert(trips.end(), settled.motion.trips.begin(), settled.motion.trips.end());
    stops.insert(stops.end(), settled.motion.stops.begin(), settled.motion.stops.end());
    settled.Clear();
  };
  for (std::size_t at = 0; at < fixes.size(); at += 7) {
    analyser.Add(std::span(fixes).subspan(at, std::min<std::size_t>(7, fixes.size() - at)));
    take();
  }
  analyser.Finish();
  take();
  ASSERT_EQ(trips.size(), 1u);
  ASSERT_EQ(stops.size(), 2u);
  EXPECT_EQ(trips[0].start.time, alone.Results().trips[0].start.time);
  EXPECT_EQ(trips[0].end.time, alone.Results().trips[0].end.time);
  EXPECT_EQ(stops[0].start.time, Pack(7, 0, 0));
  EXPECT_EQ(stops[1].end.time, Pack(7, 25, 0));
  EXPECT_EQ(analyser.Summary().motion.trips, 1);
  EXPECT_EQ(analyser.Summary().motion.stops, 2);

  EXPECT_TRUE(analyser.Settled().Empty());
}

TEST(MotionFixListenerTest, HearsEachCleanFixWithItsFuelButNotASpike) {
  std::vector<GpsRecord> fixes = ParkDrivePark();
  // A fix 50 km away for 30 s while parked: a spike, left out.
  fixes[5].lat += 450'000;
  Collect heard;
  MotionAnalyser analyser;
  analyser.SetFixListener(&heard);
  for (const GpsRecord& r : fixes) analyser.Add(r);
  analyser.Finish();
  ASSERT_EQ(heard.fixes.size(), fixes.size() - 1);
  EXPECT_EQ(heard.fixes[0].fuel, 5000u);
  EXPECT_EQ(heard.fixes[5].fuel, 4994u) << "the spike's fix 4995 is not heard";
  EXPECT_EQ(heard.fixes.back().fuel, 5000u - (fixes.size() - 1));
}

}  // namespace
