// The analyses of one device's track, as the run asks for them: the motion
// analysis (trips, stops, days, speeding) and whatever analysis works from
// its clean fixes. Pure code, like each analysis: the run feeds a device's
// records day by day, takes the rows settled so far after each day, and
// the device's summary once its track has ended. Writers of any kind (the
// CSV files, the map files, the report, the dialog) take these values; none
// of them owns an analysis.
//
// A new analysis adds its settings to AnalysisSettings, its rows to
// DeviceResults, its totals to DeviceSummary, and is fed by DeviceAnalyser
// (as a MotionFixListener where it needs the clean fixes).
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <span>

#include "track/fuel.h"
#include "track/gpsrecord.h"
#include "track/motion.h"

// What the run asks of the analyses of every device.
struct AnalysisSettings {
  // The motion analysis runs when any analysis does (the others work from
  // its cleaning); these are its thresholds.
  bool motion = false;
  MotionLimits limits;
  // Refuels, drains and consumption per trip and day.
  bool fuel = false;
  FuelLimits fuelLimits;

  bool Any() const { return motion || fuel; }
};

// Rows the analyses of one device settled since the run last took them, in
// time order within each kind.
struct DeviceResults {
  MotionResults motion;
  std::vector<FuelEvent> fuel;
  // With fuel asked: the figures of each trip and day, one per row of
  // motion.trips and motion.days, in the same order.
  std::vector<SpanFuel> tripFuel, dayFuel;

  bool Empty() const;
  void Clear();
};

// What the analyses found over a device's whole track.
struct DeviceSummary {
  MotionSummary motion;
  std::optional<FuelSummary> fuel;  // when asked
};

class DeviceAnalyser {
 public:
  explicit DeviceAnalyser(const AnalysisSettings& settings);
  ~DeviceAnalyser();
  DeviceAnalyser(const DeviceAnalyser&) = delete;
  DeviceAnalyser& operator=(const DeviceAnalyser&) = delete;

  // The next records of the track, in track order.
  void Add(std::span<const GpsRecord> records);
  // The track has ended: settles everything still open.
  void Finish();
  bool Finished() const { return finished_; }

  // The rows settled since the last Clear; the caller clears them once it
  // has taken them, so memory stays bounded by what one day settles.
  DeviceResults& Settled();
  // The totals over the spans settled so far (all of them once finished).
  DeviceSummary Summary() const;

 private:
  void Pump();
  void ReleaseHeld();
  SpanFuel TripFuel(const Trip& trip);
  SpanFuel DayFuel(const DayRow& day);

  MotionAnalyser motion_;
  std::unique_ptr<FuelAnalyser> fuel_;
  // Trips and days waiting for the fuel level to settle past their end.
  std::deque<Trip> heldTrips_;
  std::deque<DayRow> heldDays_;
  std::optional<std::int64_t> releasedTrip_, releasedDay_;  // ends of the last released
  std::int64_t negativeSpans_ = 0;
  DeviceResults settled_;
  bool finished_ = false;
};
