// tarnwick-cli: the export engine behind a command line, for batch use.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "cli/cli_options.h"
#include "db/sqlitemanager.h"
#include "export/exportengine.h"
#include "export/outputchoices.h"
#include "export/reportpath.h"
#include "formats/placesfile.h"
#include "formats/runreport.h"
#include "log/xfilelog.h"
#include "store/dayfiles.h"
#include "store/dayring.h"
#include "xlib/platform.h"
#include "xlib/xstring.h"

namespace {

constexpr const char* kVersion = "1.0.0.1";

// Set by SIGINT or SIGTERM, and when standard output is closed: the run stops
// and the process closes its connections (which removes the log and index
// files beside the day files) before it ends.
std::atomic<bool> g_stop{false};
volatile std::sig_atomic_t g_stopSignal = 0;
// Whether the command stopped short because of g_stop. A stop that comes
// too late to stop anything (a run already putting its files in place, or
// done) leaves the command's own result standing.
bool g_stopped = false;

extern "C" void OnStopSignal(int signal) {
  g_stopSignal = signal;
  g_stop.store(true);
  // A second one ends the process at once, as it would have the first time.
  std::signal(signal, SIG_DFL);
}

// Standard output, given up once a write to it fails (a closed pipe): the
// run then stops.
class Output {
 public:
  bool Closed() const { return closed_; }
  void Line(const std::string& text) {
    Write(text.data(), text.size());
    Write("\n", 1);
    Flush();
  }
  void Write(const char* data, std::size_t size) {
    if (!closed_ && std::fwrite(data, 1, size, stdout) != size) Close();
  }
  void Flush() {
    if (!closed_ && std::fflush(stdout) != 0) Close();
  }
  // Bytes that carry their own CR LF (the listing's CSV lines): written as
  // they are, where a text-mode standard output would add a CR of its own.
  void WriteUnchanged(const std::string& bytes) {
    if (closed_) return;
    xplat::WriteUnchanged(stdout, bytes.data(), bytes.size());
    if (std::ferror(stdout)) Close();
  }

