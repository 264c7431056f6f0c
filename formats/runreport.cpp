#include "formats/runreport.h"

#include <nlohmann/json.hpp>

#include "formats/trackfile.h"
#include "xlib/xcalendar.h"

namespace {

using Json = nlohmann::ordered_json;

std::string DateText(int year, int month, int day) {
  std::string text;
  AppendDate(text, year, month, day);
  return text;
}

const char* StatusText(DayStatus status) {
  switch (status) {
    case DayStatus::kExported:
      return "exported";
    case DayStatus::kMissing:
      return "missing";
    case DayStatus::kFailed:
      return "failed";
  }
  return "failed";
}

Json OptionalText(const std::string& text) { return text.empty() ? Json() : Json(text); }

Json ChecksJson(const TrackChecks& checks) {
  Json json;
  for (const TrackCheckName& check : kTrackCheckNames) {
    if (check.longest != nullptr) {
      json[check.key] = {{"count", checks.*check.count}, {"longestSeconds", checks.*check.longest}};
    } else {
      json[check.key] = checks.*check.count;
    }
  }
  return json;
}

void AppendCount(std::string& out, std::int64_t count, const char* one, const char* many) {
  if (!out.empty()) out += ", ";
  out += std::to_string(count);
  out += ' ';
  out += count == 1 ? one : many;
}

}  // namespace

std::string RunReportJson(const RunReportHeader& header, const ExportReport& report) {
  Json json;
  json["tool"] = header.tool;
  json["version"] = header.version;
  json["dbPath"] = header.dbPath;
  json["exportPath"] = header.exportPath;
  json["start"] = DateText(header.start.wYear, header.start.wMonth, header.start.wDay);
  json["end"] = DateText(header.end.wYear, header.end.wMonth, header.end.wDay);
  json["ok"] = header.ok;
  if (!report.FilesComplete()) json["error"] = report.error;

  Json days = Json::array();
  for (const DayReport& day : report.days) {
    Json entry;
    entry["date"] = DateText(day.year, day.month, day.day);
    entry["status"] = StatusText(day.status);
    if (day.status == DayStatus::kFailed) entry["error"] = day.error;
    entry["rowsRead"] = day.rowsRead;
    entry["repeatedTimes"] = day.repeatedTimes;
    entry["emptyRecords"] = day.emptyRecords;
    entry["written"] = day.written;
    days.push_back(std::move(entry));
  }
  json["days"] = std::move(days);

  Json devices = Json::array();
  for (const DeviceReport& device : report.devices) {
    Json entry;
    entry["devIDNO"] = device.devIdno;
    entry["trackFile"] = device.trackFile;
    entry["records"] = device.records;
    entry["first"] = OptionalText(device.first);
    entry["last"] = OptionalText(device.last);
    entry["checks"] = ChecksJson(device.checks);
    devices.push_back(std::move(entry));
  }
  json["devices"] = std::move(devices);
  return json.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

bool WriteTextFile(const std::string& path, const std::string& text, std::string* error) {
  // Written as the run's own files are: under a name of this process's mark
  // in the same folder, so another run's clean-up never takes it for a
  // leftover, then renamed over whatever was at path.
  std::string absolute;
  if (!xplat::MakeAbsolutePath(path, &absolute)) {
    *error = "cannot tell the current folder";
    return false;
  }
  const std::string folder = absolute.substr(0, absolute.find_last_of(xplat::kPathSep) + 1);
  xplat::RunMark mark;
  if (!mark.Take(folder, error)) return false;
  xplat::RemoveAbandonedFiles(folder);
  std::string pending;
  xplat::File file = xplat::CreateReplacementFile(path, mark, &pending, error);
  if (!file.IsOpen()) return false;
  // A late error (a full disk, a quota) may show only at the flush or close.
  bool ok = file.Write(text.data(), text.size(), error) == text.size() && file.FlushToDisk(error);
  ok = file.Close(ok ? error : nullptr) && ok;
  ok = ok && xplat::ReplaceFile(pending, path, error);
  if (!ok) xplat::RemoveFile(pending);
  return ok;
}

std::string RunSummaryLine(const ExportReport& report) {
  std::string line;
  AppendCount(line, static_cast<std::int64_t>(report.devices.size()), "device", "devices");
  AppendCount(line, report.records, "record", "records");
  line += "; days: " + std::to_string(report.daysExported) + " exported, " +
          std::to_string(report.daysMissing) + " missing, " + std::to_string(report.daysFailed) +
          " failed; checks: ";
  TrackChecks total;
  for (const DeviceReport& device : report.devices) total += device.checks;
  std::string found;
  for (const TrackCheckName& check : kTrackCheckNames) {
    if (total.*check.count == 0) continue;
    AppendCount(found, total.*check.count, check.one, check.many);
    if (check.longest != nullptr) {
      found += " (longest " + std::to_string(total.*check.longest) + " s)";
    }
  }
  line += found.empty() ? "nothing found" : found;
  // The counts are of what was read; a run that did not complete put none of
  // its files in place, which the counts alone would hide.
  if (report.outcome == ExportOutcome::kCancelled) {
    line += "; cancelled, files not written";
  } else if (!report.FilesComplete()) {
    line += "; failed, files not written";
  }
  return line;
}

std::string DeviceListingCsv(const std::vector<DeviceListing>& devices, bool excel) {
  std::string csv = excel ? std::string(kUtf8ByteOrderMark) : std::string();
  csv += "devIDNO,records,first,last\r\n";
  for (const DeviceListing& device : devices) {
    AppendCsvField(csv, device.devIdno, excel);
    csv += ',' + std::to_string(device.records) + ',';
    AppendCsvField(csv, device.first);
    csv += ',';
    AppendCsvField(csv, device.last);
    csv += "\r\n";
  }
  return csv;
}
