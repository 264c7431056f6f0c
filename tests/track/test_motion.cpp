// Motion analysis over scripted tracks: each case is a few minutes or hours
// of a vehicle's life written as parking, driving, halts, silences and bad
// fixes, and what the analysis must make of it. Every case also checks that
// its trips and stops tile the track and that its days add up to them.
#include "track/motion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "xlib/xcalendar.h"

namespace {

// Length of one degree along a great circle, about 111.195 km, from the mean earth radius. Put
// divides by it to turn scripted kilometres into degrees, so the distances measured from the fixes
// come back as the kilometres a script asked for.
constexpr double kKmPerDegree = 6371.0088 * 3.14159265358979323846 / 180.0;
constexpr std::int64_t kBaseDay = 18317;  // 2020-02-25, days since 1970

// Turns seconds since 1970 into the packed time of a record. The year has six bits, so times must
// lie in 2000 to 2063; the fixes stamped 1'300'000'000 s ahead fall in 2061 and still fit. Seconds
// before 1970 would give a negative clock and break the fields.
std::uint32_t PackSeconds(std::int64_t seconds) {
  const CivilDate date = CivilFromDays(seconds / 86400);
  const std::int64_t clock = seconds % 86400;
  return static_cast<std::uint32_t>(date.year - 2000) |
         static_cast<std::uint32_t>(date.month) << 6 | static_cast<std::uint32_t>(date.day) << 10 |
         static_cast<std::uint32_t>(clock / 3600) << 15 |
         static_cast<std::uint32_t>(clock / 60 % 60) << 20 |
         static_cast<std::uint32_t>(clock % 60) << 26;
}

// A vehicle's life written step by step: it starts on 2020-02-25 at the
// given time, at 22.5 N 114.0 E with 1000 km on the odometer.
class Script {
 public:
  // The start is a count of seconds since 1970 with no time zone applied, so the hours given here
  // are the hours the expected lines show.
  explicit Script(int hour = 7, int minute = 0)
      : t_(kBaseDay * 86400 + hour * 3600 + minute * 60) {}

