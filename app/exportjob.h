// The dialog's side of one export run: what it asks of the engine, the call
// that runs it (on the dialog's worker thread), and the count of days done
// that drives the progress bar. Knows nothing of Qt.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "export/exportrun.h"
#include "xlib/platform.h"

struct ExportJob {
  std::string exportFolder;  // ends in a separator
  std::string devIdno;       // as typed, an empty text included
  SYSTEMTIME start{};
  SYSTEMTIME end{};
};

struct ExportJobResult {
  ExportSummary summary;
  bool cancelled = false;  // the run stopped before the end of the range
};

// Runs the job with the engine's progress lines going to the handler's
// sink. A stop request ends the run within a day's read; an earlier track
// file is then left as it was, and cancelled says so.
ExportJobResult RunExportJob(CTraceValidQueryHandler& handler, const ExportJob& job,
                             std::stop_token stop);

// The days of a run, counted from its progress lines: a day is done when its
// result line ("Export yyyy-mm-dd gps ...") has come.
class ExportProgress {
 public:
  ExportProgress() = default;
  ExportProgress(const SYSTEMTIME& start, const SYSTEMTIME& end);

  // Days from start to end, both included; 0 when end is before start.
  int DaysTotal() const { return total_; }
  int DaysDone() const { return done_; }
  // Takes one progress line; true when it moved the count.
  bool Take(std::string_view line);

 private:
  std::int64_t firstDay_ = 0;  // days since 1970-01-01
  int total_ = 0;
  int done_ = 0;
};

// The date of a day's result line, as days since 1970-01-01.
std::optional<std::int64_t> ResultLineDay(std::string_view line);
