// Visits over scripted tracks: each case is a vehicle's few minutes near
// some places, written as moves and halts in metres east and north of a
// point, fed through the device analyser (so the motion analysis' cleaning
// and stops play their part), and the visits it must find, worked out by
// hand. The track starts at 07:00:00 on 2020-02-25.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "track/analysis.h"
#include "xlib/xcalendar.h"

namespace {

constexpr double kMetresPerDegree = 6371008.8 * 3.14159265358979323846 / 180;
constexpr std::int64_t kStart = 18317 * 86400 + 7 * 3600;  // 2020-02-25 07:00:00

struct Origin {
  double lat = 22.5, lng = 114.0;
};

LngLat At(const Origin& o, double eastM, double northM) {
  const double lat = o.lat + northM / kMetresPerDegree;
  double lng = o.lng + eastM / (kMetresPerDegree * std::cos(o.lat * 3.14159265358979323846 / 180));
  if (lng > 180) lng -= 360;
  if (lng < -180) lng += 360;
  return {lng, lat};
}

// A vehicle's moves: fixes at the given times and places.
class Path {
 public:
  explicit Path(Origin origin = {}) : origin_(origin) {}

  // Stands at (x, y) from the current time for `seconds`, a fix every
  // `every` seconds (the first now), moved by the offsets in turn.
  Path& Stay(double x, double y, int seconds, int every = 30,
             std::vector<std::pair<double, double>> jitter = {{0, 0}}) {
    // A fix already there now (the end of a drive) starts it.
    const bool held = !fixes_.empty() && fixes_.back().time == PackedTimeOfSeconds(kStart + t_);
    for (int at = held ? every : 0, i = 0; at <= seconds; at += every, ++i) {
      const auto& [dx, dy] = jitter[i % jitter.size()];
      Put(t_ + at, x + dx, y + dy);
    }
    t_ += seconds;
    x_ = x;
    y_ = y;
    return *this;
  }
  // Drives in a straight line to (x, y) in `seconds`, a fix every `every`
  // seconds after now.
  Path& Go(double x, double y, int seconds, int every) {
    for (int at = every; at <= seconds; at += every) {
      const double u = static_cast<double>(at) / seconds;
      Put(t_ + at, x_ + (x - x_) * u, y_ + (y - y_) * u);
    }
    t_ += seconds;
    x_ = x;
    y_ = y;
    return *this;
  }
  // No fix for `seconds`; the vehicle is at (x, y) when it speaks again.
  Path& Silent(int seconds, double x, double y) {
    t_ += seconds;
    x_ = x;
    y_ = y;
    return *this;
  }
  Path& From(double x, double y) {
    x_ = x;
    y_ = y;
    return *this;
  }

  const std::vector<GpsRecord>& Fixes() const { return fixes_; }

 private:
  void Put(std::int64_t seconds, double x, double y) {
    const LngLat p = At(origin_, x, y);
    GpsRecord r;
    r.time = PackedTimeOfSeconds(kStart + seconds);
    r.lat = static_cast<std::int32_t>(std::lround(p.lat * 1e6));
    r.lng = static_cast<std::int32_t>(std::lround(p.lng * 1e6));
    fixes_.push_back(r);
  }

  Origin origin_;
  std::int64_t t_ = 0;
  double x_ = 0, y_ = 0;
  std::vector<GpsRecord> fixes_;
};

PlaceInput Circle(std::string name, const Origin& o, double x, double y, double radiusM) {
  PlaceInput place;
  place.name = std::move(name);
  place.centre = At(o, x, y);
  place.radiusM = radiusM;
  return place;
}

// A closed ring through the corners of a rectangle, counter-clockwise.
std::vector<LngLat> Rect(const Origin& o, double x0, double y0, double x1, double y1) {
  return {At(o, x0, y0), At(o, x1, y0), At(o, x1, y1), At(o, x0, y1), At(o, x0, y0)};
}

PlaceInput Polygons(std::string name, std::vector<std::vector<std::vector<LngLat>>> polygons) {
  PlaceInput place;
  place.name = std::move(name);
  place.polygons = std::move(polygons);
  return place;
}

std::string Clock(std::int64_t seconds) {
  const std::int64_t s = seconds - (kStart - 7 * 3600);
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", static_cast<int>(s / 3600),
                static_cast<int>(s / 60 % 60), static_cast<int>(s % 60));
  return text;
}