  // Fixes every `every` seconds for `seconds`, the first at the current
  // time, wandering up to driftM metres and reporting up to noiseKmh of speed.
  Script& Park(int seconds, int every = 30, double driftM = 0, double noiseKmh = 0) {
    // Offsets in units of driftM, north then east. A diagonal pair lies about 1.4 times driftM
    // from the parking place, and the pattern is fixed so that each run gives the same track.
    static const int kPattern[][2] = {{1, 1}, {-1, 1}, {0, 0}, {1, -1}, {-1, -1}, {1, 0}, {0, -1}};
    // A fix already there at the current time (the end of a drive) starts it.
    const bool startHeld = !fixes_.empty() && fixes_.back().time == PackSeconds(t_);
    // The end is included: Park(600) alone gives 21 fixes, from 0 to 600 s, and 20 when the fix at
    // the current time is already there. Without that test the time would appear twice and the
    // expected fix counts would be off by one.
    for (int at = startHeld ? every : 0, i = 0; at <= seconds; at += every, ++i) {
      const auto& p = kPattern[i % 7];
      // The noise factor runs through 0, 5, 1, 6, 2, 7, 3, 8, 4 eighths, so the speed jumps about
      // between 0 and noiseKmh. It repeats after nine fixes and the drift after seven, so the two
      // don't move in step.
      Put(t_ + at, northKm_ + p[0] * driftM / 1000, p[1] * driftM / 1000,
          noiseKmh * ((i * 5) % 9) / 8, mileage_);
    }
    t_ += seconds;
    return *this;
  }
  // Drives km north in `seconds`, a fix every `every` seconds after the
  // current time; the odometer follows unless odometerFactor says otherwise.
  Script& Drive(double km, int seconds, int every = 30, double odometerFactor = 1) {
    // A whole number of steps is needed for the last fix to fall at the end of the drive: 1200 s
    // at 48 s gives 25. Otherwise the remainder passes without a fix, and a following Park would
    // not find one at its start.
    const int steps = seconds / every;
    const double speed = km / seconds * 3600;
    // Starts at 1 because the preceding step normally left a fix at the current time. A script
    // that opens with Drive therefore has its first fix one interval late and one step along, as
    // in the 29.5 km case below.
    for (int i = 1; i <= steps; ++i) {
      Put(t_ + i * every, northKm_ + km * i / steps, 0, speed,
          mileage_ + km * odometerFactor * i / steps);
    }
    northKm_ += km;
    mileage_ += km * odometerFactor;
    t_ += seconds;
    return *this;
  }
  // Fixes in one place while the odometer gains km, reporting speedKmh.
  Script& Crawl(int seconds, double km, double speedKmh, int every = 30) {
    // Puts a fix at the current time without looking for one already there, so this suits the
    // start of a script. The position stays put while the mileage climbs evenly: 1 km in 600 s is
    // 50 m a fix.
    for (int at = 0; at <= seconds; at += every) {
      Put(t_ + at, northKm_, 0, speedKmh, mileage_ + km * at / seconds);
    }
    mileage_ += km;
    t_ += seconds;
    return *this;
  }
  // No fix for `seconds`, while the vehicle moves km north.
  Script& Silent(int seconds, double km = 0) {
    // The hidden movement shows in the first fix that follows, as a jump in both position and
    // mileage. With km at 0 it is a plain pause.
    t_ += seconds;
    northKm_ += km;
    mileage_ += km;
    return *this;
  }
  // One fix at the current time plus `at`, km north of where the vehicle
  // is, reporting a speed.
  Script& Odd(int at, double km, double speedKmh = 0) {
    // Leaves the clock, place and mileage of the script alone, so later steps go on as if this fix
    // weren't there. It is appended whatever its time: a negative offset puts it behind later
    // fixes unless MoveLastTo puts it in its place.
    Put(t_ + at, northKm_ + km, 0, speedKmh, mileage_);
    return *this;
  }
  // Reported speeds are set apart from the movement: 0.2 km every 10 s is 72 km/h whatever kmh
  // says. The clock, place and mileage are not advanced, so a step added after this one would
  // start over at the same time.
  Script& Speeds(const std::vector<double>& kmh, int every, double kmEach) {
    for (std::size_t i = 0; i < kmh.size(); ++i) {
      Put(t_ + static_cast<int>(i) * every, northKm_ + kmEach * static_cast<double>(i), 0, kmh[i],
          mileage_ + kmEach * static_cast<double>(i));
    }
    return *this;
  }
  Script& OdometerBack(double km) {
    // Fixes already written keep their mileage; the fall shows between the last of them and the
    // next.
    mileage_ -= km;
    return *this;
  }
  // Moves the fix at index i (counted from the end when negative).
  Script& SetPosition(int i, std::int32_t lat, std::int32_t lng) {
    // A negative i wraps when added to the unsigned size, which gives the index counted from the
    // end: -1 is the last fix. The index must exist, as nothing checks it.
    GpsRecord& r = fixes_[i < 0 ? fixes_.size() + i : i];
    r.lat = lat;
    r.lng = lng;
    return *this;
  }
  // Moves the last fix to index i, as a store that keeps rows out of time
  // order would hand it.
  Script& MoveLastTo(int i) {
    // The fix is copied before pop_back, which would leave a reference to it dangling. The index i
    // counts in the list without that fix.
    const GpsRecord r = fixes_.back();
    fixes_.pop_back();
    fixes_.insert(fixes_.begin() + i, r);
    return *this;
  }
  // The fix at index i reports no mileage.
  Script& NoMileage(int i) {
    // Zero is also what a record holds when its blob has no mileage item.
    fixes_[i < 0 ? fixes_.size() + i : i].mileage = 0;
    return *this;
  }
  // Where the vehicle starts, instead of 22.5 N 114.0 E.
  Script& StartAt(double lat, double lng) {
    // Has to come before the first step: Put reads the start when it writes a fix, and fixes
    // already written don't move.
    lat0_ = lat;
    lng0_ = lng;
    return *this;
  }
  // Drops the first n fixes, as a window that starts later would.
  Script& DropFirst(int n) {
    // Needs at least n fixes. The clock and odometer stay as they are, so the remaining fixes keep
    // their times and mileage.
    fixes_.erase(fixes_.begin(), fixes_.begin() + n);
    return *this;
  }
  const std::vector<GpsRecord>& Fixes() const { return fixes_; }

