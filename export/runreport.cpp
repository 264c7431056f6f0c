/*
 * Turns a finished run's outcome into text (a JSON document, a one-line summary, a device list as
 * CSV) and writes text to disk through a pending file that takes the target's place last. The
 * functions keep no state between calls; each text builder works only from its arguments. A
 * separate check compares a proposed report path with the files the run itself uses. It has to
 * come before the write, which replaces whatever file is at its path without consulting it.
 */
#include "export/runreport.h"

#include <nlohmann/json.hpp>

#include "export/dayread.h"
#include "export/mapoutput.h"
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
  // Reached only by a value outside the enumerators. The switch has no default label, so a
  // compiler can warn when a new status lacks a case.
  return "failed";
}

// Empty text becomes JSON null, so the key stays in the document and a reader can tell "no value"
// from a string.
Json OptionalText(const std::string& text) { return text.empty() ? Json() : Json(text); }

// Every check of a track, in the order the report lists them.
Json ChecksJson(const TrackChecks& checks) {
  // ordered_json keeps keys in insertion order, so moving an assignment moves its key in the
  // document.
  Json json;
  // A braced list of pairs that each start with a string becomes an object, here {"count": 2,
  // "longestSeconds": 5400} for two gaps.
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

// The separator depends on out already holding text, so a list has to start from an empty string:
// 20 and then 5 give "20 devices, 5 records". Only a count of exactly 1 takes the singular; 0
// takes the plural.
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
  // The error comes from the engine's report while ok comes from the caller, so ok can be false in
  // a document that has no error key.
  if (!report.FilesComplete()) json["error"] = report.error;

  // An explicit array makes a run without days print [] where a default Json would print null.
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
  // The default error handler would throw on text that is not UTF-8, losing the whole report over
  // one odd path. The false leaves non-ASCII characters unescaped.
  return json.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

bool WriteTextFile(const std::string& path, const std::string& text, std::string* error) {
  xplat::RemoveStaleReplacementFiles(path);
  std::string pending;
  const xplat::FileHandle file = xplat::CreateReplacementFile(path, &pending, error);
  if (file == xplat::kNoFile) return false;
  // A late error (a full disk, a quota) may show only at the flush or close.
  bool ok = xplat::WriteToFile(file, text.data(), text.size(), error) == text.size() &&
            xplat::FlushFileToDisk(file, error);
  // CloseFile stands left of the && so that it runs even after a failed write and the handle is
  // released. After a failure it gets a null error, which keeps the first reason from being
  // overwritten.
  ok = xplat::CloseFile(file, ok ? error : nullptr) && ok;
  ok = ok && xplat::ReplaceFile(pending, path, error);
  // Covers a failed write, flush, close or replace alike, so the pending file is not left behind.
  if (!ok) xplat::RemoveFile(pending);
  return ok;
}

namespace {

struct FolderAndName {
  std::string folder;  // with its trailing separator
  std::string name;
};

// The absolute form of path cut at its last separator; false when the
// current folder cannot be told.
bool SplitPath(const std::string& path, FolderAndName* out) {
  std::string absolute;
  if (!xplat::MakeAbsolutePath(path, &absolute)) return false;
  const std::size_t sep = absolute.find_last_of(xplat::kPathSep);
  if (sep == std::string::npos) return false;
  // The separator stays with the folder, so "/run.json" gives "/" and "run.json" instead of an
  // empty folder.
  out->folder = absolute.substr(0, sep + 1);
  out->name = absolute.substr(sep + 1);
  return true;
}

// One folder, however spelt (a link to it, "..", another case).
bool SameFolder(const std::string& a, const std::string& b) {
  // Both folders must exist: two missing ones do not match even when spelt alike. The device is
  // compared too because file ids are unique only within one file system.
  const xplat::FileStamp first = xplat::GetFileStamp(a);
  const xplat::FileStamp second = xplat::GetFileStamp(b);
  return first.exists && second.exists && first.device == second.device &&
         first.fileId == second.fileId;
}

bool SameName(const std::string& a, const std::string& b) {
  return xplat::FileNameKey(a) == xplat::FileNameKey(b);
}

bool HasEnding(const std::string& name, const std::string& ending) {
  // The size test comes first because the subtraction is unsigned and would wrap for a name
  // shorter than the ending.
  return name.size() >= ending.size() && SameName(name.substr(name.size() - ending.size()), ending);
}

// YYYY-MM-DD.dat, and the journal, write-ahead log and index SQLite keeps
// beside it.
bool IsDayFileName(const std::string& name) {
  constexpr std::size_t kDateLength = 10;
  // Guarantees the 14 characters that the loop and the ".dat" comparison read.
  if (name.size() < kDateLength + 4) return false;
  for (std::size_t i = 0; i < kDateLength; ++i) {
    const char c = name[i];
    const bool dash = i == 4 || i == 7;
    // Only the shape is tested, not the calendar, so "2024-99-99.dat" counts as a day file too.
    if (dash ? c != '-' : (c < '0' || c > '9')) return false;
  }
  if (!SameName(name.substr(kDateLength, 4), ".dat")) return false;
  const std::string rest = name.substr(kDateLength + 4);
  return rest.empty() || SameName(rest, "-journal") || SameName(rest, "-wal") ||
         SameName(rest, "-shm");
}

bool IsRunFileName(const ExportRequest& request, const std::string& name) {
  // Track files are CSV whatever map formats are requested, so this extension is tested even when
  // mapFormats is empty.
  std::vector<std::string> extensions = {".csv"};
  for (MapFormat format : request.mapFormats) {
    extensions.emplace_back(MapFormatExtension(format));
    if (request.combined && SameName(name, CombinedTrackFileName("", format))) return true;
  }
  for (const std::string& extension : extensions) {
    if (request.allDevices) {
      // With allDevices the request's own device list is not consulted, so the pattern stands in
      // for it: "gps_7.csv" matches, and so does "gps_.csv".
      if (name.size() > 4 && SameName(name.substr(0, 4), "gps_") && HasEnding(name, extension)) {
        return true;
      }
      continue;
    }
    for (const std::string& device : request.devices) {
      if (SameName(name, TrackFileName("", device, extension))) return true;
    }
  }
  return false;
}

}  // namespace

// The first match decides the phrase returned. Only folders are looked up on disk and the file is
// compared by name, so a report that does not exist yet can still be checked.
std::string ReportPathConflict(const ExportRequest& request, const std::string& reportPath,
                               const std::string& devicesFile) {
  FolderAndName report;
  // A path that cannot be split, or that ends in a separator, gets the same empty answer as one
  // without a conflict.
  if (!SplitPath(reportPath, &report) || report.name.empty()) return std::string();
  if (SameFolder(report.folder, request.exportFolder) && IsRunFileName(request, report.name)) {
    return "a file of the export";
  }
  if (!request.dbFolder.empty() && SameFolder(report.folder, request.dbFolder) &&
      IsDayFileName(report.name)) {
    return "a file of the store";
  }
  FolderAndName devices;
  if (!devicesFile.empty() && SplitPath(devicesFile, &devices) &&
      SameFolder(report.folder, devices.folder) && SameName(report.name, devices.name)) {
    return "the devices file";
  }
  return std::string();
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
  // Collected apart from line because AppendCount would put a comma before the first finding if
  // line already held text.
  std::string found;
  if (total.gaps != 0) {
    AppendCount(found, total.gaps, "gap", "gaps");
    // Added straight to the gap entry, so the comma of the next finding follows the closing
    // bracket.
    found += " (longest " + std::to_string(total.longestGapSeconds) + " s)";
  }
  if (total.outOfOrder != 0) AppendCount(found, total.outOfOrder, "fix", "fixes");
  // The words after the noun do not change with the count: "1 fix out of order", "3 fixes out of
  // order".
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
    // The count is a plain number and needs no quoting. The leading ',' joins as text because
    // std::to_string returns a std::string.
    csv += ',' + std::to_string(device.records) + ',';
    AppendCsvField(csv, device.first);
    csv += ',';
    AppendCsvField(csv, device.last);
    csv += "\r\n";
  }
  return csv;
}
