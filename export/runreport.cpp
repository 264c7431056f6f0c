#include "export/runreport.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "export/dayread.h"
#include "export/trackfile.h"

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

// Every check of a track, in the order the report lists them.
Json ChecksJson(const TrackChecks& checks) {
  Json json;
  json["gaps"] = {{"count", checks.gaps}, {"longestSeconds", checks.longestGapSeconds}};
  json["outOfOrder"] = checks.outOfOrder;
  json["zeroPosition"] = checks.zeroPosition;
  json["outOfRange"] = checks.outOfRange;
  json["mileageDecrease"] = checks.mileageDecrease;
  json["speedJumps"] = checks.speedJumps;
  json["ambiguousTimes"] = checks.ambiguousTimes;
  json["nonexistentTimes"] = checks.nonexistentTimes;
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
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    *error = std::strerror(errno);
    return false;
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  const int writeErrno = errno;
  // A late error (a full disk, a quota) may show only when the file closes.
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) {
    *error = std::strerror(!written ? writeErrno : errno);
    return false;
  }
  return true;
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
  if (total.gaps != 0) {
    AppendCount(found, total.gaps, "gap", "gaps");
    found += " (longest " + std::to_string(total.longestGapSeconds) + " s)";
  }
  if (total.outOfOrder != 0) AppendCount(found, total.outOfOrder, "fix", "fixes");
  if (total.outOfOrder != 0) found += " out of order";
  if (total.zeroPosition != 0) {
    AppendCount(found, total.zeroPosition, "zero position", "zero positions");
  }
  if (total.outOfRange != 0) {
    AppendCount(found, total.outOfRange, "position out of range", "positions out of range");
  }
  if (total.mileageDecrease != 0) {
    AppendCount(found, total.mileageDecrease, "mileage decrease", "mileage decreases");
  }
  if (total.speedJumps != 0) AppendCount(found, total.speedJumps, "speed jump", "speed jumps");
  if (total.ambiguousTimes != 0) {
    AppendCount(found, total.ambiguousTimes, "ambiguous local time", "ambiguous local times");
  }
  if (total.nonexistentTimes != 0) {
    AppendCount(found, total.nonexistentTimes, "nonexistent local time", "nonexistent local times");
  }
  line += found.empty() ? "nothing found" : found;
  return line;
}

std::string DeviceListingCsv(const std::vector<DeviceListing>& devices) {
  std::string csv = "devIDNO,records,first,last\r\n";
  for (const DeviceListing& device : devices) {
    AppendCsvField(csv, device.devIdno);
    csv += ',' + std::to_string(device.records) + ',';
    AppendCsvField(csv, device.first);
    csv += ',';
    AppendCsvField(csv, device.last);
    csv += "\r\n";
  }
  return csv;
}