 private:
  // Turns a place in kilometres from the start into a record in stored units, and appends it.
  void Put(std::int64_t seconds, double northKm, double eastKm, double speedKmh, double mileage) {
    GpsRecord r;
    r.time = PackSeconds(seconds);
    const double lat = lat0_ + northKm / kKmPerDegree;
    // A degree of longitude shrinks with the cosine of the latitude, so the same kilometres east
    // take more degrees away from the equator.
    double lng = lng0_ + eastKm / (kKmPerDegree * std::cos(lat * 3.14159265358979 / 180));
    // Wraps eastward crossings, the one kind these scripts make: 10 m east of 179.99995 at 16.8 S
    // is about 180.000044, stored as -179.999956.
    if (lng > 180) lng -= 360;
    r.lat = static_cast<std::int32_t>(std::lround(lat * 1e6));
    r.lng = static_cast<std::int32_t>(std::lround(lng * 1e6));
    // Tenths of km/h in 14 bits, so 60 km/h is 600 and the highest speed that fits is 1638.3.
    r.speed = static_cast<std::uint32_t>(std::lround(speedKmh * 10)) & 0x3FFFu;
    // Mileage is stored in metres: the starting 1000 km is 1'000'000.
    r.mileage = static_cast<std::uint32_t>(std::lround(mileage * 1000));
    fixes_.push_back(r);
  }

