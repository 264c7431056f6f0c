/*
 * Carries the user's output choices into a request and opens the zone that request needs. Only
 * output fields are overwritten; devices, dates and limits stay as they were.
 */
#include "export/outputchoices.h"

#include <algorithm>

void ApplyOutputChoices(const OutputChoices& choices, ExportRequest& request) {
  request.mapFormats.clear();
  for (MapFormat format : choices.mapFormats) {
    if (std::find(request.mapFormats.begin(), request.mapFormats.end(), format) ==
        request.mapFormats.end()) {
      request.mapFormats.push_back(format);
    }
  }
  // Must follow the loop, since it tests the list just rebuilt: combined without a map format is
  // dropped.
  request.combined = choices.combined && !request.mapFormats.empty();
  request.timeZone = choices.timeZone;
  request.csvFormat.precision =
      choices.fullPrecision ? TrackPrecision::kFull : TrackPrecision::kCompact;
  request.csvFormat.excel = choices.excel;
  request.motion.trips = choices.trips;
  request.motion.daily = choices.daily;
  request.fuel.on = choices.fuel;
  request.workbookPath = choices.workbookPath;
  request.workbookTracks = choices.workbookTracks && !choices.workbookPath.empty();
}

bool OpenRequestZone(const ExportRequest& request, TimeZone& zone, std::string& error) {
  // A named zone is opened even when no map file is asked for, so a bad name still fails.
  if (!request.timeZone.empty()) return zone.Open(request.timeZone, error);
  if (request.mapFormats.empty()) return true;
  return zone.OpenLocal(error);
}
