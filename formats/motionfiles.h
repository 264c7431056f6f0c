// The motion analysis' files of a run: trips.csv, stops.csv, daily.csv and
// overspeed.csv, one of each for every device of the run. Written like the
// track files: CSV with CRLF line ends and the track file's quoting and
// excel form, under temporary names until the run completes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/trackoutput.h"
#include "track/motion.h"
#include "xlib/platform.h"

inline constexpr const char* kTripsHeader =
    "devIDNO,trip,start,end,durationSeconds,startLat,startLng,endLat,endLng,distanceGpsKm,"
    "distanceOdometerKm,maxSpeedKmh,avgSpeedKmh,fixes,gaps,clipped";
inline constexpr const char* kStopsHeader =
    "devIDNO,stop,start,end,durationSeconds,lat,lng,fixes,clipped";
inline constexpr const char* kDailyHeader =
    "devIDNO,date,firstFix,lastFix,fixes,trips,stops,distanceGpsKm,distanceOdometerKm,"
    "drivingSeconds,stoppedSeconds,maxSpeedKmh,avgMovingSpeedKmh";
inline constexpr const char* kOverspeedHeader =
    "devIDNO,episode,start,end,durationSeconds,maxSpeedKmh,avgSpeedKmh,distanceGpsKm,lat,lng";

// One data line each (with its CRLF): times as the track file writes them,
// positions with six decimals, km with three, speeds with one, an empty
// cell for a value the span does not have. With excel, a device number
// that a spreadsheet would run as a formula is guarded as in the track file.
void AppendTripRow(std::string& out, std::string_view devIdno, std::int64_t number,
                   const Trip& trip, bool excel);
void AppendStopRow(std::string& out, std::string_view devIdno, std::int64_t number,
                   const Stop& stop, bool excel);
void AppendDayRow(std::string& out, std::string_view devIdno, const DayRow& day, bool excel);
void AppendEpisodeRow(std::string& out, std::string_view devIdno, std::int64_t number,
                      const SpeedEpisode& episode, bool excel);

struct MotionFileSettings {
  bool trips = false;  // trips.csv and stops.csv
  bool daily = false;  // daily.csv
  // overspeed.csv when limits.speedLimitKmh is above 0.
  MotionLimits limits;
  bool excel = false;        // the track file's excel form
  std::string exportFolder;  // ends in a separator
  // The mark of the run the files belong to; null: they take one of their own.
  std::shared_ptr<xplat::RunMark> mark;
};

// The file names in the export folder.
std::string MotionFilePath(const std::string& exportFolder, std::string_view name);

// An output of the run that analyses each device's fixes as they stream
// past and writes the four files once every device is done: their rows by
// device in byte order, then by time. It holds each device's analyser
// (bounded) and the text of its rows until the run completes.
class MotionOutputFormat : public TrackOutputFormat {
 public:
  explicit MotionOutputFormat(MotionFileSettings settings);
  ~MotionOutputFormat() override;

  // Devices have no file of their own: empty.
  std::string FilePath(const std::string& exportFolder, const std::string& devIdno) const override;
  std::unique_ptr<TrackOutput> Create(const std::string& exportFolder, const std::string& devIdno,
                                      std::string* error) override;
  bool PrepareRun(std::string* failure) override;
  void AppendPendingFiles(std::vector<PendingFile>& files) const override;
  bool FinishRun(std::string* failure) override;

  // A device's stops once its output is prepared (null before, and for a
  // device it has not met): for the map files.
  const std::vector<Stop>* StopsOf(const std::string& devIdno) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};
