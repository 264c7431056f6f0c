// The export engine: reads the per-day databases of a date range once and
// writes one track file per device, for any number of devices; and lists the
// devices a store holds. Both front ends (the dialog and tarnwick-cli) fill
// an ExportRequest and get progress lines, a day count and a report back.
// Knows nothing of any UI.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "db/sqlitemanager.h"
#include "formats/maptrack.h"
#include "formats/motionfiles.h"
#include "formats/runreport.h"
#include "formats/trackfile.h"
#include "formats/trackoutput.h"
#include "store/devicelisting.h"
#include "track/analysis.h"
#include "track/trackchecks.h"
#include "xlib/platform.h"
#include "zones/timezone.h"

struct ProgressLine {
  std::string text;      // stamp, two blanks, message (narrow text)
  bool failure = false;  // a day that failed or a run that could not write
};
using ProgressSink = std::function<void(const ProgressLine&)>;

// What a run tells its front end while it goes.
struct ExportObserver {
  ProgressSink onLine;
  // After each day of the range, just before its result line: days done
  // and days in the range, for a progress bar.
  std::function<void(int done, int total)> onDays;
};

// What the motion analysis of a run writes. Its gap rule and spike speed
// are the request's checks (one rule for both); the other thresholds are
// its own.
struct MotionRequest {
  bool trips = false;  // trips.csv and stops.csv, and the stops in the map files
  bool daily = false;  // daily.csv
  // overspeed.csv when limits.speedLimitKmh is above 0.
  MotionLimits limits;
  bool Any() const { return trips || daily || limits.speedLimitKmh > 0; }
};

// What the fuel analysis of a run writes: fuel.csv, the fuel columns of
// trips.csv and daily.csv, the events in the map files and the report's
// fuel totals.
struct FuelRequest {
  bool on = false;
  FuelLimits limits;
};

// Visits to places: visits.csv, the place columns of trips.csv and
// stops.csv, the summary's visits. The gap rule is the request's checks'.
struct PlacesRequest {
  std::shared_ptr<const PlaceSet> places;  // null: no visits, unless file names some
  // Read by the run when places is null; one that cannot be used ends the
  // run before anything is read.
  std::string file;
  VisitSettings visits;
};

struct ExportRequest {
  // Ends in a separator; empty: the manager's folder as set when the run
  // starts. The run reads it alone and sets nothing process-wide.
  std::string dbFolder;
  std::string exportFolder;  // ends in a separator
  // Devices named by the user; duplicates count once. Each gets a file, a
  // header-only one when it has no row in the window.
  std::vector<std::string> devices;
  // Every device with at least one row in the window instead (devices is
  // then ignored); only those get a file.
  bool allDevices = false;
  SYSTEMTIME start{};  // dates; the time of day is ignored
  SYSTEMTIME end{};
  // Threads reading days ahead of the writer; 0 reads on the calling thread.
  int readerThreads = 0;
  TrackCheckLimits checks;
  // Outputs each device gets besides its CSV track file, fed the same points.
  std::vector<std::shared_ptr<TrackOutputFormat>> formats;
  // How the CSV track file writes its lines; the default keeps its
  // historical bytes.
  TrackLineFormat csvFormat;
  // Map-program files each device gets beside its CSV file (duplicates
  // count once), and with combined one more per format holding every device
  // of the run (tracks.gpx, ...).
  std::vector<MapFormat> mapFormats;
  bool combined = false;
  // Trips, stops, days and speeding episodes of every device, from the same
  // pass; with any of them the report gives each device a summary.
  MotionRequest motion;
  FuelRequest fuel;
  // One workbook of the run's reports (a Summary sheet, and the Daily,
  // Trips, Stops and Speeding sheets of the motion files asked for); empty:
  // none. With workbookTracks a sheet of track lines per device too.
  std::string workbookPath;
  bool workbookTracks = false;
  PlacesRequest places;
  // The zone the stored local times belong to, for the map files' UTC
  // times: an IANA name or a POSIX rule; empty: the machine's zone. A name
  // that cannot be opened ends the run before anything is read.
  std::string timeZone;
  // Bytes that days read ahead of the writer may hold (0: 64 MiB): readers
  // wait while the days held would pass it.
  std::size_t memoryBudget = 0;
  // Bytes of lines one day may hold before they are written while the day
  // is still read (0: the budget shared among the days held, at least
  // 1 MiB). A reader thread hands such a day to the writer, which reads it
  // again and writes as it goes. Memory for a day is bounded either way.
  std::size_t dayMemoryLimit = 0;
  // Bytes of lines written between flushes of a track file to disk on a
  // thread of its own while the run goes on (0: 16 MiB); for tests, which
  // write little.
  std::size_t flushAheadBytes = 0;
  // Called after each row read from a day file with the file's path and the
  // row's number in that read (from 1); for tests that change a day file
  // while it is read.
  std::function<void(const std::string& dayFile, std::uint64_t row)> rowObserver;
  // Called once every file of a complete run is written under its
  // temporary name, before any takes its final name (0), and after each file
  // put in place (1, 2, ...); for tests that run another export or end the
  // process there.
  std::function<void(std::size_t renamed)> switchObserver;
  // Called once after the last day is read, before the run flushes its
  // files and writes its map files; for tests that stop a run there.
  std::function<void()> finishObserver;
  // The run's report (empty: none), made by reportText from the run's
  // report. A path that cannot work fails the run before any day is read;
  // the report is written with the run's files and takes its name after
  // them, and a run that does not complete writes one that says so. A
  // stream ("-", a device, a FIFO) is written to after the run.
  std::string reportPath;
  std::function<std::string(const ExportReport&)> reportText;
};

