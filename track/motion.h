// Motion analysis of one device's track: trips, stops, a row per calendar
// day and speeding episodes, worked out as the fixes stream past. Pure code:
// the caller feeds fixes in track order and takes the results as they are
// settled.
//
// Memory is bounded per device, whatever the length of the track: the
// analyser keeps the few fixes it holds back (spikeMaxFixes + 1), the
// candidate stop it is testing and the last stop time's worth of fixes of
// the stop under way (where the vehicle stands now), the last stop it has
// found (its first and last fix and position sums besides), the day rows
// not yet settled, and one open speeding episode.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "track/geo.h"
#include "track/gpsrecord.h"
#include "track/trackchecks.h"

// The thresholds of the analysis; the defaults are those a user gets.
struct MotionLimits {
  double stopRadiusM = 100;        // every fix of a stop stays this close to its centre
  std::int64_t stopSeconds = 300;  // a stop lasts at least this long
  std::int64_t gapSeconds = kDefaultGapSeconds;  // fixes further apart: no data
  double maxSpeedKmh = 300;                      // a fix this fast to both neighbours is a spike
  // Speeding episodes: none when 0. Episodes shorter than speedMinSeconds are
  // dropped.
  double speedLimitKmh = 0;
  std::int64_t speedMinSeconds = 0;
  // Fixed by the definitions, kept here so every threshold is in one place.
  double stopMileageKm = 0.2;            // a stop's mileage gains at most this
  double jitterKm = 0.5;                 // a shorter span between stops, also shorter
                                         // than stopSeconds, joins them
  std::int64_t episodeJoinSeconds = 30;  // speeding runs closer than this are one
  double disagreementShare = 0.15;       // the two distances of a trip disagree when
  double disagreementKm = 1.0;           // they differ by more than both of these
  // A fix moved, and belongs to a trip, when it reports this speed, when
  // the odometer gained this much since the fix before, or when it lies
  // further than stopRadiusM from that fix at this speed. Parked drift
  // reports a few km/h at most and leaves the odometer still; these hold
  // at fixes every 10 to 60 s.
  double movingSpeedKmh = 10;
  double movingMileageKm = 0.05;
  // A shorter leg to a fix that did not move is the position's noise, not
  // distance driven.
  double standingNoiseKm = 0.02;
  // A fix that moved after a silence (a leg more than twice as long as the
  // one before), over which the vehicle made less way than this and than
  // movingSpeedKmh would have: the vehicle stood through the silence, so
  // the stop goes on to that fix and the trip starts at it.
  double wakeKm = 1.0;
  // A spike lies at least this far from both its neighbours, and at least
  // spikeShare times as far from them as they lie from each other.
  double spikeMinKm = 0.1;
  double spikeShare = 3;
  int spikeMaxFixes = 3;  // a cluster of up to this many fixes in a row
};

// A span that may reach past the window: under way at the first fix, still
// under way at the last, or both.
enum class Clipped { kNone, kStart, kEnd, kBoth };
// "", "start", "end", "both".
const char* ClippedText(Clipped clipped);

// A fix as the analysis uses it.
struct MotionFix {
  std::uint32_t time = 0;  // packed, as stored
  std::int64_t seconds = 0;
  std::int32_t lat = 0, lng = 0;  // millionths of a degree
  std::uint32_t mileage = 0;      // thousandths of a km; 0: not reported
  std::uint32_t speed = 0;        // tenths of km/h, as reported
  std::uint32_t fuel = 0;         // hundredths of the device's unit, as reported
};

// Told of every fix the analysis uses, in time order, once the cleaning has
// passed it: the fixes later analyses (places, fuel) work from, so that each
// sees the same clean track.
class MotionFixListener {
 public:
  virtual ~MotionFixListener() = default;
  virtual void OnFix(const MotionFix& fix) = 0;
};

struct Trip {
  MotionFix start, end;
  double distanceGpsKm = 0;
  std::optional<double> distanceOdometerKm;  // none: no mileage, or it went back
  double maxSpeedKmh = 0;                    // of the reported speeds
  std::int64_t fixes = 0;                    // fixes of the span that belong to no stop
  std::int64_t gaps = 0;                     // pairs of its fixes further apart than the gap rule
  Clipped clipped = Clipped::kNone;

  std::int64_t DurationSeconds() const { return end.seconds - start.seconds; }
  double AvgSpeedKmh() const;  // the GPS distance over the duration; 0 for no duration
};

