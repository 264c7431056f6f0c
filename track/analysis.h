// The analyses of one device's track, as the run asks for them: the motion
// analysis (trips, stops, days, speeding) and the analyses that work from
// its clean fixes (visits to places, fuel). Pure code, like each analysis:
// the run feeds a device's records day by day, takes the rows settled so
// far after each day, and the device's summary once its track has ended.
// Writers of any kind (the CSV files, the map files, the report, the
// workbook) take these values; none of them owns an analysis.
//
// A new analysis adds its settings to AnalysisSettings, its rows to
// DeviceResults, its totals to DeviceSummary, and is fed by DeviceAnalyser
// (as a MotionFixListener where it needs the clean fixes).
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "track/fuel.h"
#include "track/gpsrecord.h"
#include "track/motion.h"
#include "track/places.h"
#include "track/visits.h"

// What the run asks of the analyses of every device.
struct AnalysisSettings {
  // The motion analysis runs when any analysis does (the others work from
  // its cleaning); these are its thresholds.
  bool motion = false;
  MotionLimits limits;
  // Refuels, drains and consumption per trip and day.
  bool fuel = false;
  FuelLimits fuelLimits;
  // Visits to these places (none: no visits); their gap rule is the
  // limits' one.
  std::shared_ptr<const PlaceSet> places;
  VisitSettings visits;

  bool Any() const { return motion || fuel || places; }
};

// Rows the analyses of one device settled since the run last took them, in
// time order within each kind.
struct DeviceResults {
  MotionResults motion;
  std::vector<FuelEvent> fuel;
  // With fuel asked: the figures of each trip and day, one per row of
  // motion.trips and motion.days, in the same order.
  std::vector<SpanFuel> tripFuel, dayFuel;
  // With places: the visits in order of arrival, and the names of the
  // places holding each stop's position and each trip's ends (the stops'
  // and trips' order; "" for none, several joined by ';').
  std::vector<Visit> visits;
  std::vector<std::string> stopPlaces, tripStartPlaces, tripEndPlaces;
  // With places and fuel: the places holding each fuel event's position.
  std::vector<std::string> fuelPlaces;

  bool Empty() const;
  void Clear();
};

// What the analyses found over a device's whole track.
struct DeviceSummary {
  MotionSummary motion;
  std::optional<FuelSummary> fuel;  // when asked
  // With places: the visits and the distinct places they were to.
  struct Visits {
    std::int64_t visits = 0, placesVisited = 0;
  };
  std::optional<Visits> visits;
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
  // Hands each clean fix to every analysis that listens.
  class Listeners : public MotionFixListener {
   public:
    void OnFix(const MotionFix& fix) override {
      for (MotionFixListener* listener : to) listener->OnFix(fix);
    }
    std::vector<MotionFixListener*> to;
  };

  void Pump();
  void ReleaseHeld();
  void SettleTrip(Trip&& trip);
  void SettleStops(const std::vector<Stop>& stops);
  void ReleaseVisits();
  SpanFuel TripFuel(const Trip& trip);
  SpanFuel DayFuel(const DayRow& day);

  MotionAnalyser motion_;
  Listeners listeners_;
  std::unique_ptr<FuelAnalyser> fuel_;
  // Trips and days waiting for the fuel level to settle past their end.
  std::deque<Trip> heldTrips_;
  std::deque<DayRow> heldDays_;
  std::optional<std::int64_t> releasedTrip_, releasedDay_;  // ends of the last released
  std::int64_t negativeSpans_ = 0;
  std::shared_ptr<const PlaceSet> places_;
  std::unique_ptr<VisitAnalyser> visits_;
  std::vector<bool> visited_;
  DeviceSummary::Visits visitSummary_;
  DeviceResults settled_;
  bool finished_ = false;
};
