// Fuel analysis of one device's track: refuels and drains, and the level
// function that gives any span's consumption. Pure code, fed the clean
// fixes (as a MotionFixListener) and the stops the motion analysis
// settles, in time order.
//
// A standing vehicle burns nothing worth counting, so within a stop the
// level is a run of plateaus joined by the events: each plateau's level is
// the median of its readings, an event's amount the difference of the
// plateaus on either side. While moving the level is taken to fall
// steadily from the plateau before to the plateau after; sloshing readings
// never start an event. Everything is decided once the stop has ended, so
// the level has settled on both sides of each event.
//
// Memory is bounded by the standing readings since the last stop ended, a
// settle time's worth of moving ones (all of a trip's with drainMoving),
// and the level points not yet forgotten by the caller.
#pragma once

#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <vector>

#include "track/motion.h"

struct FuelLimits {
  // Units of the device (hundredths as stored, so litres mostly). None:
  // 5 % of the highest level the device showed, at least 5.
  std::optional<double> refuelMin;
  std::optional<double> drainMin;
  // Readings that jump and come back within this time are a spike; the
  // running median spans it.
  std::int64_t settleSeconds = 180;
  // Drains while driving too: a fall faster than drainRate (units per
  // 100 km; none: 4 times the device's median consumption so far) held
  // for the settle time.
  bool drainMoving = false;
  std::optional<double> drainRate;
};

enum class FuelKind { kRefuel, kDrain };
// "refuel", "drain".
const char* FuelKindText(FuelKind kind);

struct FuelEvent {
  std::int64_t number = 0;  // 1, 2, ... per device
  FuelKind kind = FuelKind::kRefuel;
  // The last reading at the level before and the first at the level after.
  std::uint32_t startTime = 0, endTime = 0;  // packed
  std::int64_t startSeconds = 0, endSeconds = 0;
  double levelBefore = 0, levelAfter = 0;  // device units
  std::int32_t lat = 0, lng = 0;           // where the vehicle stood
  double Amount() const {
    return levelAfter > levelBefore ? levelAfter - levelBefore : levelBefore - levelAfter;
  }
};

// The fuel figures of a span (a trip or a day).
struct SpanFuel {
  std::optional<double> used;            // none: the device has no fuel sensor
  std::optional<double> per100Km;        // none also under 1 km
  bool negative = false;                 // came out below zero (noise): used is 0
  std::int64_t refuels = 0, drains = 0;  // ending in the span
  double refuelled = 0, drained = 0;
};

struct FuelSummary {
  bool sensor = false;
  SpanFuel range;                  // over the whole track
  std::int64_t negativeSpans = 0;  // trips and days reported 0
};

class FuelAnalyser : public MotionFixListener {
 public:
  explicit FuelAnalyser(const FuelLimits& limits = {}) : limits_(limits) {}

  void OnFix(const MotionFix& fix) override;
  // The next stop the motion analysis settled.
  void AddStop(const Stop& stop);
  // Works out the stops added so far.
  void Process();
  // The track has ended: everything is settled.
  void Finish();

  // Whether the level ever changed: a device whose level is always 0 or
  // constant has no sensor (known for sure once finished).
  bool Sensor() const { return sensorSeen_; }
  // The level is settled before this time (seconds).
  std::int64_t SettledUntil() const { return settledUntil_; }
  // The figures of [from, to) in seconds, the distance for the rate; only
  // for spans before SettledUntil and not forgotten.
  SpanFuel Span(std::int64_t from, std::int64_t to, double distanceKm) const;
  // Level points and events before this time are no longer asked for.
  void Forget(std::int64_t before);

  // Events settled since the caller last cleared them.
  std::vector<FuelEvent>& Events() { return newEvents_; }
  // Over the whole track once finished.
  SpanFuel Range(double distanceKm) const;
  const FuelLimits& Limits() const { return limits_; }
  // Readings held, waiting for the stop they may belong to.
  std::size_t Held() const { return readings_.size(); }

 private:
  struct Reading {
    std::int64_t seconds = 0;
    std::uint32_t time = 0;
    double level = 0;
    bool moving = false;  // a speed reported
    std::int32_t lat = 0, lng = 0;
  };
  // The level function: linear between points, a step at an event's end
  // (left is the value just before the point, right at and after it).
  struct Point {
    std::int64_t seconds = 0;
    double left = 0, right = 0;
  };
  struct Plateau {
    std::size_t first = 0, last = 0;  // readings, inclusive
    double level = 0;
  };
  struct Transition {
    std::size_t start = 0, end = 0;  // last reading before, first after
  };

  void AnalyseStop(const Stop& stop);
  void AnalyseTrip(std::size_t count);
  void MovingDrain(const Reading& start, const Reading& end, double before, double fall);
  static std::vector<Transition> FindTransitions(const std::vector<double>& smooth, double least);
  static std::vector<Plateau> Plateaus(const std::vector<Reading>& r,
                                       const std::vector<Transition>& t);
  static double LevelOf(const std::vector<Reading>& r, std::size_t first, std::size_t last);
  void Settle(const std::vector<Reading>& r, std::vector<Transition>& t) const;
  std::vector<Reading> WithoutSpikes(const std::vector<Reading>& r, double jump) const;
  std::vector<double> Smoothed(const std::vector<Reading>& r) const;
  void LearnNoise(const std::vector<Reading>& r, const std::vector<double>& smooth);
  void ChangeOnArrival(const std::vector<double>& lead, const Reading& leadLast,
                       std::vector<Reading>& r, std::vector<Transition>& t) const;
  void Emit(const Stop& stop, const std::vector<Reading>& r, const std::vector<Transition>& t);
  double Threshold(const std::optional<double>& asked) const;
  double MedianOver(std::size_t first, std::size_t last, bool fromStart) const;
  void AddPoint(std::int64_t seconds, double left, double right);
  double LevelBefore(std::int64_t seconds) const;

  FuelLimits limits_;
  std::deque<Reading> readings_;  // since the last stop ended
  // Where the run of moving readings at the end of readings_ starts.
  std::optional<std::size_t> movingRun_;
  bool stopSeen_ = false;
  std::deque<Stop> stops_;  // added, not yet worked out
  std::deque<Point> points_;
  std::deque<FuelEvent> events_;  // kept for the spans' sums
  std::vector<FuelEvent> newEvents_;
  std::optional<double> firstNonZero_;
  bool sensorSeen_ = false;
  bool finished_ = false;
  double highest_ = 0;  // of the smoothed levels so far
  double noise_ = 0;    // the sensor's, standing
  std::deque<double> noises_;
  std::deque<double> rates_;  // units per 100 km of the last trips
  double lastStopLevel_ = 0;
  double tripKm_ = 0, tripDrained_ = 0;  // of the trip before the stop
  bool afterStop_ = false;
  std::int64_t settledUntil_ = std::numeric_limits<std::int64_t>::min();
  std::int64_t nextNumber_ = 1;
  // The whole track's tally, whatever has been forgotten.
  std::optional<double> firstLevel_;
  double lastLevel_ = 0;
  SpanFuel tally_;
};
