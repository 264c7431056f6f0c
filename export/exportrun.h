// The single-device export run the dialog calls: one device, the dialog's
// two dates, progress lines to the dialog's list. A thin front over the
// export engine (export/exportengine.h), which runs any number of devices.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>

#include "db/sqlitemanager.h"
#include "export/exportengine.h"
#include "xlib/platform.h"

struct ExportSummary {
  bool trackFileOk = false;  // created, every line written, completed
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

  // The whole report of the last run (days, the device's checks).
  const ExportReport& LastReport() const { return lastReport_; }

 private:
  CSQLiteManager& manager_;
  ProgressSink sink_;
  int workerThreads_ = 0;
  ExportReport lastReport_;
};
