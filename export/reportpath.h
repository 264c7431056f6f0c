// Where a run's report may not go: onto a file the run itself writes or
// reads.
#pragma once

#include <string>
#include <vector>

#include "export/exportengine.h"

// The files a run of the request puts in its export folder, by name: each
// named device's CSV and map files, the combined and the motion files; with
// allDevices, every "gps_<anything><extension>" of the extensions given.
// The one list of them the report's check and the run's tests share.
struct RunFileList {
  std::vector<std::string> names;
  std::vector<std::string> anyDeviceExtensions;
};
RunFileList RunFilesOf(const ExportRequest& request);

// What a report written at reportPath would replace that the run itself
// writes or reads: any file of RunFilesOf, a day file of the store or its
// journal,
// or the devices file (devicesFile; empty: none). Empty when it is none of
// them. Folders are compared as the same folder however they are spelt,
// names as the file system compares them.
std::string ReportPathConflict(const ExportRequest& request, const std::string& reportPath,
                               const std::string& devicesFile);

// Whether the run would replace the file it reads at path (the places
// file): one of its track, map or analysis files in the export folder.
bool IsReplacedByTheRun(const ExportRequest& request, const std::string& path);
// Whether the two paths name one file, folders compared as above.
bool IsSameFile(const std::string& a, const std::string& b);
