/*
 * Turns the dialog's fields into an engine request and runs it. RunExportJob has MakeExportRequest
 * build the request, with the device text split by DevicesOfText, passes it to RunExport with the
 * observer and the stop token, and derives cancelled from the report's outcome. Nothing is kept
 * between calls.
 */
#include "app/exportjob.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "xlib/xcalendar.h"

namespace {

// The time of day is left out, so differences are whole calendar days.
std::int64_t DayNumber(const SYSTEMTIME& st) {
  return DaysFromCivil(CivilDate{st.wYear, st.wMonth, st.wDay});
}

}  // namespace

// " 12, 34,,12 " gives "12" and "34", in the order first named. Without a comma nothing is trimmed
// or dropped: "12 " keeps its blank and an empty text gives one empty device, while "," gives
// none.
std::vector<std::string> DevicesOfText(std::string_view text) {
  if (text.find(',') == std::string_view::npos) return {std::string(text)};
  std::vector<std::string> devices;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    std::string_view part = text.substr(0, comma);
    // The last part is handled apart: npos + 1 wraps to 0 and would start the same text over
    // without end.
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

// DevicesOfText reads the text of several distinct devices back as the same list if no number is
// empty, holds a comma or has outer blanks. An empty list becomes an empty text, which reads back
// as one empty device.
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
  // The run reads the folder of its own job, whatever a listing beside it
  // reads.
  request.dbFolder = job.dbFolder;
  request.exportFolder = job.exportFolder;
  request.devices = DevicesOfText(job.devIdno);
  request.start = job.start;
  request.end = job.end;
  ApplyOutputChoices(job.outputs, request);
  // The run reads it: a bad file is its failure line.
  request.places.file = job.placesFile;
  return request;
}

ExportJobResult RunExportJob(CSQLiteManager& manager, const ExportJob& job,
                             const ExportObserver& observer, std::stop_token stop) {
  ExportJobResult outcome;
  outcome.report = RunExport(manager, MakeExportRequest(job), observer, std::move(stop));
  outcome.cancelled = outcome.report.outcome == ExportOutcome::kCancelled;
  return outcome;
}

// 30 January to 2 February is 4 days. The count is clamped before it is narrowed to int.
int DaysInRange(const SYSTEMTIME& start, const SYSTEMTIME& end) {
  const std::int64_t days = DayNumber(end) - DayNumber(start) + 1;
  return static_cast<int>(std::clamp<std::int64_t>(days, 0, INT32_MAX));
}