// Two device numbers whose files would be one, after the characters a file
// name cannot hold are replaced.
struct FileNameCollision {
  std::string first;
  std::string second;
  std::string file;
  std::string Message() const;  // "devices A and B would both write FILE"
};

// The files of a run's devices, each owned by one device: the one check
// that two devices never write one file. Names are compared as the file
// system compares them.
class RunFileNames {
 public:
  RunFileNames(std::string exportFolder,
               std::vector<std::shared_ptr<TrackOutputFormat>> formats = {})
      : exportFolder_(std::move(exportFolder)), formats_(std::move(formats)) {}
  // Claims the device's CSV file and each format's; the collision when one
  // of them is already another device's (nothing is claimed then). A device
  // claimed again claims nothing new.
  std::optional<FileNameCollision> Claim(const std::string& devIdno);

 private:
  std::string exportFolder_;
  std::vector<std::shared_ptr<TrackOutputFormat>> formats_;
  std::map<std::string, std::string> owners_;  // file name key -> device
};

// The first such pair of a list, or nullopt. Looks at the CSV file and each
// format's.
std::optional<FileNameCollision> FindFileNameCollision(
    const std::string& exportFolder, const std::vector<std::string>& devices,
    const std::vector<std::shared_ptr<TrackOutputFormat>>& formats = {});

// Runs the export. Each device's files are written under temporary names
// and take their final names only when the whole run has completed; a run
// that fails to write, finds two devices sharing a file, or is stopped
// leaves every earlier file as it was. Progress lines are those of a
// single-device run: two a day and a final line.
//
// The run stops at the next day (or within a few thousand rows of a long
// one) once stop is requested or stopFlag is set; the flag is for stops from
// a signal handler, which cannot request a stop itself. After the last day
// a stop is still honoured, between files, until the first file takes its
// final name; from then on the run completes and reports success, so that
// every device ends with one run's files.
ExportReport RunExport(CSQLiteManager& manager, const ExportRequest& request,
                       const ExportObserver& observer, std::stop_token stop = {},
                       const std::atomic<bool>* stopFlag = nullptr);

// The devices with rows in the window of the request (its devices, export
// folder, checks and formats are not used).
DeviceListingResult ListDevices(CSQLiteManager& manager, const ExportRequest& request,
                                std::stop_token stop = {},
                                const std::atomic<bool>* stopFlag = nullptr);

// The current local time "yyyy-mm-dd hh:mm:ss " (with its trailing blank).
std::string MakeTimeStamp();
