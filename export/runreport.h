// The report of a run for programs that check a batch afterwards (a JSON
// document), and its one-line summary for people.
#pragma once

#include <string>
#include <vector>

#include "export/exportengine.h"
#include "xlib/platform.h"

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

// Writes text to path, replacing the file; false with the reason in *error.
// Written as the track files are: a new file beside it takes its place once
// complete, so a symbolic link at path is replaced, never written through,
// and a failed write leaves an earlier file as it was.
bool WriteTextFile(const std::string& path, const std::string& text, std::string* error);

// What a report written at reportPath would replace that the run itself
// writes or reads: a device's track or map file (with allDevices any name
// one could have), a combined file, a day file of the store or its journal,
// or the devices file (devicesFile; empty: none). Empty when it is none of
// them. Folders are compared as the same folder however they are spelt,
// names as the file system compares them.
std::string ReportPathConflict(const ExportRequest& request, const std::string& reportPath,
                               const std::string& devicesFile);

// The device list as CSV: "devIDNO,records,first,last" and a line per
// device, fields quoted as the track file quotes them, CRLF line ends.
std::string DeviceListingCsv(const std::vector<DeviceListing>& devices);

// "20 devices, 1785600 records; days: 31 exported, 0 missing, 0 failed;
// checks: 2 gaps (longest 5400 s), 1 speed jump" (each check that found
// something, or "checks: nothing found").
std::string RunSummaryLine(const ExportReport& report);