  // Seconds since 1970 at which the next step begins. Together with northKm_ and mileage_ it is
  // the state the steps hand on to each other.
  std::int64_t t_;
  double lat0_ = 22.5, lng0_ = 114.0;
  double northKm_ = 0;
  double mileage_ = 1000;
  std::vector<GpsRecord> fixes_;
};

// Gives day and clock without month or year; the day rows carry the full date.
std::string Time(const MotionFix& f) {
  const GpsTimeFields t = UnpackGpsTime(f.time);
  char text[32];
  std::snprintf(text, sizeof text, "%02d %02d:%02d:%02d", t.day, t.hour, t.minute, t.second);
  return text;
}

// Keeps a distance that could not be told, "-", apart from a distance of 0.0.
std::string Km(const std::optional<double>& km) {
  if (!km) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", *km);
  return text;
}

std::string Clip(Clipped c) { return c == Clipped::kNone ? "" : std::string(" ") + ClippedText(c); }

// Spans in time order, then days, then episodes, then the counts.
std::vector<std::string> Render(const MotionResults& r, const MotionSummary& s) {
  // The key is the start second doubled, plus 1 for a trip, so a stop comes before a trip that
  // starts in the same second. The order of the lines is then fixed, whatever order the results
  // keep the two kinds in.
  std::vector<std::pair<std::int64_t, std::string>> spans;
  for (const Stop& stop : r.stops) {
    spans.emplace_back(stop.start.seconds * 2, "stop " + Time(stop.start) + "-" + Time(stop.end) +
                                                   " fixes=" + std::to_string(stop.fixes) +
                                                   Clip(stop.clipped));
  }
  for (const Trip& trip : r.trips) {
    char speed[32];
    std::snprintf(speed, sizeof speed, "%.1f", trip.maxSpeedKmh);
    spans.emplace_back(trip.start.seconds * 2 + 1,
                       "trip " + Time(trip.start) + "-" + Time(trip.end) + " gps=" +
                           Km(trip.distanceGpsKm) + " odo=" + Km(trip.distanceOdometerKm) +
                           " max=" + speed + " fixes=" + std::to_string(trip.fixes) +
                           " gaps=" + std::to_string(trip.gaps) + Clip(trip.clipped));
  }
  std::stable_sort(spans.begin(), spans.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> lines;
  for (auto& span : spans) lines.push_back(span.second);
  for (const DayRow& d : r.days) {
    char text[200];
    std::snprintf(text, sizeof text,
                  "day %04d-%02d-%02d fixes=%lld trips=%lld stops=%lld gps=%s odo=%s driving=%lld "
                  "stopped=%lld",
                  d.year, d.month, d.day, static_cast<long long>(d.fixes),
                  static_cast<long long>(d.trips), static_cast<long long>(d.stops),
                  Km(d.distanceGpsKm).c_str(), Km(d.distanceOdometerKm).c_str(),
                  static_cast<long long>(d.drivingSeconds),
                  static_cast<long long>(d.stoppedSeconds));
    lines.push_back(text);
  }
  for (const SpeedEpisode& e : r.episodes) {
    char speed[32];
    std::snprintf(speed, sizeof speed, "%.1f", e.maxSpeedKmh);
    lines.push_back("over " + Time(e.start) + "-" + Time(e.end) + " max=" + speed);
  }
  // The counts are always written, zeros too, so a case can't gain a spike or a left-out fix
  // unnoticed.
  lines.push_back("left=" + std::to_string(s.leftOut) + " spikes=" + std::to_string(s.spikes) +
                  " decreases=" + std::to_string(s.mileageDecreases) +
                  " disagree=" + std::to_string(s.distanceDisagreement));
  return lines;
}

// What holds for every track: spans tile the time from the first fix used to
// the last, each fix used belongs to one span, the days add up to the spans
// and the summary to both.
void CheckTiling(const MotionResults& r, const MotionSummary& s, std::int64_t usedFixes) {
  // Common shape for stops and trips, so that both can be put in one sequence and checked against
  // each other.
  struct Span {
    std::int64_t start, end, fixes;
    Clipped clipped;
  };
  std::vector<Span> spans;
  for (const Stop& x : r.stops)
    spans.push_back({x.start.seconds, x.end.seconds, x.fixes, x.clipped});
  for (const Trip& x : r.trips)
    spans.push_back({x.start.seconds, x.end.seconds, x.fixes, x.clipped});
  // On equal starts the shorter span goes first. A span of no length must precede the one that
  // starts where it ends, or the neighbour check below would fail on a correct result.
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
    return a.start < b.start || (a.start == b.start && a.end < b.end);
  });
  std::int64_t fixes = 0;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    EXPECT_LE(spans[i].start, spans[i].end);
    if (i > 0) {
      // Neighbours share the instant at which one ends and the next begins, but the fix there is
      // counted once. In the halt case the trip spans 45 fixes and owns 43, as both its end fixes
      // belong to the stops: 21 + 43 + 21 = 85.
      EXPECT_EQ(spans[i].start, spans[i - 1].end) << "span " << i << " leaves a hole or overlaps";
    }
    const bool first = i == 0, last = i + 1 == spans.size();
    // What came before the first fix and after the last is unknown, so the outer spans are clipped
    // on that side, and a lone span on both. Inner spans must not be clipped.
    const Clipped expected = first && last ? Clipped::kBoth
                             : first       ? Clipped::kStart
                             : last        ? Clipped::kEnd
                                           : Clipped::kNone;
    EXPECT_EQ(spans[i].clipped, expected) << "span " << i;
    fixes += spans[i].fixes;
  }
  if (!spans.empty()) {
    EXPECT_EQ(fixes, usedFixes) << "every fix used in exactly one span";
  }

  double gps = 0, odo = 0;
  std::int64_t driving = 0, stopped = 0, trips = 0, stops = 0, dayFixes = 0;
  // Turns false when a day with driving has no odometer distance. The days then can't add up to
  // the summary's odometer distance, and that comparison is left out.
  bool odoAll = true;
  for (const DayRow& d : r.days) {
    gps += d.distanceGpsKm;
    if (d.distanceOdometerKm) odo += *d.distanceOdometerKm;
    if (!d.distanceOdometerKm && d.drivingSeconds > 0) odoAll = false;
    driving += d.drivingSeconds;
    stopped += d.stoppedSeconds;
    trips += d.trips;
    stops += d.stops;
    dayFixes += d.fixes;
  }
  EXPECT_EQ(dayFixes, usedFixes);
  EXPECT_EQ(trips, s.trips);
  EXPECT_EQ(stops, s.stops);
  EXPECT_EQ(trips, static_cast<std::int64_t>(r.trips.size()));
  EXPECT_EQ(stops, static_cast<std::int64_t>(r.stops.size()));
  EXPECT_EQ(driving, s.drivingSeconds);
  EXPECT_EQ(stopped, s.stoppedSeconds);
  // The tolerance is for rounding, since days and summary may add the same legs in a different
  // order.
  EXPECT_NEAR(gps, s.distanceGpsKm, 1e-9);
  if (odoAll && s.distanceOdometerKm) {
    EXPECT_NEAR(odo, *s.distanceOdometerKm, 1e-9);
  }
  std::int64_t spanSeconds = 0;
  for (const Span& x : spans) spanSeconds += x.end - x.start;
  // Halt case: 1320 s driving + 1200 s stopped = 2520 s, the 42 minutes from 07:00 to 07:42.
  EXPECT_EQ(driving + stopped, spanSeconds);
}