struct Stop {
  MotionFix start, end;
  std::int32_t lat = 0, lng = 0;  // the mean of its fixes
  std::int64_t fixes = 0;
  Clipped clipped = Clipped::kNone;

  std::int64_t DurationSeconds() const { return end.seconds - start.seconds; }
};

// One stored calendar day of a device. Spans across midnight count in each
// day for the part that lies in it; a trip or stop is counted in the day it
// starts. A day that a span covers without a fix (a parked vehicle that did
// not report) gets a row too, with no fixes, so the days add up to the spans.
struct DayRow {
  int year = 0, month = 0, day = 0;
  std::optional<std::uint32_t> firstFix, lastFix;  // packed times
  std::int64_t fixes = 0;
  std::int64_t trips = 0, stops = 0;
  double distanceGpsKm = 0;                  // of the trips' parts in the day
  std::optional<double> distanceOdometerKm;  // likewise; none when a part has none
  std::int64_t drivingSeconds = 0;
  std::int64_t stoppedSeconds = 0;
  bool anyMileage = false;  // a fix of the day reports mileage
  double maxSpeedKmh = 0;
  double AvgMovingSpeedKmh() const;
};

struct SpeedEpisode {
  MotionFix start, end;  // first fix above the limit, first at or below it after
  double maxSpeedKmh = 0;
  double distanceGpsKm = 0;
  std::int64_t DurationSeconds() const { return end.seconds - start.seconds; }
  double AvgSpeedKmh() const;  // the distance over the duration
};

// The device's totals over its settled spans.
struct MotionSummary {
  std::int64_t trips = 0, stops = 0;
  double distanceGpsKm = 0;
  std::optional<double> distanceOdometerKm;  // none when a trip has none
  std::int64_t drivingSeconds = 0, stoppedSeconds = 0;
  double maxSpeedKmh = 0;
  std::int64_t overspeedEpisodes = 0;
  std::int64_t distanceDisagreement = 0;  // trips whose two distances disagree
  // Fixes the analysis left out: flagged by the checks (no calendar time,
  // zero position, out of range), not after the last fix used, or shown by
  // the fixes after them to lie far ahead in time; and, apart, spikes.
  std::int64_t leftOut = 0;
  std::int64_t spikes = 0;
  std::int64_t mileageDecreases = 0;  // between consecutive fixes it used
};

// Results settled so far, in time order; the caller takes them as it likes.
struct MotionResults {
  std::vector<Trip> trips;
  std::vector<Stop> stops;
  std::vector<DayRow> days;
  std::vector<SpeedEpisode> episodes;
  void Clear();
};

class MotionAnalyser {
 public:
  explicit MotionAnalyser(const MotionLimits& limits = {}) : limits_(limits) {}

  // Feeds the next fix in track order. Left out (counted): a fix the checks
  // flag for its position or time, one not after the last fix used, and a
  // fix the few after it show to be out of order (a lone wrong time far
  // ahead of the track is left out without moving the analysis' clock).
  void Add(const GpsRecord& record);
  // The track has ended: settles everything still open; the last span is
  // marked as clipped at its end.
  void Finish();

  MotionResults& Results() { return results_; }
  const MotionSummary& Summary() const { return summary_; }
  const MotionLimits& Limits() const { return limits_; }
  // Null: nobody listens. The listener must outlive the analyser's use.
  void SetFixListener(MotionFixListener* listener) { listener_ = listener; }
  // The earliest start a stop not yet in the results could have: every stop
  // that starts before it has been settled. None when no stop is open.
  std::optional<std::int64_t> OpenStopsFrom() const;

