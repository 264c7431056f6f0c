#include "app/exportjob.h"

#include <algorithm>
#include <atomic>
#include <string>

#include "app/trackcsv.h"

namespace {

std::int64_t DayNumber(const SYSTEMTIME& st) {
  return CivilDayNumber(st.wYear, st.wMonth, st.wDay);
}

}  // namespace

ExportJobResult RunExportJob(CTraceValidQueryHandler& handler, const ExportJob& job,
                             std::stop_token stop) {
  ExportJobResult outcome;
  // The engine looks at the flag between days and every few thousand rows.
  std::atomic<bool> stopRequested{false};
  const std::stop_callback onStop(stop, [&stopRequested] { stopRequested = true; });
  handler.SetCancelFlag(&stopRequested);
  outcome.summary = handler.DoTraceValidQueryCmd(job.exportFolder, job.devIdno, job.start, job.end);
  handler.SetCancelFlag(nullptr);
  outcome.cancelled = outcome.summary.cancelled;
  return outcome;
}

ExportProgress::ExportProgress(const SYSTEMTIME& start, const SYSTEMTIME& end)
    : firstDay_(DayNumber(start)) {
  const std::int64_t days = DayNumber(end) - firstDay_ + 1;
  total_ = static_cast<int>(std::clamp<std::int64_t>(days, 0, INT32_MAX));
}

bool ExportProgress::Take(std::string_view line) {
  const std::optional<std::int64_t> day = ResultLineDay(line);
  if (!day) return false;
  const std::int64_t index = *day - firstDay_;
  if (index < 0 || index >= total_ || index + 1 <= done_) return false;
  done_ = static_cast<int>(index + 1);
  return true;
}

std::optional<std::int64_t> ResultLineDay(std::string_view line) {
  // "yyyy-mm-dd hh:mm:ss  Export yyyy-mm-dd gps ..."; the start line reads
  // "Start export", the final one has no date.
  constexpr std::string_view kPrefix = "  Export ";
  constexpr std::size_t kStamp = 19;
  if (line.size() < kStamp + kPrefix.size() + 14 ||
      line.substr(kStamp, kPrefix.size()) != kPrefix) {
    return std::nullopt;
  }
  std::int64_t stampSeconds = 0;
  if (!ParseTrackDateTime(line.substr(0, kStamp), &stampSeconds)) return std::nullopt;
  const std::string_view rest = line.substr(kStamp + kPrefix.size());
  if (rest.substr(10, 4) != " gps") return std::nullopt;
  std::int64_t days = 0;
  if (!ParseTrackDate(rest.substr(0, 10), &days)) return std::nullopt;
  return days;
}
