// The single-device export run under the design's names: one device, two
// dates, progress lines to a sink. A thin front over the export engine
// (export/exportengine.h), which runs any number of devices; the dialog and
// tarnwick-cli call the engine itself, and the export tests drive one
// device through this front.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <utility>

#include "db/sqlitemanager.h"
#include "export/exportengine.h"
#include "xlib/platform.h"

struct ExportSummary {
  bool trackFileOk = false;  // created, every line written, in place
  bool cancelled = false;    // stopped on request; an earlier track file is kept
  int daysExported = 0;
  int daysMissing = 0;       // no usable day file
  int daysFailed = 0;        // a database error or an exception
  std::int64_t records = 0;  // data lines written
  std::string trackFilePath;
};

class CTraceValidQueryHandler {
 public:
  CTraceValidQueryHandler(CSQLiteManager& manager, ProgressSink sink);

  // Exports every day from start to end (dates; the time of day is ignored),
  // both included, into exportFolder (ending in a separator). A stop request
  // ends the run early and leaves any earlier track file as it was.
  ExportSummary DoTraceValidQueryCmd(const std::string& exportFolder, const std::string& devIdno,
                                     const SYSTEMTIME& start, const SYSTEMTIME& end,
                                     std::stop_token stop = {});

  // Days read ahead on this many extra threads while the calling thread
  // writes; 0 (the default) does everything on the calling thread. The track
  // file and the progress lines are the same either way.
  void SetWorkerThreads(int count) { workerThreads_ = count < 0 ? 0 : count; }

  // A flag another thread (or a signal handler) sets to stop the run, as a
  // stop request does.
  void SetCancelFlag(const std::atomic<bool>* flag) { cancelFlag_ = flag; }

  // How many bytes of lines one day may hold before they are written while
  // the day is still read; 0 (the default) shares a fixed budget among the
  // days a run holds at once.
  void SetDayMemoryLimit(std::size_t bytes) { dayMemoryLimit_ = bytes; }

  // Called after each row read from a day file (see ExportRequest).
  using RowObserver = std::function<void(const std::string& dayFile, std::uint64_t row)>;
  void SetRowObserver(RowObserver observer) { rowObserver_ = std::move(observer); }

  // The whole report of the last run (days, the device's checks).
  const ExportReport& LastReport() const { return lastReport_; }

 private:
  CSQLiteManager& manager_;
  ProgressSink sink_;
  int workerThreads_ = 0;
  const std::atomic<bool>* cancelFlag_ = nullptr;
  std::size_t dayMemoryLimit_ = 0;
  RowObserver rowObserver_;
  ExportReport lastReport_;
};