 private:
  // A used fix and the running sums at it, so that any span's distance,
  // mileage decreases and gaps are differences of two points.
  struct Point {
    MotionFix fix;
    double cosLat = 1;  // of its latitude, for the legs on either side
    double cumKm = 0;
    std::uint32_t mileage = 0;  // the last mileage reported at or before it; 0: none yet
    bool moved = false;         // since the fix before: see MotionLimits::movingSpeedKmh
    double legKm = 0;           // from the fix before
    std::int64_t legSeconds = 0;
    bool afterSilence = false;  // the leg is more than twice as long as the one before
    std::int64_t decreases = 0;
    std::int64_t gaps = 0;
  };
  // Longitudes are kept as steps from a reference one, the short way round,
  // so that a place on the antimeridian is as narrow as anywhere else.
  struct Box {
    std::int32_t minLat = 0, maxLat = 0, refLng = 0;
    std::int64_t minLng = 0, maxLng = 0;
    void Start(const MotionFix& f);
    void Grow(const MotionFix& f);
  };
  struct PlaceSum {
    std::int32_t refLng = 0;
    double lat = 0, lng = 0;  // sums; longitudes as steps from refLng
    std::int64_t fixes = 0;
    void Add(const MotionFix& f);
    void Remove(const MotionFix& f);
    void Join(const PlaceSum& other);
    std::int32_t MeanLat() const;
    std::int32_t MeanLng() const;
  };
  struct StopState {
    Point first, last;
    // Its fixes of the last stopSeconds up to its last fix: where the
    // vehicle stands now, the place a next fix is judged against. A stop
    // that began before the window is then ended where it would be in any
    // window.
    std::deque<Point> recent;
    PlaceSum recentSum;
    PlaceSum all;
  };
  struct TripState {
    Point start;
    std::int64_t fixes = 0;
    std::int64_t moved = 0;  // of its fixes, those that moved
    double maxSpeedKmh = 0;
    PlaceSum place;  // of its fixes, for a jitter span joining stops
  };
  struct DayState {
    double startKm = 0;       // running distance at 00:00:00, interpolated
    double startMileage = 0;  // km, interpolated
    DayRow row;
    bool odometerMissing = false;
    bool parkedWithMileage = false;  // a stop with mileage covers part of it
  };

  void Use(const MotionFix& fix);
  void NoteDays(const Point& before, const Point& after);
  void Detect(const Point& point);
  void Clean(bool finishing);
  int SpikeAhead() const;
  bool IsSpike(std::size_t count) const;
  bool Moved(const Point& point, double legKm) const;
  bool WokeUp(const Point& point) const;
  void EndStop();
  bool StoodStill(const StopState& next) const;
  bool Fits(const Box& box, std::uint32_t boxMileage, const Point& point) const;
  bool StaysInStop(const StopState& stop, const Point& point) const;
  void GrowStop(StopState& stop, const Point& point) const;
  void ConfirmStop();
  void EmitStop(const StopState& stop, bool last);
  void EmitTrip(const Point& end, bool last);
  void TripFix(const Point& point);
  DayState& DayFor(std::int64_t day);
  void SpreadOverDays(const Point& from, const Point& to, bool trip, bool odometer);
  void SettleDays(std::int64_t untilSeconds);
  void Speeding(const Point& point);
  void EndEpisode();
  Clipped Mark(bool last);

  MotionLimits limits_;
  MotionFixListener* listener_ = nullptr;
  MotionResults results_;
  MotionSummary summary_;

  // Cleaning: the last fix used and those held back until the fixes after
  // them show whether they are in time order and whether they are spikes.
  geo::FixClassifier classifier_;
  std::deque<MotionFix> held_;
  std::optional<Point> last_;
  double cumKm_ = 0;
  std::int64_t decreases_ = 0, gaps_ = 0;

  // Detection: the candidate stop (shorter than stopSeconds so far), or the
  // stop under way; the last stop found, kept until the span after it is
  // known not to be jitter; the trip under way.
  std::deque<Point> candidate_;
  Box candidateBox_;
  std::optional<StopState> stop_;
  std::optional<StopState> found_;
  TripState trip_;
  bool tripOpen_ = false;
  bool emittedAny_ = false;

  // Days not yet settled, by days since 1970.
  std::map<std::int64_t, DayState> days_;
  // The day most fixes go to: the last one asked for. A copy or a move of
  // the analyser starts without it, its map holding other nodes.
  struct LastDay {
    LastDay() = default;
    LastDay(const LastDay&) {}
    LastDay& operator=(const LastDay&) {
      state = nullptr;
      return *this;
    }
    std::int64_t day = 0;
    DayState* state = nullptr;
  };
  LastDay lastDay_;

  // Speeding: the episode under way (its run still above the limit) or
  // ended but open to a run that starts soon enough.
  struct Episode {
    Point start, end;
    double maxSpeedKmh = 0;
    bool inRun = false;
  };
  std::optional<Episode> episode_;
  double odometerSum_ = 0;
  bool odometerAll_ = true;
};
