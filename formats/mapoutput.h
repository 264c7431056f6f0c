// Map-program track files (GPX, GeoJSON, KML) as outputs of an export run:
// one file per device beside its CSV track file, and optionally one file
// holding every device of the run. Times are the fixes' local times of a
// zone converted to UTC; segments break where the run's gap check counts a
// gap, so a device's segments are its gaps plus one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "formats/maptrack.h"
#include "formats/trackoutput.h"
#include "zones/timezone.h"

// "tracks" + the format's extension inside the export folder (which ends in
// a separator): the file holding every device. Device files start with
// "gps_", so no device number can name it.
std::string CombinedTrackFileName(const std::string& exportFolder, MapFormat format);

struct MapOutputSettings {
  MapFormat format = MapFormat::kGpx;
  TimeZone zone;                  // must be open
  std::int64_t gapSeconds = 600;  // the run's gap rule
  bool combined = false;          // also write CombinedTrackFileName
  // The mark of the run the files belong to (held in the export folder);
  // null: the files take a mark of their own.
  std::shared_ptr<xplat::RunMark> mark;
};

// Made afresh for every run: it keeps the run's points. A device's points go
// to a temporary spool as they come (one descriptor for every device); its
// file is written under a temporary name when the run prepares it and takes
// its final name when the run finishes it. The combined file is written when
// the last device made is prepared and takes its name when that device is
// finished, so a run that fails or stops never writes it.
class MapTrackOutputFormat : public TrackOutputFormat {
 public:
  explicit MapTrackOutputFormat(MapOutputSettings settings);
  ~MapTrackOutputFormat() override;

  std::string FilePath(const std::string& exportFolder, const std::string& devIdno) const override;
  std::unique_ptr<TrackOutput> Create(const std::string& exportFolder, const std::string& devIdno,
                                      std::string* error) const override;

  // The local times of a device's points that were ambiguous or did not
  // exist in the zone (zero for a device never made).
  LocalTimeCounts Counts(const std::string& devIdno) const;
  MapFormat Format() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};