TEST(MotionAnalyser, ScriptedTracks) {
  MotionLimits speeding;
  speeding.speedLimitKmh = 80;
  // Copied after the limit is set, so both share 80 km/h. With the minimum of 20 s, the episode
  // from 07:00:10 to 07:00:50 stays at 40 s and the one from 07:02:00 to 07:02:10 goes at 10 s.
  MotionLimits speedingLong = speeding;
  speedingLong.speedMinSeconds = 20;
  // 07:00:00 60, :10 85, :20 90, :30 70, :40 85, :50 70, 07:01:00..07:01:50
  // 70, 07:02:00 95, 07:02:10 80 (at the limit is not above it).
  const std::vector<double> kmh = {60, 85, 90, 70, 85, 70, 70, 70, 70, 70, 70, 70, 95, 80};

  struct Case {
    const char* name;
    // Held by value: the steps return a reference to a temporary Script, which is gone once the
    // table is built. A reference here would dangle.
    Script script;
    MotionLimits limits;
    std::vector<std::string> expected;
  };
  // The midnight case shows how a leg is shared between days. Fixes come every 48 s and 0.8 km,
  // the last before midnight at 23:59:36 after 9.6 km. Half of the next leg, 24 s and 0.4 km,
  // still belongs to the first day, so each day gets 10.0 km and 600 s. Trips and stops are
  // counted on the day they start, so the second day has no trip and the parked day without fixes
  // has no stop, though its 86400 stopped seconds count.
  const Case cases[] = {
      {"parked with drift and speed noise, odometer still: one stop, no trip",
       Script().Park(1800, 30, 40, 8),
       {},
       {"stop 25 07:00:00-25 07:30:00 fixes=61 both",
        "day 2020-02-25 fixes=61 trips=0 stops=1 gps=0.0 odo=0.0 driving=0 stopped=1800",
        "left=0 spikes=0 decreases=0 disagree=0"}},
      {"a two-minute halt at lights stays inside its trip",
       Script().Park(600).Drive(10, 600).Park(120).Drive(10, 600).Silent(30).Park(570),
       {},
       {"stop 25 07:00:00-25 07:10:00 fixes=21 start",
        "trip 25 07:10:00-25 07:32:00 gps=20.0 odo=20.0 max=60.0 fixes=43 gaps=0",
        "stop 25 07:32:00-25 07:42:00 fixes=21 end",
        "day 2020-02-25 fixes=85 trips=1 stops=2 gps=20.0 odo=20.0 driving=1320 stopped=1200",
        "left=0 spikes=0 decreases=0 disagree=0"}},
      {"a parked vehicle silent for six hours stays one stop",
       Script().Park(600, 30, 20).Silent(6 * 3600).Park(600, 30, 20),
       {},
       {"stop 25 07:00:00-25 13:20:00 fixes=42 both",
        "day 2020-02-25 fixes=42 trips=0 stops=1 gps=0.0 odo=0.0 driving=0 stopped=22800",
        "left=0 spikes=0 decreases=0 disagree=0"}},
      {"a gap with 20 km of movement stays one trip with its gap",
       Script().Drive(5, 300).Silent(1800, 20).Drive(5, 300),
       {},
       {"trip 25 07:00:30-25 07:40:00 gps=29.5 odo=29.5 max=60.0 fixes=20 gaps=1 both",
        "day 2020-02-25 fixes=20 trips=1 stops=0 gps=29.5 odo=29.5 driving=2370 stopped=0",
        "left=0 spikes=0 decreases=0 disagree=0"}},
      {"a single 5 km spike while parked changes nothing",
       Script().Park(1800, 30, 20).Odd(-885, 5, 120).MoveLastTo(31),
       {},
       {"stop 25 07:00:00-25 07:30:00 fixes=61 both",
        "day 2020-02-25 fixes=61 trips=0 stops=1 gps=0.0 odo=0.0 driving=0 stopped=1800",
        "left=0 spikes=1 decreases=0 disagree=0"}},
      {"a trip across midnight is one trip and two days that add up to it",
       Script(23, 40).Park(600).Drive(20, 1200, 48).Silent(30).Park(570),
       {},
       {"stop 25 23:40:00-25 23:50:00 fixes=21 start",
        "trip 25 23:50:00-26 00:10:00 gps=20.0 odo=20.0 max=60.0 fixes=24 gaps=0",
        "stop 26 00:10:00-26 00:20:00 fixes=21 end",
        "day 2020-02-25 fixes=33 trips=1 stops=1 gps=10.0 odo=10.0 driving=600 stopped=600",
        "day 2020-02-26 fixes=33 trips=0 stops=1 gps=10.0 odo=10.0 driving=600 stopped=600",
        "left=0 spikes=0 decreases=0 disagree=0"}},
      {"a window that starts mid-trip marks the trip clipped at its start",
       Script().Park(600).Drive(10, 600).Silent(30).Park(570).DropFirst(21),
       {},
       {"trip 25 07:10:30-25 07:20:00 gps=9.5 odo=9.5 max=60.0 fixes=19 gaps=0 start",
        "stop 25 07:20:00-25 07:30:00 fixes=21 end",
        "day 2020-02-25 fixes=40 trips=1 stops=1 gps=9.5 odo=9.5 driving=570 stopped=600",
        "left=0 spikes=0 decreases=0 disagree=0"}},
      {"the mileage going back empties the trip's odometer distance and is counted",
       Script().Park(600).Drive(5, 300).OdometerBack(3).Drive(5, 300).Silent(30).Park(570),
       {},
       {"stop 25 07:00:00-25 07:10:00 fixes=21 start",
        "trip 25 07:10:00-25 07:20:00 gps=10.0 odo=- max=60.0 fixes=19 gaps=0",
        "stop 25 07:20:00-25 07:30:00 fixes=21 end",
        "day 2020-02-25 fixes=61 trips=1 stops=2 gps=10.0 odo=- driving=600 stopped=1200",
        "left=0 spikes=0 decreases=1 disagree=0"}},
      {"a 450 m shuffle between two stops joins them",
       Script().Park(600).Drive(0.45, 120).Silent(30).Park(570),
       {},
       {"stop 25 07:00:00-25 07:22:00 fixes=45 both",
        "day 2020-02-25 fixes=45 trips=0 stops=1 gps=0.0 odo=0.0 driving=0 stopped=1320",
        "left=0 spikes=0 decreases=0 disagree=0"}},
      {"a 1 km move of two minutes between two stops is a trip",
       Script().Park(600).Drive(1, 120).Silent(30).Park(570),
       {},
       {"stop 25 07:00:00-25 07:10:00 fixes=21 start",
        "trip 25 07:10:00-25 07:12:00 gps=1.0 odo=1.0 max=30.0 fixes=3 gaps=0",
        "stop 25 07:12:00-25 07:22:00 fixes=21 end",
        "day 2020-02-25 fixes=45 trips=1 stops=2 gps=1.0 odo=1.0 driving=120 stopped=1200",
        "left=0 spikes=0 decreases=0 disagree=0"}},
      {"the odometer rising in one place is no stop",
       Script().Crawl(600, 1, 6),
       {},
       {"trip 25 07:00:00-25 07:10:00 gps=0.0 odo=1.0 max=6.0 fixes=21 gaps=0 both",
        "day 2020-02-25 fixes=21 trips=1 stops=0 gps=0.0 odo=1.0 driving=600 stopped=0",
        "left=0 spikes=0 decreases=0 disagree=0"}},
      {"an odometer running at twice the GPS distance disagrees",
       Script().Park(600).Drive(10, 600, 30, 2).Silent(30).Park(570),
       {},
       {"stop 25 07:00:00-25 07:10:00 fixes=21 start",
        "trip 25 07:10:00-25 07:20:00 gps=10.0 odo=20.0 max=60.0 fixes=19 gaps=0",
        "stop 25 07:20:00-25 07:30:00 fixes=21 end",
        "day 2020-02-25 fixes=61 trips=1 stops=2 gps=10.0 odo=20.0 driving=600 stopped=1200",
        "left=0 spikes=0 decreases=0 disagree=1"}},
      {"speeding runs less than 30 s apart are one episode",
       Script().Speeds(kmh, 10, 0.2),
       speeding,
       {"trip 25 07:00:00-25 07:02:10 gps=2.6 odo=2.6 max=95.0 fixes=14 gaps=0 both",
        "day 2020-02-25 fixes=14 trips=1 stops=0 gps=2.6 odo=2.6 driving=130 stopped=0",
        "over 25 07:00:10-25 07:00:50 max=90.0", "over 25 07:02:00-25 07:02:10 max=95.0",
        "left=0 spikes=0 decreases=0 disagree=0"}},
      {"episodes shorter than the minimum are dropped",
       Script().Speeds(kmh, 10, 0.2),
       speedingLong,
       {"trip 25 07:00:00-25 07:02:10 gps=2.6 odo=2.6 max=95.0 fixes=14 gaps=0 both",
        "day 2020-02-25 fixes=14 trips=1 stops=0 gps=2.6 odo=2.6 driving=130 stopped=0",
        "over 25 07:00:10-25 07:00:50 max=90.0", "left=0 spikes=0 decreases=0 disagree=0"}},
      {"fixes the checks flag and fixes out of time order are left out",
       Script()
           .Park(900, 30, 20)
           .Odd(-450, 0)
           .Odd(15, 0)
           .SetPosition(-1, 0, 0)
           .Silent(30)
           .Park(870, 30, 20),
       {},
       {"stop 25 07:00:00-25 07:30:00 fixes=61 both",
        "day 2020-02-25 fixes=61 trips=0 stops=1 gps=0.0 odo=0.0 driving=0 stopped=1800",
        "left=2 spikes=0 decreases=0 disagree=0"}},
      {"a fix stamped decades ahead is left out and the track goes on after it",
       Script().Park(600).Drive(10, 600).Silent(30).Park(570).Odd(1'300'000'000, 0).MoveLastTo(30),
       {},
       {"stop 25 07:00:00-25 07:10:00 fixes=21 start",
        "trip 25 07:10:00-25 07:20:00 gps=10.0 odo=10.0 max=60.0 fixes=19 gaps=0",
        "stop 25 07:20:00-25 07:30:00 fixes=21 end",
        "day 2020-02-25 fixes=61 trips=1 stops=2 gps=10.0 odo=10.0 driving=600 stopped=1200",
        "left=1 spikes=0 decreases=0 disagree=0"}},
      {"so is the first fix of a track stamped decades ahead",
       Script().Park(600).Drive(10, 600).Silent(30).Park(570).Odd(1'300'000'000, 0).MoveLastTo(0),
       {},
       {"stop 25 07:00:00-25 07:10:00 fixes=21 start",
        "trip 25 07:10:00-25 07:20:00 gps=10.0 odo=10.0 max=60.0 fixes=19 gaps=0",
        "stop 25 07:20:00-25 07:30:00 fixes=21 end",
        "day 2020-02-25 fixes=61 trips=1 stops=2 gps=10.0 odo=10.0 driving=600 stopped=1200",
        "left=1 spikes=0 decreases=0 disagree=0"}},
      {"a fix without mileage in a trip keeps the trip's odometer distance",
       Script().Park(600).Drive(10, 600).Silent(30).Park(570).NoMileage(30),
       {},
       {"stop 25 07:00:00-25 07:10:00 fixes=21 start",
        "trip 25 07:10:00-25 07:20:00 gps=10.0 odo=10.0 max=60.0 fixes=19 gaps=0",
        "stop 25 07:20:00-25 07:30:00 fixes=21 end",
        "day 2020-02-25 fixes=61 trips=1 stops=2 gps=10.0 odo=10.0 driving=600 stopped=1200",
        "left=0 spikes=0 decreases=0 disagree=0"}},
      {"a parked day without fixes drove 0 km by the odometer, as parked days with fixes",
       Script(22, 0).Park(600, 30, 20).Silent(30 * 3600).Park(600, 30, 20),
       {},
       {"stop 25 22:00:00-27 04:20:00 fixes=42 both",
        "day 2020-02-25 fixes=21 trips=0 stops=1 gps=0.0 odo=0.0 driving=0 stopped=7200",
        "day 2020-02-26 fixes=0 trips=0 stops=0 gps=0.0 odo=0.0 driving=0 stopped=86400",
        "day 2020-02-27 fixes=21 trips=0 stops=0 gps=0.0 odo=0.0 driving=0 stopped=15600",
        "left=0 spikes=0 decreases=0 disagree=0"}},
      {"parked on the antimeridian with drift across it is one stop",
       Script().StartAt(-16.8, 179.99995).Park(7200, 30, 10),
       {},
       {"stop 25 07:00:00-25 09:00:00 fixes=241 both",
        "day 2020-02-25 fixes=241 trips=0 stops=1 gps=0.0 odo=0.0 driving=0 stopped=7200",
        "left=0 spikes=0 decreases=0 disagree=0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<GpsRecord>& fixes = c.script.Fixes();
    MotionAnalyser analyser(c.limits);
    // Fixes go in as the script lists them, not sorted, because some cases are about rows out of
    // time order.
    for (const GpsRecord& fix : fixes) analyser.Add(fix);
    // Results are read after Finish, once the analyser has been told that no more fixes follow.
    analyser.Finish();
    EXPECT_EQ(Render(analyser.Results(), analyser.Summary()), c.expected);
    const MotionSummary& s = analyser.Summary();
    // The fixes used are those not set aside. In the case with flagged fixes 63 go in and 2 are
    // left out; in the spike case 62 go in and 1 is a spike; both leave 61.
    CheckTiling(analyser.Results(), s,
                static_cast<std::int64_t>(fixes.size()) - s.leftOut - s.spikes);
  }
}

TEST(MotionAnalyser, AStopOnTheAntimeridianLiesOnIt) {
  const Script script = Script().StartAt(-16.8, 179.99995).Park(7200, 30, 10);
  MotionAnalyser analyser;
  for (const GpsRecord& fix : script.Fixes()) analyser.Add(fix);
  analyser.Finish();
  // Stops the test here if the drift split the stop, since the next line needs an element to read.
  ASSERT_EQ(analyser.Results().stops.size(), 1u);
  const Stop& stop = analyser.Results().stops[0];
  // Within a few metres of 180°, on either side: not at 0° as the mean of
  // the raw longitudes would have it.
  EXPECT_GT(std::abs(stop.lng), 179'999'800) << stop.lng;
  // The tolerance of 200 microdegrees is about 22 m, wider than the 10 m drift.
  EXPECT_NEAR(stop.lat, -16'800'000, 200);
}

// A stop under way when the window starts is clipped at its start, but
// where it ends, and the trip after it, are the same in any window that
// holds them: here a window with an hour of drift before the last half
// hour of parking, and one that starts in that half hour. The vehicle
// creeps away at 6 km/h, 50 m a fix, before it drives off.
TEST(MotionAnalyser, WhereAStopEndsDoesNotDependOnTheWindow) {
  // Fixes 0 to 120 are the drifting hour, up to 08:00, and 121 to 180 the still half hour, up to
  // 08:30. The result is stored by value because the steps return a reference to a temporary.
  const Script whole =
      Script().Park(3600, 30, 40).Park(1800).Drive(0.4, 240).Drive(10, 600).Silent(30).Park(570);
  // Dropping 130 fixes makes the window start at 08:05, five minutes into the still parking.
  for (int dropped : {0, 130}) {
    SCOPED_TRACE(dropped);
    // DropFirst changes the script it is called on, so each round cuts its own copy.
    Script window = whole;
    window.DropFirst(dropped);
    MotionAnalyser analyser;
    for (const GpsRecord& fix : window.Fixes()) analyser.Add(fix);
    analyser.Finish();
    const std::vector<std::string> lines = Render(analyser.Results(), analyser.Summary());
    ASSERT_GE(lines.size(), 3u);
    // The trip starts at the second creeping fix, 100 m out, so it covers 10.4 - 0.1 = 10.3 km.
    // The first line isn't compared, as the opening stop starts at 07:00 in one window and 08:05
    // in the other.
    EXPECT_EQ(lines[1], "trip 25 08:31:00-25 08:44:00 gps=10.3 odo=10.3 max=60.0 fixes=25 gaps=0");
    EXPECT_EQ(lines[2], "stop 25 08:44:00-25 08:54:00 fixes=21 end");
  }
}

}  // namespace
