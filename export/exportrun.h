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

  // How many bytes of lines one day may hold before they are written while
  // the day is still read (a reader thread hands such a day to the writer,
  // which reads it again); 0 (the default) shares a fixed budget among the
  // days a run holds at once. Memory for a day is bounded either way.
  void SetDayMemoryLimit(std::size_t bytes) { dayMemoryLimit_ = bytes; }

  // Called on the reading thread after each row read from a day file, with
  // the file's name and the row's number in that read (from 1); for tests
  // that change a day file while it is read.
  using RowObserver = std::function<void(const std::string& dayFile, std::uint64_t row)>;
  void SetRowObserver(RowObserver observer) { rowObserver_ = std::move(observer); }

 private:
  struct DayChunk;
  struct DayQuery;
  // streamToFile: on the writer's thread, lines beyond the day's memory are
  // written as the day is read.
  void ReadDay(DayChunk& chunk, const DayQuery& query, const std::atomic<bool>& cancel,
               bool announce, bool streamToFile);
  // One read of the day from one connection; true when the file stayed as
  // it was while it was read.
  bool ReadDayOnce(DayChunk& chunk, SQLiteDb& db, const DayQuery& query,
                   const std::atomic<bool>& cancel, bool streamToFile);
  bool WriteOut(DayChunk& chunk);
  bool StopRequested() const { return cancelFlag_ != nullptr && cancelFlag_->load(); }
  void AnnounceDay(const DayChunk& chunk);
  void AddLine(std::string text, bool failure);

  CSQLiteManager& manager_;
  ProgressSink sink_;
  CTrackFile m_trackFile;
  int workerThreads_ = 0;
  const std::atomic<bool>* cancelFlag_ = nullptr;
  std::size_t dayMemoryLimit_ = 0;
  std::size_t dayLinesLimit_ = 0;  // the one in force for the current run
  RowObserver rowObserver_;
};
