// Properties of the visits over the generated store's tracks (three days of
// a vehicle, a fix every 30 s) and places laid on them: circles round some
// of its stops and fixes, squares with holes, overlapping one another. A
// place's visits never overlap; every stop deep inside a place lies within
// one of its visits; and the visits of any window, away from its edges,
// are those of the whole track.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "tools/storegen.h"
#include "track/analysis.h"

namespace {

constexpr double kMetresPerDegree = 6371008.8 * 3.14159265358979323846 / 180;

struct Results {
  std::vector<Visit> visits;
  std::vector<Stop> stops;
};

std::vector<GpsRecord> Track(int device) {
  StoreOptions options;
  options.folder = "unused";  // only the fixes are asked for
  options.days = 3;
  options.devices = 2;
  options.seed = 7;
  std::vector<GpsRecord> records;
  for (int day = 0; day < options.days; ++day) {
    for (const GpsFix& fix : GenerateDeviceDay(options, device, day)) {
      const GpsFixRaw raw = RawFromFix(fix);
      GpsRecord r;
      r.time = raw.packedTime;
      r.speed = raw.speed;
      r.mileage = raw.mileage;
      r.lng = raw.lng;
      r.lat = raw.lat;
      records.push_back(r);
    }
  }
  return records;
}

Results Analyse(std::span<const GpsRecord> records, std::shared_ptr<const PlaceSet> places,
                const VisitSettings& visits) {
  AnalysisSettings settings;
  settings.motion = true;
  settings.places = std::move(places);
  settings.visits = visits;
  DeviceAnalyser analyser(settings);
  Results run;
  auto take = [&] {
    DeviceResults& settled = analyser.Settled();
    run.visits.insert(run.visits.end(), settled.visits.begin(), settled.visits.end());
    run.stops.insert(run.stops.end(), settled.motion.stops.begin(), settled.motion.stops.end());
    settled.Clear();
  };
  // A day's worth at a time, as the run feeds it.
  for (std::size_t i = 0; i < records.size(); i += 2880) {
    analyser.Add(records.subspan(i, std::min<std::size_t>(2880, records.size() - i)));
    take();
  }
  analyser.Finish();
  take();
  return run;
}

PlaceInput Circle(const std::string& name, std::int32_t lat, std::int32_t lng, double radiusM) {
  PlaceInput p;
  p.name = name;
  p.centre = {lng / 1e6, lat / 1e6};
  p.radiusM = radiusM;
  return p;
}

// A square of side 2 * half metres round the point, with a hole of half
// its side.
PlaceInput SquareWithHole(const std::string& name, std::int32_t lat, std::int32_t lng,
                          double half) {
  const double la = lat / 1e6, ln = lng / 1e6;
  const double dLat = half / kMetresPerDegree;
  const double dLng = dLat / std::cos(la * 3.14159265358979323846 / 180);
  auto ring = [&](double f) {
    return std::vector<LngLat>{{ln - f * dLng, la - f * dLat},
                               {ln + f * dLng, la - f * dLat},
                               {ln + f * dLng, la + f * dLat},
                               {ln - f * dLng, la + f * dLat},
                               {ln - f * dLng, la - f * dLat}};
  };
  PlaceInput p;
  p.name = name;
  p.polygons.push_back({ring(1), ring(0.25)});
  return p;
}

// Places on the track: round every second stop (400 m, so the stop lies deep
// inside), and on fixes along it, circles and holed squares of 100 to
// 400 m, many overlapping.
std::shared_ptr<const PlaceSet> PlacesOn(const std::vector<GpsRecord>& records) {
  const Results motion = Analyse(records, nullptr, {});
  std::vector<PlaceInput> places;
  for (std::size_t i = 0; i < motion.stops.size(); i += 2) {
    const Stop& s = motion.stops[i];
    places.push_back(Circle("stop " + std::to_string(i), s.lat, s.lng, 400));
  }
  for (std::size_t i = 0, k = 0; i < records.size(); i += 131, ++k) {
    const double size = 100 + static_cast<double>(k * 37 % 300);
    const std::string name = "fix " + std::to_string(i);
    places.push_back(k % 3 == 0 ? SquareWithHole(name, records[i].lat, records[i].lng, size)
                                : Circle(name, records[i].lat, records[i].lng, size));
  }
  for (const PlaceInput& p : places) EXPECT_EQ(PlaceProblem(p), "") << p.name;
  return std::make_shared<PlaceSet>(places);
}

class VisitPropertiesTest : public testing::TestWithParam<int> {};

TEST_P(VisitPropertiesTest, VisitsOfOnePlaceNeverOverlapAndHoldTheStopsDeepInside) {
  const std::vector<GpsRecord> records = Track(GetParam());
  const auto places = PlacesOn(records);
  for (const std::int64_t minSeconds : {0, 120}) {
    SCOPED_TRACE(minSeconds);
    VisitSettings settings;
    settings.minSeconds = minSeconds;
    const Results run = Analyse(records, places, settings);
    ASSERT_GT(run.visits.size(), 20u) << "the places must be visited for this to mean anything";
    // In order of arrival, numbered so by the files.
    for (std::size_t i = 1; i < run.visits.size(); ++i) {
      EXPECT_LE(run.visits[i - 1].arrival, run.visits[i].arrival);
    }
    std::vector<std::vector<const Visit*>> byPlace(places->Size());
    for (const Visit& v : run.visits) {
      EXPECT_LE(v.arrival, v.departure);
      EXPECT_LE(v.stoppedSeconds, v.DwellSeconds());
      byPlace[v.place].push_back(&v);
    }
    for (const auto& visits : byPlace) {
      for (std::size_t i = 1; i < visits.size(); ++i) {
        // Apart by at least the join time, or they would be one.
        EXPECT_GE(visits[i]->arrival - visits[i - 1]->departure, settings.joinSeconds)
            << places->Name(visits[i]->place);
      }
    }
    // A stop whose centre lies more than the margin and twice the stop
    // radius inside a place: all its fixes were inside, so one visit holds it.
    std::size_t deep = 0;
    for (const Stop& stop : run.stops) {
      for (std::uint32_t p = 0; p < places->Size(); ++p) {
        if (places->SignedDistanceM(p, stop.lat / 1e6, stop.lng / 1e6) > -(25 + 200 + 1)) continue;
        ++deep;
        const auto& visits = byPlace[p];
        const bool held = std::any_of(visits.begin(), visits.end(), [&](const Visit* v) {
          return v->arrival <= stop.start.seconds && stop.end.seconds <= v->departure;
        });
        EXPECT_TRUE(held) << places->Name(p) << " stop at " << stop.start.seconds;
      }
    }
    EXPECT_GT(deep, 5u);
  }
}

TEST_P(VisitPropertiesTest, AWindowHasTheWholeTracksVisitsAwayFromItsEdges) {
  const std::vector<GpsRecord> records = Track(GetParam());
  const auto places = PlacesOn(records);
  const Results whole = Analyse(records, places, {});
  // Windows starting and ending at odd fixes, in the middle of anything.
  const std::size_t windows[][2] = {{1000, 5000}, {2879, 8640}, {4321, 7777}, {0, 5000}};
  const std::int64_t away = 3 * 3600;
  for (const auto& [from, to] : windows) {
    SCOPED_TRACE(std::to_string(from) + ".." + std::to_string(to));
    const std::span<const GpsRecord> part(records.data() + from, to - from);
    const Results window = Analyse(part, places, {});
    std::int64_t first = 0, last = 0;
    PackedTimeSeconds(part.front().time, &first);
    PackedTimeSeconds(part.back().time, &last);
    auto inside = [&](const Visit& v) {
      return v.arrival >= first + away && v.departure <= last - away;
    };
    std::vector<Visit> expected, got;
    for (const Visit& v : whole.visits) {
      if (inside(v)) expected.push_back(v);
    }
    for (const Visit& v : window.visits) {
      if (inside(v)) {
        EXPECT_EQ(v.clipped, Clipped::kNone);
        got.push_back(v);
      }
    }
    EXPECT_GT(expected.size(), 3u);
    EXPECT_EQ(got, expected);
  }
}

INSTANTIATE_TEST_SUITE_P(GeneratedDevices, VisitPropertiesTest, testing::Values(0, 1));

}  // namespace