 private:
  void Close() {
    closed_ = true;
    g_stop.store(true);
  }
  bool closed_ = false;
};

void PrintError(const std::string& text) {
  std::fputs(("tarnwick-cli: " + text + "\n").c_str(), stderr);
  std::fflush(stderr);
}

ExportRequest RequestFrom(const CliOptions& options) {
  ExportRequest request;
  request.dbFolder = options.dbPath;
  request.exportFolder = options.exportPath;
  request.devices = options.devices;
  request.allDevices = options.allDevices;
  request.start = options.start;
  request.end = options.end;
  // Readers past two per processor the run may use were only slower (two
  // cores: the month's fleet 0.46 s with two, 0.54 s with eight): a count
  // asked for is the most, not the number.
  const int most = DefaultReaderThreads();
  const int threads = options.threads == 0 ? most : std::min(options.threads, most);
  request.readerThreads = threads > 1 ? threads : 0;
  request.checks.gapSeconds = static_cast<std::int64_t>(options.gapMinutes) * 60;
  request.checks.maxSpeedKmh = options.maxSpeedKmh;
  // The thresholds; which motion files are written is an output choice.
  request.motion = options.motion;
  request.fuel.limits = options.fuel;
  ApplyOutputChoices(options.outputs, request);
  return request;
}

// --list-devices: the CSV on standard output, unreadable days on standard
// error.
int ListDevicesCommand(CSQLiteManager& manager, const CliOptions& options, Output& out) {
  const DeviceListingResult result = ListDevices(manager, RequestFrom(options), {}, &g_stop);
  if (!result.error.empty()) {
    PrintError(result.error);
    return 1;
  }
  if (result.cancelled) {
    g_stopped = true;
    return 1;
  }
  for (const DayReport& day : result.failedDays) {
    PrintError(DayFileName(day.year, day.month, day.day) + " cannot be read: " + day.error);
  }
  out.WriteUnchanged(DeviceListingCsv(result.devices, options.outputs.excel));
  out.Flush();
  if (out.Closed()) return 1;
  return result.failedDays.empty() ? 0 : 1;
}

// Why the workbook cannot go where --workbook says (empty: it can): onto a
// file the run writes or reads, the report, a folder, or into a folder that
// is not there. Found before anything is written.
std::string WorkbookPathProblem(const ExportRequest& request, const CliOptions& options) {
  const std::string& path = options.outputs.workbookPath;
  std::string absolute;
  if (!xplat::MakeAbsolutePath(path, &absolute)) absolute = path;
  if (xplat::PathIsDirectory(absolute)) return "is a folder";
  const std::string folder = absolute.substr(0, absolute.find_last_of(xplat::kPathSep) + 1);
  if (!folder.empty() && !xplat::PathIsDirectory(folder)) return "is in a folder that is not there";
  const std::string conflict = ReportPathConflict(request, path, options.devicesFile);
  if (!conflict.empty()) return "would replace " + conflict;
  if (!options.reportPath.empty()) {
    std::string report;
    if (!xplat::MakeAbsolutePath(options.reportPath, &report)) report = options.reportPath;
    if (xplat::FileNameKey(report) == xplat::FileNameKey(absolute)) {
      return "is the report's file too";
    }
  }
  return {};
}

// The request of an export and the checks made before anything is
// written; false, with the usage error printed, when one fails.
bool CheckedRequest(const CliOptions& options, ExportRequest* request) {
  *request = RequestFrom(options);
  std::string error;
  if (!options.devicesFile.empty() &&
      !ReadDevicesFile(options.devicesFile, &request->devices, &error)) {
    PrintError(error);
    return false;
  }
  if (!request->allDevices && request->devices.empty()) {
    PrintError("no device numbers in " + options.devicesFile);
    return false;
  }
  // A bad places file is a usage error, told before anything is written.
  if (!options.placesFile.empty()) {
    if (IsReplacedByTheRun(*request, options.placesFile) ||
        (!options.reportPath.empty() && IsSameFile(options.reportPath, options.placesFile)) ||
        (!options.outputs.workbookPath.empty() &&
         IsSameFile(options.outputs.workbookPath, options.placesFile))) {
      PrintError("the places file " + options.placesFile +
                 " would be replaced by a file of the run; nothing written");
      return false;
    }
    request->places.places = ReadPlacesFile(options.placesFile, &error);
    if (!request->places.places) {
      PrintError(error);
      return false;
    }
    request->places.visits = options.visits;
  }
  // A zone name that cannot be opened is a usage error, told before the
  // run starts.
  if (TimeZone zone; !OpenRequestZone(*request, zone, error)) {
    PrintError(error);
    return false;
  }
  // Before anything is written: no device may overwrite another's file.
  if (auto clash =
          FindFileNameCollision(request->exportFolder, request->devices, request->formats)) {
    PrintError(clash->Message() + "; nothing written");
    return false;
  }
  // Nor may the report or the workbook replace a file the run writes or
  // reads.
  if (!options.reportPath.empty()) {
    const std::string conflict =
        ReportPathConflict(*request, options.reportPath, options.devicesFile);
    if (!conflict.empty()) {
      PrintError("the report " + options.reportPath + " would replace " + conflict +
                 "; nothing written");
      return false;
    }
  }
  if (const std::string& workbook = options.outputs.workbookPath; !workbook.empty()) {
    if (const std::string problem = WorkbookPathProblem(*request, options); !problem.empty()) {
      PrintError("the workbook " + workbook + " " + problem + "; nothing written");
      return false;
    }
  }
  return true;
}

// The report is one more file of the run: its header here, the rest the
// run's; "ok" follows the run's outcome as the exit status does.
std::function<std::string(const ExportReport&)> ReportTextOf(const CliOptions& options) {
  RunReportHeader header;
  header.tool = "tarnwick-cli";
  header.version = kVersion;
  header.dbPath = options.dbPath;
  header.exportPath = options.exportPath;
  header.start = options.start;
  header.end = options.end;
  return [header](const ExportReport& report) mutable {
    header.ok = report.outcome != ExportOutcome::kNameCollision && report.Ok();
    return RunReportJson(header, report);
  };
}

int ExportCommand(CSQLiteManager& manager, const CliOptions& options, Output& out) {
  ExportRequest request;
  if (!CheckedRequest(options, &request)) return 2;
  request.reportPath = options.reportPath;
  request.reportText = ReportTextOf(options);

  std::string lastLine;
  bool lastPrinted = false;
  ExportObserver observer;
  observer.onLine = [&](const ProgressLine& line) {
    lastLine = line.text;
    lastPrinted = !options.quiet || line.failure;
    if (lastPrinted) out.Line(line.text);
  };
  const ExportReport report = RunExport(manager, request, observer, {}, &g_stop);
  if (!lastPrinted && !lastLine.empty()) out.Line(lastLine);
  g_stopped = report.outcome == ExportOutcome::kCancelled;
  // Found closed only at the final line (--quiet prints nothing before), a
  // run that completed is not called stopped: its files are in place.
  if (out.Closed()) {
    PrintError(g_stopped ? "standard output closed, export stopped" : "standard output closed");
  }

  // The status, the final line and the report's "ok" all follow the run's
  // outcome.
  const int status = report.outcome == ExportOutcome::kNameCollision ? 2 : report.Ok() ? 0 : 1;
  for (const std::string& warning : report.warnings) PrintError(warning);
  if (report.outcome == ExportOutcome::kNameCollision) {
    PrintError(report.error + "; nothing written");
  }
  for (const DeviceReport& device : report.devices) {
    if (!device.skipped.empty())
      PrintError("device " + device.devIdno + " skipped: " + device.skipped);
  }
  // On stderr, so an export's standard output holds exactly its progress
  // lines.
  PrintError(RunSummaryLine(report));
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  xplat::InitProcessLocale();
  // Past a file-size limit a write must fail with an error the writer can
  // report, not kill the process.
  xplat::IgnoreFileSizeSignal();
  // A closed standard output (tarnwick-cli ... | head -1) shows as a failed
  // write, so the run can stop cleanly instead of dying where it stands.
#ifdef SIGPIPE
  std::signal(SIGPIPE, SIG_IGN);
#endif
  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);

