/*
 * Packs one device and two dates into an ExportRequest, has the engine run it, and condenses the
 * engine's report into a flat summary. The values left by the setters are read when a run starts,
 * so they must be set before it, and they stay in force for later runs.
 */
#include "export/exportrun.h"

#include <utility>

#include "formats/trackfile.h"

CTraceValidQueryHandler::CTraceValidQueryHandler(CSQLiteManager& manager, ProgressSink sink)
    : manager_(manager), sink_(std::move(sink)) {}

ExportSummary CTraceValidQueryHandler::DoTraceValidQueryCmd(const std::string& exportFolder,
                                                            const std::string& devIdno,
                                                            const SYSTEMTIME& start,
                                                            const SYSTEMTIME& end,
                                                            std::stop_token stop) {
  ExportRequest request;
  request.exportFolder = exportFolder;
  request.devices = {devIdno};
  request.start = start;
  request.end = end;
  request.readerThreads = workerThreads_;
  request.dayMemoryLimit = dayMemoryLimit_;
  request.rowObserver = rowObserver_;
  ExportObserver observer;
  observer.onLine = sink_;
  // Kept whole in the member, so LastReport describes the same run as the summary until the next
  // run replaces it.
  lastReport_ = RunExport(manager_, request, observer, std::move(stop), cancelFlag_);

  ExportSummary summary;
  summary.trackFileOk = lastReport_.FilesComplete();
  summary.cancelled = lastReport_.outcome == ExportOutcome::kCancelled;
  summary.daysExported = lastReport_.daysExported;
  summary.daysMissing = lastReport_.daysMissing;
  summary.daysFailed = lastReport_.daysFailed;
  summary.records = lastReport_.records;
  // Filled in whatever the outcome: trackFileOk tells whether this run completed the file.
  summary.trackFilePath = TrackFileName(exportFolder, devIdno);
  return summary;
}
