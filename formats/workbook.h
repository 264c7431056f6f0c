// The run's reports as one spreadsheet workbook (.xlsx): a Summary sheet of
// every device with a totals row, the Daily, Trips, Stops, Speeding, Visits
// and Fuel sheets of the files the run makes, and optionally a sheet of track lines
// per device. Cells are typed: times are date-times, durations time values,
// numbers numbers with the CSV files' decimals, device numbers always text.
// Written from the same results as the CSV files, so the rows and values
// are theirs; under a temporary name, put in place with the run.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "formats/exportfolder.h"
#include "formats/resultsink.h"
#include "formats/rowspool.h"
#include "formats/trackfile.h"
#include "formats/trackoutput.h"
#include "track/places.h"
#include "xlib/platform.h"

struct WorkbookSettings {
  std::string path;       // the .xlsx file
  bool daily = false;     // a Daily sheet (as daily.csv)
  bool trips = false;     // Trips and Stops sheets (as trips.csv and stops.csv)
  bool speeding = false;  // a Speeding sheet (as overspeed.csv)
  bool tracks = false;    // a sheet of track lines per device
  // A Visits sheet (as visits.csv) of these places; null: none.
  std::shared_ptr<const PlaceSet> places;
  bool fuel = false;                                    // a Fuel sheet (as fuel.csv)
  TrackPrecision precision = TrackPrecision::kCompact;  // of the track sheets' positions
  // Rows a sheet holds, its header rows included; a device with more track
  // lines goes on in sheets "<device> (2)" and so on. Smaller for tests.
  std::uint32_t sheetRows = 1'048'576;
  // The run's export folder (ends in a separator): a workbook there is put
  // in place with the folder's other files; one elsewhere right after them,
  // as the report is.
  std::string exportFolder;
  // The mark of the run, used when the workbook goes into the export
  // folder; elsewhere it takes one of its own in its folder.
  std::shared_ptr<xplat::RunMark> mark;
};

// Whether this build can write workbooks (the library is optional).
bool WorkbookSupported();

// A sheet name as spreadsheets take it: at most 31 characters, none of
// [ ] : * ? / \, no apostrophe first or last, not empty, and unlike every
// name in taken (compared without case); the name is added to taken.
std::string MakeSheetName(const std::string& wanted, std::vector<std::string>& taken);

class WorkbookWriter : public ResultSink, public RunFileSet {
 public:
  explicit WorkbookWriter(WorkbookSettings settings);
  ~WorkbookWriter() override;
  WorkbookWriter(const WorkbookWriter&) = delete;
  WorkbookWriter& operator=(const WorkbookWriter&) = delete;

  bool TakeResults(const std::string& devIdno, const DeviceResults& settled) override;
  bool EndDevice(const std::string& devIdno, const DeviceSummary& summary,
                 std::int64_t records) override;
  void ForgetDevice(const std::string& devIdno) override;
  std::string Failure() const override { return failure_; }

  bool PrepareRun(std::string* failure) override;
  void AppendPendingFiles(std::vector<PendingFile>& files) const override;
  bool FinishRun(std::string* failure) override;

  // With tracks: the output that keeps each device's track lines for its
  // sheets (it writes no file of its own). Null without tracks.
  std::shared_ptr<TrackOutputFormat> TrackSheets();

  struct Device;
  struct State;

 private:
  std::shared_ptr<State> state_;
  std::string failure_;
};
