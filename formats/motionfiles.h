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

#include "formats/motionrows.h"
#include "formats/trackoutput.h"
#include "track/motion.h"
#include "xlib/platform.h"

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
