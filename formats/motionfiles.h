// The motion analysis' files of a run: trips.csv, stops.csv, daily.csv and
// overspeed.csv, and the fuel analysis' fuel.csv, each holding every device
// of the run. Written like the
// track files: CSV with CRLF line ends and the track file's quoting and
// excel form, under temporary names until the run completes.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/exportfolder.h"
#include "formats/motionrows.h"
#include "formats/resultsink.h"
#include "formats/rowspool.h"
#include "track/motion.h"
#include "track/visits.h"
#include "xlib/platform.h"

struct MotionFileSettings {
  bool trips = false;      // trips.csv and stops.csv
  bool daily = false;      // daily.csv
  bool overspeed = false;  // overspeed.csv
  // fuel.csv, and the fuel columns of trips.csv and daily.csv.
  bool fuel = false;
  // visits.csv, and the place columns of trips.csv and stops.csv; null: none.
  std::shared_ptr<const PlaceSet> places;
  bool excel = false;        // the track file's excel form
  std::string exportFolder;  // ends in a separator
  // The mark of the run the files belong to; null: they take one of their own.
  std::shared_ptr<xplat::RunMark> mark;
};

// The file names in the export folder.
std::string MotionFilePath(const std::string& exportFolder, std::string_view name);

// The motion analysis' files of a run, written from the results of every
// device: each device's rows go to a temporary spool as they are settled,
// so memory holds a small block per device and file whatever the range,
// and the four files are written once the run's devices are done, their
// rows by device in byte order, then by time. No file is open per device.
class MotionFiles : public ResultSink, public RunFileSet {
 public:
  explicit MotionFiles(MotionFileSettings settings);
  ~MotionFiles() override;
  MotionFiles(const MotionFiles&) = delete;
  MotionFiles& operator=(const MotionFiles&) = delete;

  bool TakeResults(const std::string& devIdno, const DeviceResults& settled) override;
  void ForgetDevice(const std::string& devIdno) override;
  std::string Failure() const override { return failure_; }

  bool PrepareRun(std::string* failure) override;
  void AppendPendingFiles(std::vector<PendingFile>& files) const override;
  bool FinishRun(std::string* failure) override;

  // The files the run writes, asked for or not: each is one of the run's
  // files whatever the options.
  static std::vector<std::string> FileNames();

  struct Device;

 private:
  bool Wanted(int kind) const;
  bool Failed();

  MotionFileSettings settings_;
  std::unique_ptr<RowSpool> spool_;
  std::map<std::string, std::unique_ptr<Device>, std::less<>> devices_;  // in byte order
  PreparedFile files_[6];                                                // by file, those asked for
  std::string failure_;
};
