#include "app/exportjob.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "app/trackcsv.h"

namespace {

std::int64_t DayNumber(const SYSTEMTIME& st) {
  return CivilDayNumber(st.wYear, st.wMonth, st.wDay);
}

}  // namespace

std::vector<std::string> DevicesOfText(std::string_view text) {
  if (text.find(',') == std::string_view::npos) return {std::string(text)};
  std::vector<std::string> devices;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    std::string_view part = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (part.empty()) continue;
    if (std::find(devices.begin(), devices.end(), part) == devices.end()) {
      devices.emplace_back(part);
    }
  }
  return devices;
}

std::string TextOfDevices(const std::vector<std::string>& devices) {
  std::string text;
  for (const std::string& device : devices) {
    if (!text.empty()) text += ", ";
    text += device;
  }
  return text;
}

ExportRequest MakeExportRequest(const ExportJob& job) {
  ExportRequest request;
  // The run reads the manager's folder, which the dialog sets before each
  // run (its failure line names that folder); job.dbFolder is for listings.
  request.exportFolder = job.exportFolder;
  request.devices = DevicesOfText(job.devIdno);
  request.start = job.start;
  request.end = job.end;
  // The engine writes CSV and the zone and CSV options as it always has;
  // the other formats need outputs the engine does not offer yet.
  return request;
}

ExportJobResult RunExportJob(CSQLiteManager& manager, const ExportJob& job,
                             const ExportObserver& observer, std::stop_token stop) {
  ExportJobResult outcome;
  outcome.report = RunExport(manager, MakeExportRequest(job), observer, std::move(stop));
  outcome.cancelled = outcome.report.outcome == ExportOutcome::kCancelled;
  return outcome;
}

std::string SummaryOfReport(const ExportReport& report) {
  std::string text = std::to_string(report.records) + " records in " +
                     std::to_string(report.devices.size()) +
                     (report.devices.size() == 1 ? " file" : " files") +
                     "; days: " + std::to_string(report.daysExported) + " exported, " +
                     std::to_string(report.daysMissing) + " missing, " +
                     std::to_string(report.daysFailed) + " failed";
  TrackChecks checks;
  for (const DeviceReport& device : report.devices) checks += device.checks;
  const std::pair<std::int64_t, const char*> found[] = {
      {checks.gaps, "gaps"},
      {checks.outOfOrder, "fixes out of order"},
      {checks.zeroPosition, "fixes at 0,0"},
      {checks.outOfRange, "positions out of range"},
      {checks.mileageDecrease, "mileage decreases"},
      {checks.speedJumps, "speed jumps"},
  };
  for (const auto& [count, what] : found) {
    if (count > 0) text += "; " + std::to_string(count) + " " + what;
  }
  if (!report.FilesComplete()) text += "; files not written";
  return text;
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
