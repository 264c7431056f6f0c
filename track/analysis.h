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

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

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
  // Visits to these places (none: no visits); their gap rule is the
  // limits' one.
  std::shared_ptr<const PlaceSet> places;
  VisitSettings visits;

  bool Any() const { return motion || places; }
};

// Rows the analyses of one device settled since the run last took them, in
// time order within each kind.
struct DeviceResults {
  MotionResults motion;
  // With places: the visits in order of arrival, and the names of the
  // places holding each stop's position and each trip's ends (the stops'
  // and trips' order; "" for none, several joined by ';').
  std::vector<Visit> visits;
  std::vector<std::string> stopPlaces, tripStartPlaces, tripEndPlaces;

  bool Empty() const;
  void Clear();
};

// What the analyses found over a device's whole track.
struct DeviceSummary {
  MotionSummary motion;
  // With places: the visits and the distinct places they were to.
  struct Visits {
    std::int64_t visits = 0, placesVisited = 0;
  };
  std::optional<Visits> visits;
};

class DeviceAnalyser {
 public:
  explicit DeviceAnalyser(const AnalysisSettings& settings);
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
  void SettlePlaces(MotionResults& made);

  MotionAnalyser motion_;
  std::shared_ptr<const PlaceSet> places_;
  std::unique_ptr<VisitAnalyser> visits_;
  std::vector<bool> visited_;
  DeviceSummary::Visits visitSummary_;
  DeviceResults settled_;
  bool finished_ = false;
};
