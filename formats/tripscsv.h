// Reads the trips and stops files a run writes beside the track files
// (trips.csv, stops.csv: one line per trip or stop of every device), for the
// track window's table. Knows nothing of Qt.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct TripSpan {
  enum class Kind { kTrip, kStop };
  Kind kind = Kind::kTrip;
  std::int64_t number = 0;
  // Wall-clock seconds, as the track file's times (see TrackFix::time).
  std::int64_t start = 0, end = 0;
  std::int64_t durationSeconds = 0;
  // Trips: GPS distance (NaN when the file leaves it empty); stops: NaN.
  double distanceKm = 0;
  // Stops: where; trips: where they started.
  double lat = 0, lng = 0;
};

// The rows of one device in a trips or stops file (the kind follows from
// the header, which must be the writer's). A file that starts with the
// byte-order mark is in the excel form: its device cells are unguarded
// before they are compared. False with *error set when the file cannot be
// read or is neither; rows that cannot be read are skipped.
bool ReadTripSpans(const std::string& path, const std::string& device, std::vector<TripSpan>* spans,
                   std::string* error);