struct Expected {
  std::string place, arrival, departure;
  std::int64_t fixes = -1;  // -1: not checked
  std::int64_t gaps = 0;
  Clipped clipped = Clipped::kNone;
  std::int64_t stopped = -1;  // -1: not checked
};

struct Case {
  const char* name;
  std::function<std::vector<PlaceInput>()> places;
  std::function<Path()> path;
  VisitSettings settings;
  std::vector<Expected> visits;
};

VisitSettings Minimum(std::int64_t minSeconds) {
  VisitSettings s;
  s.minSeconds = minSeconds;
  return s;
}

VisitSettings Margin(double marginM) {
  VisitSettings s;
  s.marginM = marginM;
  return s;
}

const Origin kHere;
const Origin kDateLine{-17.0, 180.0};

// Drives in from 1 km west at 20 m/s (a fix every 10 s, x = 0 at 50 s),
// stands at the centre ten minutes (to 650 s), drives out east alike.
Path InParkOut(Origin o = {}) {
  Path p(o);
  p.From(-1000, 0).Stay(-1000, 0, 0).Go(0, 0, 50, 10).Stay(0, 0, 600, 30).Go(1000, 0, 50, 10);
  return p;
}

const Case kCases[] = {
    {"ParkedOnAnEdgeWith30mJitterMakesNoVisit",
     [] { return std::vector{Circle("Depot", kHere, 0, 0, 200)}; },
     [] {
       Path p;
       p.From(-1000, 0).Stay(-1000, 0, 0).Go(-200, 0, 80, 10);
       p.Stay(-200, 0, 7200, 30, {{15, 0}, {-15, 5}, {0, -10}, {10, 10}, {-12, 0}});
       return p.Go(-1000, 0, 80, 10);
     },
     Minimum(0),
     {}},
    {"TheSameEdgeWithA10mMarginMakesVisits",
     [] { return std::vector{Circle("Depot", kHere, 0, 0, 200)}; },
     [] {
       Path p;
       p.From(-1000, 0).Stay(-1000, 0, 0).Go(-300, 0, 70, 10);
       // In (x = -185) for 10 min, out (x = -215) for 10 min, in again.
       p.Stay(-185, 0, 600, 30).Stay(-215, 0, 600, 30).Stay(-185, 0, 600, 30);
       return p.Go(-1000, 0, 80, 10);
     },
     Margin(10),
     // x = -200 at 96.1 s on the leg from -300 to -185, then halfway along
     // each leg between the stands, then 1.5 s into the drive out.
     {{"Depot", "07:01:36", "07:11:25", 20}, {"Depot", "07:21:25", "07:31:11", 20}}},
    {"DrivePastAt50KmhIsNoVisitWithTheDefaults",
     [] { return std::vector{Circle("Depot", kHere, 0, 0, 100)}; },
     [] { return Path().From(-1000, 0).Stay(-1000, 0, 0).Go(1000, 0, 144, 4); },
     {},
     {}},
    {"DrivePastAt50KmhIsOneVisitWithNoMinimum",
     [] { return std::vector{Circle("Depot", kHere, 0, 0, 100)}; },
     [] { return Path().From(-1000, 0).Stay(-1000, 0, 0).Go(1000, 0, 144, 4); },
     Minimum(0),
     // Crossings at x = -100 (64.8 s) and x = 100 (79.2 s); fixes at 68,
     // 72 and 76 s inside.
     {{"Depot", "07:01:05", "07:01:19", 3}}},
    {"ArrivalAndDepartureAreTheCrossingsNotTheFixes",
     [] { return std::vector{Circle("Depot", kHere, 0, 0, 160)}; },
     [] { return InParkOut(); },
     {},
     // x = -160 at 42 s, x = 160 at 658 s; the stop is the stand, 50-650 s.
     {{"Depot", "07:00:42", "07:10:58", 21, 0, Clipped::kNone, 600}}},
    {"DeliveryWithAOneMinuteExcursionIsOneVisit",
     [] { return std::vector{Circle("Depot", kHere, 0, 0, 150)}; },
     [] {
       Path p;
       p.From(-1000, 0).Stay(-1000, 0, 0).Go(0, 0, 100, 10).Stay(0, 0, 600, 30);
       // Out to x = -250 and back: leaves at 715 s, back at 745 s.
       p.Go(-250, 0, 25, 5).Stay(-250, 0, 10, 5).Go(0, 0, 25, 5).Stay(0, 0, 600, 30);
       return p.Go(-1000, 0, 100, 10);
     },
     {},
     {{"Depot", "07:01:25", "07:22:55"}}},
    {"AnExitLongerThanTheJoinTimeSplitsTheVisit",
     [] { return std::vector{Circle("Depot", kHere, 0, 0, 150)}; },
     [] {
       Path p;
       p.From(-1000, 0).Stay(-1000, 0, 0).Go(0, 0, 100, 10).Stay(0, 0, 600, 30);
       p.Go(-250, 0, 25, 5).Stay(-250, 0, 300, 30).Go(0, 0, 25, 5).Stay(0, 0, 600, 30);
       return p.Go(-1000, 0, 100, 10);
     },
     {},
     {{"Depot", "07:01:25", "07:11:55"}, {"Depot", "07:17:15", "07:27:45"}}},
    {"ReportingGapInsideThenInsideStaysOneVisit",
     [] { return std::vector{Circle("Depot", kHere, 0, 0, 160)}; },
     [] {
       Path p;
       p.From(-1000, 0).Stay(-1000, 0, 0).Go(0, 0, 50, 10).Stay(0, 0, 300, 30);
       p.Silent(1800, 0, 0).Stay(0, 0, 300, 30);
       return p.Go(1000, 0, 50, 10);
     },
     {},
     // 07:00:42 to x = 160 at 2450 + 8 s.
     {{"Depot", "07:00:42", "07:40:58", 22, 1}}},
    {"ReportingGapInsideThenOutsideLeftOnTheLegBetween",
     [] { return std::vector{Circle("Depot", kHere, 0, 0, 160)}; },
     [] {
       Path p;
       p.From(-1000, 0).Stay(-1000, 0, 0).Go(0, 0, 50, 10).Stay(0, 0, 300, 30);
       // Next heard at x = 1000, 2000 s later: x = 160 at 350 + 320 s.
       return p.Silent(2000, 1000, 0).Stay(1000, 0, 60, 30);
     },
     {},
     {{"Depot", "07:00:42", "07:11:10", 11, 1}}},
    {"OverlappingPlacesEachHaveTheirVisits",
     [] {
       return std::vector{Circle("A", kHere, 0, 0, 160), Circle("B", kHere, 100, 0, 160)};
     },
     [] { return InParkOut(); },
     {},
     // B: x = -60 at 47 s, x = 260 at 663 s.
     {{"A", "07:00:42", "07:10:58", 21}, {"B", "07:00:47", "07:11:03", 22}}},
    {"StandingInAPolygonsHoleIsOutsideIt",
     [] {
       return std::vector{Polygons(
           "Yard", {{Rect(kHere, -500, -500, 500, 500), Rect(kHere, -180, -180, 180, 180)}})};
     },
     [] { return InParkOut(); },
     Minimum(0),
     // In across x = -500 (25 s), into the hole across x = -180 (41 s), out
     // of it across x = 180 (659 s; the fix at 660 s, 20 m inside, is in
     // the band) and across x = 500 (675 s).
     {{"Yard", "07:00:25", "07:00:41", 2}, {"Yard", "07:10:59", "07:11:15", 2}}},
    {"AMultiPolygonIsOnePlaceAndAShortHopJoinsItsParts",
     [] {
       return std::vector{Polygons("Two yards", {{Rect(kHere, -600, -100, -400, 100)},
                                                 {Rect(kHere, 400, -100, 600, 100)}})};
     },
     [] {
       Path p;
       p.From(-1000, 0).Stay(-1000, 0, 0).Go(-500, 0, 25, 5).Stay(-500, 0, 300, 30);
       p.Go(500, 0, 50, 5).Stay(500, 0, 300, 30);
       return p.Go(1000, 0, 25, 5);
     },
     {},
     {{"Two yards", "07:00:20", "07:11:20"}}},
    {"ACircleAcrossTheAntimeridian",
     [] { return std::vector{Circle("Date line", kDateLine, 0, 0, 160)}; },
     [] { return InParkOut(kDateLine); },
     {},
     {{"Date line", "07:00:42", "07:10:58", 21}}},
    {"APolygonAcrossTheAntimeridian",
     [] { return std::vector{Polygons("Date line", {{Rect(kDateLine, -300, -300, 300, 300)}})}; },
     [] { return InParkOut(kDateLine); },
     {},
     // x = -300 at 35 s, x = 300 at 665 s.
     {{"Date line", "07:00:35", "07:11:05", 23}}},
    {"ASmallCircleIsEnteredAtAnyFixInside",
     [] { return std::vector{Circle("Kiosk", kHere, 0, 0, 20)}; },
     [] { return InParkOut(); },
     {},
     // x = -20 at 49 s, x = 20 at 651 s.
     {{"Kiosk", "07:00:49", "07:10:51", 21}}},
    {"UnderWayAtTheFirstFixIsClippedAtItsStart",
     [] { return std::vector{Circle("Depot", kHere, 0, 0, 160)}; },
     [] { return Path().Stay(0, 0, 600, 30).Go(1000, 0, 50, 10); },
     {},
     {{"Depot", "07:00:00", "07:10:08", 21, 0, Clipped::kStart}}},
    {"UnderWayAtTheLastFixIsClippedAtItsEndHoweverShort",
     [] { return std::vector{Circle("Depot", kHere, 0, 0, 160)}; },
     [] { return Path().From(-1000, 0).Stay(-1000, 0, 0).Go(0, 0, 50, 10).Stay(0, 0, 30, 30); },
     {},
     {{"Depot", "07:00:42", "07:01:20", 2, 0, Clipped::kEnd}}},
    {"UnderWayAtBothEnds",
     [] { return std::vector{Circle("Depot", kHere, 0, 0, 160)}; },
     [] { return Path().Stay(0, 0, 60, 30); },
     {},
     {{"Depot", "07:00:00", "07:01:00", 3, 0, Clipped::kBoth}}},
};

