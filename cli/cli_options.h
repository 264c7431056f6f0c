// Command-line options of tarnwick-cli.
#pragma once

#include <string>
#include <vector>

#include "export/outputchoices.h"
#include "track/visits.h"
#include "xlib/platform.h"

struct CliOptions {
  std::string dbPath;                // ends in a separator
  std::string exportPath;            // ends in a separator
  std::vector<std::string> devices;  // each --devidno, in order
  std::string devicesFile;           // --devices-file: more of them
  bool allDevices = false;
  bool listDevices = false;
  std::string reportPath;  // empty: no report
  int gapMinutes = static_cast<int>(kDefaultGapSeconds / 60);
  double maxSpeedKmh = 300;
  SYSTEMTIME start{};
  SYSTEMTIME end{};
  std::string logDir;  // empty: the log stays closed
  int threads = 0;     // threads reading days; 0: one per core
  bool quiet = false;
  // --format (csv itself is always written), --combined, --time-zone,
  // --precision, --excel.
  OutputChoices outputs;
  // --trips, --daily, --speed-limit and the thresholds of the analysis
  // (its gap rule and spike speed are --gap-minutes and --max-speed-kmh).
  MotionRequest motion;
  // The thresholds of the fuel analysis (--fuel itself is an output choice).
  FuelLimits fuel;
  // --places FILE and the visits' thresholds (--place-margin-m,
  // --visit-gap-minutes, --visit-minutes); the file is read by the run.
  std::string placesFile;
  VisitSettings visits;
  bool help = false;
  bool version = false;
};

// Parses the arguments after the program name. False with a one-line reason
// in *error for an unknown or missing option, a bad value or an empty
// folder, a date that does not exist or lies outside the years an export can
// name, a start after the end, or options that do not go together.
bool ParseCliOptions(const std::vector<std::string>& args, CliOptions* options, std::string* error);

// Device numbers from a file: UTF-8, one a line, a trailing CR removed,
// blank lines ignored (a byte-order mark at the start too). Appended to
// *devices; false with the reason when the file cannot be read.
bool ReadDevicesFile(const std::string& path, std::vector<std::string>* devices,
                     std::string* error);

// A YYYY-MM-DD date that exists in the calendar.
bool ParseDate(const std::string& text, SYSTEMTIME* out);

// Appends the platform separator when the folder does not end in one.
std::string WithTrailingSeparator(std::string folder);

std::string CliUsage();
