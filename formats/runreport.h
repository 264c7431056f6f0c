// What an export run reports: per day, per device and as a whole; the
// report for programs that check a batch afterwards (a JSON document), and
// its one-line summary for people.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <optional>

#include "track/analysis.h"
#include "track/trackchecks.h"
#include "xlib/platform.h"

// kNotExported: the run stopped before the day was read to its end.
enum class DayStatus { kExported, kMissing, kFailed, kNotExported };

struct DayReport {
  int year = 0, month = 0, day = 0;
  DayStatus status = DayStatus::kMissing;
  std::string error;               // failed days only
  std::int64_t rowsRead = 0;       // rows of the selected devices in the window
  std::int64_t repeatedTimes = 0;  // skipped: same time text as the row before
  std::int64_t emptyRecords = 0;   // rows whose record blob is empty
  std::int64_t written = 0;        // track lines
};

struct DeviceReport {
  std::string devIdno;
  std::string trackFile;  // path of its CSV track file; empty when skipped
  // Why a device of an --all-devices run got no files (its file name cannot
  // be made, or another device's would be the same); empty when exported.
  std::string skipped;
  std::int64_t records = 0;
  std::string first;  // datetime text of its first and last track line
  std::string last;
  TrackChecks checks;
  // The totals of its trips, stops and speeding episodes, when the run
  // analysed them.
  std::optional<DeviceSummary> summary;
};

enum class ExportOutcome {
  kDone,              // every file complete (days may have failed: see the counts)
  kWriteFailed,       // a file could not be created, written or completed
  kNameCollision,     // two devices would share a file; nothing written
  kCancelled,         // stopped on request; nothing written
  kNoDatabaseFolder,  // the database folder cannot be used; nothing read or written
  kUnknownTimeZone,   // the zone cannot be opened; nothing read or written
  kBadPlacesFile,     // the places file cannot be used; nothing read or written
};

struct ExportReport {
  ExportOutcome outcome = ExportOutcome::kDone;
  std::string error;  // why the run did not complete
  int daysExported = 0;
  int daysMissing = 0;  // no usable day file
  int daysFailed = 0;   // a database error or an exception
  std::int64_t records = 0;
  std::vector<DayReport> days;        // every day of the range, in order
  std::vector<DeviceReport> devices;  // in byte order of the device number
  std::size_t peakDaysInMemory = 0;   // most days read and not yet written at once
  // Every file of the run took its name, even if the run then failed (a
  // report that could not be written after them).
  bool filesInPlace = false;
  // What the run found in a folder others may write and left alone (a note
  // of another user, a line no run of this program writes), one each.
  std::vector<std::string> warnings;

  bool FilesComplete() const { return outcome == ExportOutcome::kDone; }
  // Devices that got no files.
  std::size_t SkippedDevices() const;
  // What a batch caller treats as success: files complete, no day failed,
  // no device skipped.
  bool Ok() const { return FilesComplete() && daysFailed == 0 && SkippedDevices() == 0; }
};

// One device of a store, as an export of it over the same window would see
// it.
struct DeviceListing {
  std::string devIdno;
  std::int64_t records = 0;  // track lines an export would write
  std::string first;         // datetime text of the first and last of them
  std::string last;
};

// What the report says about the run besides the engine's report.
struct RunReportHeader {
  std::string tool;
  std::string version;
  std::string dbPath;
  std::string exportPath;
  SYSTEMTIME start{};
  SYSTEMTIME end{};
  bool ok = false;  // the run's exit status is 0
};

// The JSON document, keys in a fixed order, indented by two blanks, ending
// in a newline. Text that is not UTF-8 has its bad bytes replaced.
std::string RunReportJson(const RunReportHeader& header, const ExportReport& report);

// The device list as CSV: "devIDNO,records,first,last" and a line per
// device, fields quoted as the track file quotes them, CRLF line ends. With
// excel, in the track file's excel form: a byte-order mark first and device
// numbers that look like formulas guarded.
std::string DeviceListingCsv(const std::vector<DeviceListing>& devices, bool excel = false);

// "20 devices, 1785600 records; days: 31 exported, 0 missing, 0 failed;
// checks: 2 gaps (longest 5400 s), 1 speed jump" (each check that found
// something, or "checks: nothing found"), and "; cancelled, files not
// written" or "; failed, files not written" when the run did not complete
// ("; failed, files written" when only its report could not be). Both front
// ends show this line.
std::string RunSummaryLine(const ExportReport& report);