class VisitCases : public testing::TestWithParam<Case> {};

TEST_P(VisitCases, FindsTheVisits) {
  const Case& c = GetParam();
  AnalysisSettings settings;
  settings.motion = true;
  const std::vector<PlaceInput> inputs = c.places();
  for (const PlaceInput& place : inputs) ASSERT_EQ(PlaceProblem(place), "") << place.name;
  settings.places = std::make_shared<PlaceSet>(inputs);
  settings.visits = c.settings;
  DeviceAnalyser analyser(settings);
  std::vector<Visit> visits;
  const std::vector<GpsRecord> fixes = c.path().Fixes();
  // A day's worth at a time, as the run feeds it: here in slices of 7.
  for (std::size_t i = 0; i < fixes.size(); i += 7) {
    analyser.Add(std::span(fixes).subspan(i, std::min<std::size_t>(7, fixes.size() - i)));
    auto& settled = analyser.Settled();
    visits.insert(visits.end(), settled.visits.begin(), settled.visits.end());
    settled.Clear();
  }
  analyser.Finish();
  auto& settled = analyser.Settled();
  visits.insert(visits.end(), settled.visits.begin(), settled.visits.end());

  ASSERT_EQ(visits.size(), c.visits.size());
  for (std::size_t i = 0; i < visits.size(); ++i) {
    SCOPED_TRACE(i);
    const Visit& got = visits[i];
    const Expected& want = c.visits[i];
    EXPECT_EQ(settings.places->Name(got.place), want.place);
    EXPECT_EQ(Clock(got.arrival), want.arrival);
    EXPECT_EQ(Clock(got.departure), want.departure);
    if (want.fixes >= 0) {
      EXPECT_EQ(got.fixes, want.fixes);
    }
    EXPECT_EQ(got.gaps, want.gaps);
    EXPECT_EQ(got.clipped, want.clipped);
    if (want.stopped >= 0) {
      EXPECT_EQ(got.stoppedSeconds, want.stopped);
    }
  }
  ASSERT_TRUE(analyser.Summary().visits);
  EXPECT_EQ(analyser.Summary().visits->visits, static_cast<std::int64_t>(c.visits.size()));
}

INSTANTIATE_TEST_SUITE_P(Scripted, VisitCases, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
