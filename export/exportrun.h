// The export run: walks a date range day by day, reads the device's rows from
// each day's database, decodes them and writes the track file, reporting
// progress lines to a sink the front end supplies. Knows nothing of any UI.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "db/sqlitemanager.h"
#include "export/trackfile.h"
#include "xlib/platform.h"

struct ProgressLine {
  std::string text;      // stamp, two blanks, message (narrow text)
  bool failure = false;  // a day that failed or a run that could not write
};
using ProgressSink = std::function<void(const ProgressLine&)>;

struct ExportSummary {
  bool trackFileOk = false;  // created, every line written, in place
  bool cancelled = false;    // stopped on request; an earlier track file is kept
  int daysExported = 0;
  int daysMissing = 0;       // no usable day file
  int daysFailed = 0;        // a database error or an exception
  std::int64_t records = 0;  // data lines written
  std::string trackFilePath;
};

// The current local time "yyyy-mm-dd hh:mm:ss " (with its trailing blank).
std::string MakeTimeStamp();

class CTraceValidQueryHandler {
 public:
  CTraceValidQueryHandler(CSQLiteManager& manager, ProgressSink sink);

  // Exports every day from start to end (dates; the time of day is ignored),
  // both included, into exportFolder (ending in a separator). A database
  // folder that cannot be used fails the run before anything is written.
  ExportSummary DoTraceValidQueryCmd(const std::string& exportFolder, const std::string& devIdno,
                                     const SYSTEMTIME& start, const SYSTEMTIME& end);

  CTrackFile& TrackFile() { return m_trackFile; }

  // Days read ahead on this many extra threads while the calling thread
  // writes; 0 (the default) does everything on the calling thread. The track
  // file and the progress lines are the same either way.
  void SetWorkerThreads(int count) { workerThreads_ = count < 0 ? 0 : count; }

  // A flag another thread (or a signal handler) sets to stop the run: it
  // ends within a day's read, closes nothing it wrote into place and leaves
  // an earlier track file as it was. Null: the run cannot be stopped.
  void SetCancelFlag(const std::atomic<bool>* flag) { cancelFlag_ = flag; }

 private:
  struct DayChunk;
  void ReadDay(DayChunk& chunk, const std::string& devIdno, const std::string& windowStart,
               const std::string& windowEnd, const std::atomic<bool>& cancel, bool announce);
  void AnnounceDay(const DayChunk& chunk);
  void AddLine(std::string text, bool failure);

  CSQLiteManager& manager_;
  ProgressSink sink_;
  CTrackFile m_trackFile;
  int workerThreads_ = 0;
  const std::atomic<bool>* cancelFlag_ = nullptr;
};
