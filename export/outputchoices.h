// What a person chooses about the files of a run, in the words both front
// ends offer (the dialog's boxes, tarnwick-cli's options), and the one place
// those choices become the fields of an ExportRequest.
#pragma once

#include <string>
#include <vector>

#include "export/exportengine.h"
#include "formats/maptrack.h"
#include "zones/timezone.h"

struct OutputChoices {
  // Map files each device gets beside its CSV track file, which every run
  // writes.
  std::vector<MapFormat> mapFormats;
  bool combined = false;  // one more file per map format with every device
  // The zone the stored local times belong to (an IANA name or a POSIX
  // rule); empty: the machine's zone.
  std::string timeZone;
  bool fullPrecision = false;  // CSV numbers with every stored digit
  bool excel = false;          // CSV for spreadsheets: byte-order mark, guarded cells
  bool trips = false;          // trips.csv and stops.csv (and stops in the map files)
  bool daily = false;          // daily.csv
  bool fuel = false;           // fuel.csv, the fuel columns, the events in the map files
  // One workbook of the run's reports; empty: none. With workbookTracks a
  // sheet of track lines per device too.
  std::string workbookPath;
  bool workbookTracks = false;
};

// Sets the request's output fields from the choices; duplicate map formats
// count once.
void ApplyOutputChoices(const OutputChoices& choices, ExportRequest& request);

// The zone the request's map files convert times with: the one it names, or
// the machine's. A front end may call this before a run to refuse a bad
// name early; the run calls it too. False, with a message naming the zone,
// when it cannot be opened. A request with no map file and no zone named
// needs none: true, zone left closed.
bool OpenRequestZone(const ExportRequest& request, TimeZone& zone, std::string& error);
