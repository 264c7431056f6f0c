/*
 * Works out which file names a run writes and tests paths against them, so that a report is not
 * sent to a file the run, the store or the devices list uses. Each path is made absolute and cut
 * into folder and name; folders are then compared by their identity on disk and names by the
 * platform's key. The file itself therefore need not exist yet, but its folder must. RunFilesOf
 * supplies the names for both the replacement check and the report check, so an output added to
 * the run has to be added there.
 */
#include "export/reportpath.h"

#include <algorithm>
#include <vector>

#include "formats/mapoutput.h"
#include "formats/runfiles.h"
#include "formats/trackfile.h"
#include "store/dayfiles.h"
#include "xlib/platform.h"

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
  // Keeping the separator leaves a file directly under the root with a non-empty folder. A path
  // ending in a separator leaves the name empty.
  out->folder = absolute.substr(0, sep + 1);
  out->name = absolute.substr(sep + 1);
  return true;
}

// One folder, however spelt (a link to it, "..", another case).
bool SameFolder(const std::string& a, const std::string& b) {
  const xplat::FileStamp first = xplat::GetFileStamp(a);
  const xplat::FileStamp second = xplat::GetFileStamp(b);
  // A missing folder matches nothing, not even itself. The device is compared too because file ids
  // are unique only within one device.
  return first.exists && second.exists && first.device == second.device &&
         first.fileId == second.fileId;
}

bool SameName(const std::string& a, const std::string& b) {
  return xplat::FileNameKey(a) == xplat::FileNameKey(b);
}

bool HasEnding(const std::string& name, const std::string& ending) {
  // The size test comes first because the unsigned subtraction would wrap for a name shorter than
  // the ending.
  return name.size() >= ending.size() && SameName(name.substr(name.size() - ending.size()), ending);
}

// A day file, and the journal, write-ahead log and index SQLite keeps beside
// it; the extension compared as the file system compares names.
bool IsDayFileName(const std::string& name) {
  constexpr std::size_t kDayNameLength = 14;  // "yyyy-mm-dd.dat"
  if (name.size() < kDayNameLength) return false;
  CivilDate date;
  // The parser gets a lower-case ".dat" whatever the name holds, so SameName alone decides whether
  // ".DAT" counts.
  if (!SameName(name.substr(10, 4), ".dat") ||
      !ParseDayFileName(name.substr(0, 10) + ".dat", &date)) {
    return false;
  }
  // "2024-03-05.dat-wal" leaves "-wal" and matches; "2024-03-05.dat.bak" leaves ".bak" and does
  // not.
  const std::string rest = name.substr(kDayNameLength);
  return rest.empty() || SameName(rest, "-journal") || SameName(rest, "-wal") ||
         SameName(rest, "-shm");
}

bool IsRunFileName(const ExportRequest& request, const std::string& name) {
  const RunFileList files = RunFilesOf(request);
  for (const std::string& runFile : files.names) {
    if (SameName(name, runFile)) return true;
  }
  // Filled only for a run over all devices, whose numbers the request does not hold: any name such
  // as "gps_123.csv" then counts as the run's.
  for (const std::string& extension : files.anyDeviceExtensions) {
    if (name.size() > 4 && SameName(name.substr(0, 4), "gps_") && HasEnding(name, extension)) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Names come without a folder, so callers compare folders themselves.
RunFileList RunFilesOf(const ExportRequest& request) {
  RunFileList files;
  std::vector<std::string> extensions = {".csv"};
  for (MapFormat format : request.mapFormats) {
    const std::string extension(MapFormatExtension(format));
    // A repeated format is skipped before its combined name is added, so that name is listed once
    // as well.
    if (std::find(extensions.begin(), extensions.end(), extension) != extensions.end()) continue;
    extensions.push_back(extension);
    if (request.combined) files.names.push_back(CombinedTrackFileName("", format));
  }
  if (request.motion.trips) {
    files.names.emplace_back(kTripsFileName);
    files.names.emplace_back(kStopsFileName);
  }
  if (request.motion.daily) files.names.emplace_back(kDailyFileName);
  if (request.motion.limits.speedLimitKmh > 0) files.names.emplace_back(kOverspeedFileName);
  if (request.fuel.on) files.names.emplace_back(kFuelFileName);
  // A places file counts like loaded places, since the run reads it when places is null.
  if (request.places.places || !request.places.file.empty()) {
    files.names.emplace_back(kVisitsFileName);
  }
  // The device list is ignored in such a run, so extensions stand in for names.
  if (request.allDevices) {
    files.anyDeviceExtensions = extensions;
    return files;
  }
  // Two devices with CSV and one map format give four names.
  for (const std::string& device : request.devices) {
    for (const std::string& extension : extensions) {
      files.names.push_back(TrackFileName("", device, extension));
    }
  }
  return files;
}

// False also when the path cannot be split or either folder does not exist.
bool IsReplacedByTheRun(const ExportRequest& request, const std::string& path) {
  FolderAndName file;
  if (!SplitPath(path, &file) || !SameFolder(file.folder, request.exportFolder)) return false;
  return IsRunFileName(request, file.name) || IsRunOutputName(file.name);
}

// Compares locations, not contents or file ids: two differently named links to one file count as
// different.
bool IsSameFile(const std::string& a, const std::string& b) {
  FolderAndName first, second;
  return SplitPath(a, &first) && SplitPath(b, &second) && !first.name.empty() &&
         SameFolder(first.folder, second.folder) && SameName(first.name, second.name);
}

// Returns a phrase for the caller's message, the first match winning; empty means no conflict was
// found, or the path gave no file name to test.
std::string ReportPathConflict(const ExportRequest& request, const std::string& reportPath,
                               const std::string& devicesFile) {
  FolderAndName report;
  if (!SplitPath(reportPath, &report) || report.name.empty()) return std::string();
  if (SameFolder(report.folder, request.exportFolder) && IsRunFileName(request, report.name)) {
    return "a file of the export";
  }
  // An empty dbFolder stands for the manager's folder, which is not known here, so the store is
  // checked only when the request names it.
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
