// The dialog's side of one export run: what the dialog's fields ask of the
// engine, the call that runs it (on the dialog's worker thread), and the
// count of days done that drives the progress bar. Knows nothing of Qt.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlitemanager.h"
#include "export/exportengine.h"
#include "xlib/platform.h"

// The export choices the dialog offers besides folders, devices and dates.
// The engine takes the CSV track file only so far; the rest is kept for it.
struct ExportFormatChoices {
  bool csv = true;
  bool gpx = false;
  bool geojson = false;
  bool kml = false;
  std::string timeZone;  // an IANA name; empty: the machine's zone
  bool fullPrecision = false;
  bool excelFriendly = false;
};

// The dialog's fields as the run needs them.
struct ExportJob {
  std::string dbFolder;      // ends in a separator
  std::string exportFolder;  // ends in a separator
  std::string devIdno;       // DevIDNO as typed, an empty text included
  SYSTEMTIME start{};
  SYSTEMTIME end{};
  ExportFormatChoices formats;
};

// The devices DevIDNO names. A text with a comma is a list (several devices
// chosen in the device list, or typed so): each part trimmed, empty parts
// and repeats dropped. Any other text is one device exactly as typed, as a
// device number has always been taken.
std::vector<std::string> DevicesOfText(std::string_view text);
// The text that names these devices: the number itself for one, the list
// joined by ", " for several.
std::string TextOfDevices(const std::vector<std::string>& devices);

// The one place the dialog's state becomes an engine request.
ExportRequest MakeExportRequest(const ExportJob& job);

struct ExportJobResult {
  ExportReport report;
  bool cancelled = false;  // the run stopped before the end of the range
};

// Runs the job through the engine, progress to the observer. A stop request
// ends the run within a day's read; earlier track files are then left as
// they were, and cancelled says so.
ExportJobResult RunExportJob(CSQLiteManager& manager, const ExportJob& job,
                             const ExportObserver& observer, std::stop_token stop);

// The summary line of a finished run: records, files, days and each track
// check that found something.
std::string SummaryOfReport(const ExportReport& report);

// The days of a run, counted from its progress lines: a day is done when its
// result line ("Export yyyy-mm-dd gps ...") has come.
class ExportProgress {
 public:
  ExportProgress() = default;
  ExportProgress(const SYSTEMTIME& start, const SYSTEMTIME& end);

  // Days from start to end, both included; 0 when end is before start.
  int DaysTotal() const { return total_; }
  int DaysDone() const { return done_; }
  // Takes one progress line; true when it moved the count.
  bool Take(std::string_view line);

 private:
  std::int64_t firstDay_ = 0;  // days since 1970-01-01
  int total_ = 0;
  int done_ = 0;
};

// The date of a day's result line, as days since 1970-01-01.
std::optional<std::int64_t> ResultLineDay(std::string_view line);
