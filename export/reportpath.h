// Where a run's report may not go: onto a file the run itself writes or
// reads.
#pragma once

#include <string>

#include "export/exportengine.h"

// What a report written at reportPath would replace that the run itself
// writes or reads: a device's track or map file (with allDevices any name
// one could have), a combined file, a day file of the store or its journal,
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
