// Map-program track files (GPX, GeoJSON, KML) as outputs of an export run:
// one file per device beside its CSV track file, and optionally one file
// holding every device of the run. Times are the fixes' local times of a
// zone converted to UTC; segments break where the run's gap check counts a
// gap, so a device's segments are its gaps plus one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "formats/maptrack.h"
#include "formats/resultsink.h"
#include "formats/trackoutput.h"
#include "zones/timezone.h"

// "tracks" + the format's extension inside the export folder (which ends in
// a separator): the file holding every device. Device files start with
// "gps_", so no device number can name it.
std::string CombinedTrackFileName(const std::string& exportFolder, MapFormat format);

struct MapOutputSettings {
  MapFormat format = MapFormat::kGpx;
  TimeZone zone;                                 // must be open
  std::int64_t gapSeconds = kDefaultGapSeconds;  // the run's gap rule
  bool combined = false;                         // also write CombinedTrackFileName
  std::string exportFolder;  // ends in a separator; where the combined file goes
  // The mark of the run the files belong to (held in the export folder);
  // null: the files take a mark of their own.
  std::shared_ptr<xplat::RunMark> mark;
  // The devices' stops, taken as results of the run's analyses, as
  // waypoints ahead of the tracks.
  bool stops = false;
  // The devices' refuels and drains likewise.
  bool fuel = false;
  // The places the devices visited (taken from their visits) at their
  // centres, ahead of the stops; null: none.
  std::shared_ptr<const PlaceSet> places;
};

// One run's files of one map format, made afresh for every run: it keeps
// the run's points. A device's points go to a temporary spool as they come
// (one descriptor for every device); its file is written under a temporary
// name when the run prepares its output and takes its final name when the
// run finishes it. With combined, the file of every device is written when
// the run prepares the format, after every device, and put in place after
// them, so a run that fails or stops never writes it. Stops taken as
// results wait in a temporary spool too.
class MapTrackOutputFormat : public TrackOutputFormat, public ResultSink {
 public:
  explicit MapTrackOutputFormat(MapOutputSettings settings);
  ~MapTrackOutputFormat() override;

  // The points' records; no texts.
  ReaderNeeds Needs() const override { return {true, false}; }
  std::string FilePath(const std::string& exportFolder, const std::string& devIdno) const override;
  std::unique_ptr<TrackOutput> Create(const std::string& exportFolder, const std::string& devIdno,
                                      std::string* error) override;
  bool PrepareRun(std::string* failure) override;
  void AppendPendingFiles(std::vector<PendingFile>& files) const override;
  bool FinishRun(std::string* failure) override;
  bool TakeResults(const std::string& devIdno, const DeviceResults& settled) override;
  std::string Failure() const override;
  MapFormat Format() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};