  const std::vector<std::string> args = xplat::ProgramArguments(argc, argv);
  CliOptions options;
  std::string error;
  if (!ParseCliOptions(args, &options, &error)) {
    std::fprintf(stderr, "tarnwick-cli: %s (see --help)\n", error.c_str());
    return 2;
  }
  if (options.help) {
    std::fputs(CliUsage().c_str(), stdout);
    return 0;
  }
  if (options.version) {
    std::printf("tarnwick-cli %s\n", kVersion);
    return 0;
  }

  // From here standard output holds only what the command prints: an
  // export's progress lines or a listing's CSV. Diagnostics go to standard
  // error: ours, and the echo of the log the layers below write to (open
  // only with --log-dir).
  xFileLog::Instance().SetEchoStream(stderr);
  if (!options.logDir.empty() &&
      !xFileLog::Instance().Open(NarrowToWide(options.logDir), "tarnwick-cli", L"tarnwick-cli")) {
    std::fprintf(stderr, "tarnwick-cli: cannot open a log file in %s\n", options.logDir.c_str());
    return 1;
  }

  // The manager's worker thread serves the dialog's lifetime; a one-shot
  // export has nothing for it to do, and stopping it would cost a polling
  // step at exit.
  CSQLiteManager& manager = CSQLiteManager::Instance();
  Output out;
  const int status = options.listDevices ? ListDevicesCommand(manager, options, out)
                                         : ExportCommand(manager, options, out);

  // Closed here rather than at exit, so a stop signal can end the process
  // the way the signal would have, with the store as it was found.
  manager.CloseAll();
  const int stopSignal = g_stopSignal;
  if (stopSignal != 0 && g_stopped) {
    std::fflush(nullptr);
    std::signal(stopSignal, SIG_DFL);
    std::raise(stopSignal);
  }
  return status;
}
