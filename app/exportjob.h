// The dialog's side of one export run: what the dialog's fields ask of the
// engine and the call that runs it (on the dialog's worker thread). Knows
// nothing of Qt.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlitemanager.h"
#include "export/exportengine.h"
#include "export/outputchoices.h"
#include "xlib/platform.h"

// The dialog's fields as the run needs them.
struct ExportJob {
  std::string dbFolder;      // ends in a separator
  std::string exportFolder;  // ends in a separator
  std::string devIdno;       // DevIDNO as typed, an empty text included
  SYSTEMTIME start{};
  SYSTEMTIME end{};
  OutputChoices outputs;  // the format, zone and CSV boxes
  // Visits to the places of this file (GeoJSON or CSV); empty: none.
  std::string placesFile;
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

// Days from start to end, both included; 0 when end is before start.
int DaysInRange(const SYSTEMTIME& start, const SYSTEMTIME& end);
